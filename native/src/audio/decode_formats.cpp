/*
 * Holds the lists of FFmpeg demuxers and decoders a clip may use, and two corrections to what
 * FFmpeg reports: the big-endian codec a RIFX WAV really carries, and the MPEG layer a packet's
 * frame header names. Every function is a plain lookup with no shared state, so they may be called
 * in any order.
 */
#include "audio/decode_formats.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tamberlync::audio {

bool container_allowed(const AVInputFormat* fmt) {
  // Compared against the demuxer's short name exactly; the MP4 family is one comma-joined name,
  // not six.
  constexpr std::array<std::string_view, 6> names = {
      "wav", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", "aac", "flac", "ogg"};
  // `fmt` must not be null, since its name is read unchecked.
  return std::find(names.begin(), names.end(), std::string_view(fmt->name)) != names.end();
}

bool codec_allowed(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

// Codecs with no byte order (8-bit, A-law, µ-law) and those already big-endian come back
// unchanged.
AVCodecID big_endian_twin(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE: return AV_CODEC_ID_PCM_S16BE;
    case AV_CODEC_ID_PCM_U16LE: return AV_CODEC_ID_PCM_U16BE;
    case AV_CODEC_ID_PCM_S24LE: return AV_CODEC_ID_PCM_S24BE;
    case AV_CODEC_ID_PCM_U24LE: return AV_CODEC_ID_PCM_U24BE;
    case AV_CODEC_ID_PCM_S32LE: return AV_CODEC_ID_PCM_S32BE;
    case AV_CODEC_ID_PCM_U32LE: return AV_CODEC_ID_PCM_U32BE;
    case AV_CODEC_ID_PCM_F32LE: return AV_CODEC_ID_PCM_F32BE;
    case AV_CODEC_ID_PCM_F64LE: return AV_CODEC_ID_PCM_F64BE;
    default: return id;
  }
}

int mpeg_layer(const AVPacket* pkt) {
  // A header is four bytes and starts with eleven set sync bits: 0xFF, then the top three bits of
  // the second byte.
  if (pkt->size < 4 || pkt->data[0] != 0xFF || (pkt->data[1] & 0xE0) != 0xE0) return 0;
  // Bits 2 and 1 of the second byte code the layer in reverse: for 0xFF 0xFB, 0xFB >> 1 & 3 is 1,
  // layer 3; the reserved code 0 answers 0.
  switch ((pkt->data[1] >> 1) & 3) {
    case 1: return 3;
    case 2: return 2;
    case 3: return 1;
    default: return 0;
  }
}

}  // namespace tamberlync::audio
