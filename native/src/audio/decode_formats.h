#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tamberlync::audio {

// Which containers and codecs a clip may use, and the corrections FFmpeg's reading of them needs.

// WAV, MPEG audio, MP4/M4A, ADTS, FLAC and Ogg; everything else FFmpeg recognises is refused.
bool container_allowed(const AVInputFormat* fmt);

// MP3, AAC, FLAC, Vorbis and PCM (integer of 8 to 32 bits in either byte order, 32- and 64-bit
// float, A-law, µ-law). Other codecs FFmpeg could decode (MPEG layers I and II, Opus, ADPCM) are not.
bool codec_allowed(AVCodecID id);

// FFmpeg reads the header of a big-endian WAV (RIFX) but names its samples little-endian, which
// would play them as loud noise; this is the big-endian twin of such a codec.
AVCodecID big_endian_twin(AVCodecID id);

// The MPEG audio layer (1, 2 or 3) a packet's frame header names; 0 when it is no frame header.
int mpeg_layer(const AVPacket* pkt);

}  // namespace tamberlync::audio
