#include "audio/decode_clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "audio/decode_formats.h"
#include "audio/frame_interleaver.h"
#include "audio/gapless.h"
#include "audio/id3.h"
#include "audio/libav.h"

namespace tamberlync::audio {

namespace {

// The user-facing texts of the ways decoding can fail.
constexpr std::string_view UNRECOGNISED = "unrecognised format";
constexpr std::string_view READ_FAILURE = "could not read the file";
constexpr std::string_view MALFORMED = "malformed data";
constexpr std::string_view LIMIT_REACHED = "limit reached";
constexpr std::string_view RESET_REQUIRED = "decoder reset required";
constexpr std::string_view NO_STREAMS = "no streams";

constexpr int READ_BUFFER_BYTES = 8192;
// The search for a known container gives up after this much of the file.
constexpr int64_t PROBE_LIMIT_BYTES = 1 << 20;
// The sample format converter (libswresample) takes at most this many channels.
constexpr int MAX_CHANNELS = 64;
// A compressed stream may pack many samples into few bytes, so its size only suggests its length:
// what a header promises is reserved up to 16 samples per byte of file (a low bit rate), and never
// more than this (16 MB, 44 s of 48 kHz stereo). A longer clip grows as its samples arrive.
constexpr size_t GUESSED_RESERVE_LIMIT = size_t{1} << 22;
// The most a demuxer may read to deliver one packet: twice the largest packet of an accepted codec,
// a FLAC frame of 65,535 samples of 8 channels of 32 bits (2 MB). A demuxer that reads further is
// looking for the end of a frame in junk (a file padded with zeros), holding all it read in memory;
// the stream is taken to end there.
constexpr int64_t PACKET_READ_LIMIT_BYTES = 4 << 20;
// What the demuxer may gather of the stream's packets at the first read to guess their codec again
// (FFmpeg does so for 16-bit PCM in WAV): the least it takes, so the guess ends with the first packet.
constexpr int64_t PACKET_PROBE_BYTES = 32;

std::string with_detail(std::string_view kind, std::string_view detail) {
  std::string text(kind);
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string av_error_text(int err) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  libav().av_strerror(err, buf.data(), buf.size());
  return buf.data();
}

// The file as FFmpeg sees it: the bytes after any ID3v2 tags, read with pread so seeking is free.
struct FileReader {
  int fd = -1;
  int64_t start = 0;  // where the audio data begins, past the tags
  int64_t size = 0;   // whole file, tags included
  int64_t pos = 0;    // relative to start
  bool failed = false;
  // The file ended before the size it had when it was opened: it was cut short meanwhile.
  bool shrank = false;
  // Bytes read since the demuxer was last asked for a packet, and where that counts as the end.
  int64_t read_for_packet = 0;
  int64_t packet_read_limit = std::numeric_limits<int64_t>::max();

  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, uint8_t* buf, int n) {
    auto* self = static_cast<FileReader*>(opaque);
    if (self->read_for_packet >= self->packet_read_limit) return AVERROR_EOF;
    for (;;) {
      ssize_t got = ::pread(self->fd, buf, static_cast<size_t>(n), self->start + self->pos);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        self->failed = true;
        return AVERROR(EIO);
      }
      if (got == 0) {
        if (self->start + self->pos < self->size) {
          self->failed = true;
          self->shrank = true;
          return AVERROR(EIO);
        }
        return AVERROR_EOF;
      }
      self->pos += got;
      self->read_for_packet += got;
      return static_cast<int>(got);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileReader*>(opaque);
    int64_t length = self->size - self->start;
    int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return length;
      case SEEK_SET: target = offset; break;
      case SEEK_CUR: target = self->pos + offset; break;
      case SEEK_END: target = length + offset; break;
      default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    self->pos = target;
    return target;
  }
};

std::string read_failure_text(const FileReader& reader) {
  if (reader.shrank) return with_detail(READ_FAILURE, "the file got shorter while it played");
  return std::string(READ_FAILURE);
}

struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    libav().av_freep(&io->buffer);
    libav().avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const { libav().avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const { libav().avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* pkt) const { libav().av_packet_free(&pkt); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { libav().av_frame_free(&frame); }
};

// The text for an FFmpeg failure while opening the container or the decoder.
std::string open_error(int err, const FileReader& reader) {
  if (reader.failed || err == AVERROR(EIO)) return std::string(READ_FAILURE);
  if (err == AVERROR(ENOMEM)) return with_detail(LIMIT_REACHED, "not enough memory");
  if (err == AVERROR_INPUT_CHANGED) return std::string(RESET_REQUIRED);
  if (err == AVERROR_EOF) return with_detail(MALFORMED, "the file ends before its header does");
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS) || err == AVERROR_DECODER_NOT_FOUND ||
      err == AVERROR_DEMUXER_NOT_FOUND)
    return std::string(UNRECOGNISED);
  return with_detail(MALFORMED, av_error_text(err));
}

// Skips every ID3v2 tag at the start of the file: some files carry several, and a large tag in
// front of FLAC makes FFmpeg's probe mistake the file for MPEG audio.
std::expected<int64_t, std::string> audio_start(const FileReader& reader) {
  int64_t start = 0;
  for (;;) {
    std::array<uint8_t, 10> head{};
    ssize_t got;
    do got = ::pread(reader.fd, head.data(), head.size(), start);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(std::string(READ_FAILURE));
    uint64_t tag = id3v2_tag_length(std::span(head.data(), static_cast<size_t>(got)));
    if (tag == 0) return start;
    if (tag >= static_cast<uint64_t>(reader.size - start)) return reader.size;
    start += static_cast<int64_t>(tag);
  }
}

bool starts_with_rifx(const FileReader& reader) {
  std::array<char, 4> magic{};
  ssize_t got;
  do got = ::pread(reader.fd, magic.data(), magic.size(), reader.start);
  while (got < 0 && errno == EINTR);
  return got == 4 && std::memcmp(magic.data(), "RIFX", 4) == 0;
}

// The samples worth reserving before decoding: what the header promises, but no more than the
// file's bytes can carry. Uncompressed samples take a fixed number of bits, which bounds them
// exactly; for compressed ones the bound is a guess. Zero when nothing is promised.
size_t samples_to_reserve(const AVStream* stream, const FileReader& reader, int channels, int rate) {
  if (stream->duration <= 0 || stream->time_base.num <= 0 || stream->time_base.den <= 0) return 0;
  // av_rescale_q answers INT64_MIN when the frames do not fit in 64 bits.
  int64_t frames = libav().av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
  if (frames == std::numeric_limits<int64_t>::min()) frames = std::numeric_limits<int64_t>::max();
  uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(reader.size - reader.start, 0));
  int bits = libav().av_get_bits_per_sample(stream->codecpar->codec_id);
  uint64_t room = bits > 0 ? static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 8 / static_cast<unsigned>(bits))
                           : std::min<uint64_t>(std::min<uint64_t>(bytes, GUESSED_RESERVE_LIMIT) * 16 + (1 << 16),
                                                GUESSED_RESERVE_LIMIT);
  // frames * channels, without overflow.
  uint64_t per_channel = room / static_cast<uint64_t>(channels);
  if (static_cast<uint64_t>(frames) < per_channel) return static_cast<size_t>(frames) * static_cast<size_t>(channels);
  return static_cast<size_t>(per_channel) * static_cast<size_t>(channels);
}

// a + b, or nothing when the sum leaves the 64-bit range (a crafted time stamp can be near it).
std::optional<int64_t> checked_sum(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

struct Shape {
  int channels = 0;
  int rate = 0;
  bool known() const { return channels >= 1 && channels <= std::numeric_limits<uint16_t>::max() && rate >= 1; }
};

constexpr std::string_view TOO_LONG = "too long";
// An encoder's delay and padding can add a fraction of a second to a clip of exactly an hour.
constexpr uint32_t LENGTH_SLACK_SECONDS = 1;
constexpr std::string_view NO_AUDIO = "no audio";
// Decoded frames held back from the end of what is handed out, until the stream has ended, in the
// containers whose end padding is known only then (MP4 and Vorbis, whose last packet ends the clip):
// the padding is cut before anyone sees it. More than a Vorbis block, the longest padding there is.
constexpr size_t END_HOLDBACK_FRAMES = 8192;

std::string too_long_text(double seconds) {
  auto minutes = static_cast<uint64_t>(seconds / 60.0);
  std::string lasts = std::to_string(minutes / 60) + " h " + (minutes % 60 < 10 ? "0" : "") +
                      std::to_string(minutes % 60) + " min";
  return with_detail(TOO_LONG, "the clip lasts " + lasts + ", and a clip may last at most one hour");
}

std::string goes_on_text() {
  return with_detail(TOO_LONG, "the clip goes on past one hour, and a clip may last at most one hour");
}

}  // namespace

struct ClipDecoder::State {
  FileReader reader;
  std::unique_ptr<AVIOContext, IoContextDeleter> io;
  std::unique_ptr<AVFormatContext, FormatDeleter> format;
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
  std::unique_ptr<AVPacket, PacketDeleter> pkt;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  const AVInputFormat* fmt = nullptr;
  AVStream* stream = nullptr;
  Shape shape;
  std::optional<uint64_t> header_frames;

  bool is_mp4 = false;
  bool is_vorbis = false;
  bool is_mpeg_file = false;
  std::optional<Gapless> itunes;

  // Decoded frames not handed out yet, from `pending_start` (in samples) on.
  std::vector<float> pending;
  size_t pending_start = 0;
  std::optional<FrameInterleaver> sink;
  bool first_packet = true;
  bool conversion_failed = false;
  bool demuxer_skips_start = false;
  int64_t drop_front = 0;  // frames still to drop from the start (encoder delay)
  int64_t last_end = AV_NOPTS_VALUE;  // in the stream's time base
  uint64_t handed = 0;  // frames handed out
  uint64_t max_frames = 0;
  bool stream_ended = false;
  bool done = false;
  uint64_t final_frames = 0;
  // The header's length is a guess from the bit rate (an MP3 without a table of its frames).
  bool length_estimated = false;
  // Kept open at the end, so that a seek can go back.
  bool keep_open = false;
  // Where the frame at pending_start lies in the stream, in frames at the stream's rate, when the
  // decoder told it; and that of the clip's first frame, learnt when it was handed out.
  std::optional<int64_t> pending_at;
  std::optional<int64_t> origin;
  // After a seek: the stream's frame to start at; decoded frames before it are dropped.
  std::optional<int64_t> seek_to;

  size_t pending_frames() const { return (pending.size() - pending_start) / static_cast<size_t>(shape.channels); }

  std::expected<void, std::string> open_container();
  std::expected<void, std::string> choose_stream();
  std::expected<void, std::string> open_decoder();
  std::expected<void, std::string> check_header_length();
  // Reads and decodes one packet; false once the stream has no more.
  std::expected<bool, std::string> decode_packet();
  void drain();
  std::optional<int64_t> end_trim() const;
  void hand_out(std::vector<float>& out, size_t frames);
  // Drops `frames` frames from the front of what is pending.
  void drop_pending(size_t frames);
  std::optional<int64_t> frame_time(const AVFrame* frame) const;
};

std::expected<void, std::string> ClipDecoder::State::open_container() {
  auto start = audio_start(reader);
  if (!start) return std::unexpected(start.error());
  reader.start = *start;

  auto* buffer = static_cast<uint8_t*>(libav().av_malloc(READ_BUFFER_BYTES));
  if (!buffer) return std::unexpected(with_detail(LIMIT_REACHED, "not enough memory"));
  io.reset(libav().avio_alloc_context(buffer, READ_BUFFER_BYTES, 0, &reader, &FileReader::read, nullptr,
                                      &FileReader::seek));
  if (!io) {
    libav().av_free(buffer);
    return std::unexpected(with_detail(LIMIT_REACHED, "not enough memory"));
  }

  // Recognise the container from its content only: no file name, no extension.
  int probed = libav().av_probe_input_buffer2(io.get(), &fmt, "", nullptr, 0, PROBE_LIMIT_BYTES);
  if (reader.failed) return std::unexpected(std::string(READ_FAILURE));
  if (probed < 0 || !fmt || !container_allowed(fmt)) return std::unexpected(std::string(UNRECOGNISED));

  AVFormatContext* raw = libav().avformat_alloc_context();
  if (!raw) return std::unexpected(with_detail(LIMIT_REACHED, "not enough memory"));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_probesize = PROBE_LIMIT_BYTES;
  raw->probesize = PROBE_LIMIT_BYTES;
  raw->error_recognition = 0;  // no checksum verification
  int err = libav().avformat_open_input(&raw, "", fmt, nullptr);  // frees `raw` itself on failure
  if (err < 0) return std::unexpected(open_error(err, reader));
  format.reset(raw);
  return {};
}

std::expected<void, std::string> ClipDecoder::State::choose_stream() {
  // No stream-info pass: it reads ahead and reports the shape of the last frames it saw, while the
  // clip takes the shape the stream has when it opens.
  if (format->nb_streams == 0) return std::unexpected(std::string(NO_STREAMS));
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    if (!stream && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id != AV_CODEC_ID_NONE)
      stream = st;
    else
      st->discard = AVDISCARD_ALL;
  }
  if (!stream) return std::unexpected(with_detail(UNRECOGNISED, "the file has no audio track"));
  AVCodecParameters* par = stream->codecpar;
  if (std::string_view(fmt->name) == "wav" && starts_with_rifx(reader)) par->codec_id = big_endian_twin(par->codec_id);
  if (!codec_allowed(par->codec_id)) {
    std::string detail = std::string(libav().avcodec_get_name(par->codec_id)) + " audio is not supported";
    return std::unexpected(with_detail(UNRECOGNISED, detail));
  }
  is_mp4 = std::string_view(fmt->name).starts_with("mov");
  is_vorbis = par->codec_id == AV_CODEC_ID_VORBIS;
  is_mpeg_file = std::string_view(fmt->name) == "mp3";
  if (is_mp4) {
    const AVDictionaryEntry* tag = libav().av_dict_get(format->metadata, "iTunSMPB", nullptr, 0);
    if (!tag) tag = libav().av_dict_get(stream->metadata, "iTunSMPB", nullptr, 0);
    if (tag) itunes = parse_itunsmpb(tag->value);
  }
  return {};
}

std::expected<void, std::string> ClipDecoder::State::open_decoder() {
  AVCodecParameters* par = stream->codecpar;
  const AVCodec* codec = libav().avcodec_find_decoder(par->codec_id);
  if (!codec) return std::unexpected(with_detail(UNRECOGNISED, "no decoder for the audio track"));
  decoder.reset(libav().avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(with_detail(LIMIT_REACHED, "not enough memory"));
  int err = libav().avcodec_parameters_to_context(decoder.get(), par);
  if (err < 0) return std::unexpected(open_error(err, reader));
  decoder->pkt_timebase = stream->time_base;
  decoder->err_recognition = 0;  // no checksum verification
  err = libav().avcodec_open2(decoder.get(), codec, nullptr);
  if (err < 0) return std::unexpected(open_error(err, reader));

  // The stream's shape when it opens: from the container's header, else from the codec's own header
  // (FLAC), else from the first frame that decodes (MPEG audio, ADTS).
  shape = {par->ch_layout.nb_channels, par->sample_rate};
  if (shape.channels < 1) shape.channels = decoder->ch_layout.nb_channels;
  if (shape.rate < 1) shape.rate = decoder->sample_rate;
  if (shape.channels > MAX_CHANNELS)
    return std::unexpected(with_detail(UNRECOGNISED, "the audio track has " + std::to_string(shape.channels) +
                                                         " channels, more than the " + std::to_string(MAX_CHANNELS) +
                                                         " a clip can have"));
  pkt.reset(libav().av_packet_alloc());
  frame.reset(libav().av_frame_alloc());
  if (!pkt || !frame) return std::unexpected(with_detail(LIMIT_REACHED, "not enough memory"));
  if (shape.known()) sink.emplace(pending, shape.channels, shape.rate);
  return {};
}

// A header that tells a length beyond the bound is refused before any sample is decoded. For
// uncompressed audio the length the file's bytes can hold caps what the header claims, so a header
// that lies about its data (an RF64 claiming a terabyte) is judged by the file it is in.
std::expected<void, std::string> ClipDecoder::State::check_header_length() {
  if (stream->duration <= 0 || stream->time_base.num <= 0 || stream->time_base.den <= 0) return {};
  double seconds = static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
  int bits = libav().av_get_bits_per_sample(stream->codecpar->codec_id);
  if (bits > 0 && shape.known()) {
    double bytes = static_cast<double>(std::max<int64_t>(reader.size - reader.start, 0));
    seconds = std::min(seconds, bytes * 8.0 / bits / shape.channels / shape.rate);
  }
  if (seconds > MAX_CLIP_SECONDS + LENGTH_SLACK_SECONDS) return std::unexpected(too_long_text(seconds));
  if (shape.known()) header_frames = static_cast<uint64_t>(std::llround(seconds * shape.rate));
  return {};
}

void ClipDecoder::State::drain() {
  for (;;) {
    int got = libav().avcodec_receive_frame(decoder.get(), frame.get());
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    if (got < 0) {
      if (got == AVERROR_INVALIDDATA) continue;  // an undecodable frame is skipped
      return;
    }
    const std::optional<int64_t> at = frame_time(frame.get());
    if (seek_to) {
      // Frames wholly before the sought one are dropped; the one that holds it is cut there.
      if (at && *at + frame->nb_samples <= *seek_to) {
        libav().av_frame_unref(frame.get());
        continue;
      }
    }
    if (!sink) {
      if (shape.channels < 1) shape.channels = frame->ch_layout.nb_channels;
      if (shape.rate < 1) shape.rate = frame->sample_rate;
      if (!shape.known()) {
        shape = {};
        libav().av_frame_unref(frame.get());
        continue;  // a frame without a shape cannot start the clip
      }
      sink.emplace(pending, shape.channels, shape.rate);
    }
    if (pending_frames() == 0) pending_at = at;
    bool ok = sink->add(frame.get());
    libav().av_frame_unref(frame.get());
    if (!ok) {
      conversion_failed = true;
      return;
    }
    if (seek_to) {
      if (at && *at < *seek_to) drop_pending(static_cast<size_t>(*seek_to - *at));
      seek_to.reset();
    }
  }
}

std::expected<bool, std::string> ClipDecoder::State::decode_packet() {
  // Any failure of the demuxer ends the clip early; what decoded so far stays.
  reader.read_for_packet = 0;
  if (libav().av_read_frame(format.get(), pkt.get()) < 0) {
    if (reader.failed) return std::unexpected(read_failure_text(reader));
    libav().avcodec_send_packet(decoder.get(), nullptr);
    drain();
    if (sink) sink->finish();
    return false;
  }
  if (pkt->stream_index != stream->index) {
    libav().av_packet_unref(pkt.get());
    return true;
  }
  // An MPEG audio file names its codec in every frame header, and FFmpeg's decoder would play
  // layers I and II too; they are not wanted, so the clip refuses them from the first frame on.
  if (is_mpeg_file) {
    int layer = mpeg_layer(pkt.get());
    if (layer == 1 || layer == 2) {
      libav().av_packet_unref(pkt.get());
      if (first_packet)
        return std::unexpected(with_detail(UNRECOGNISED, layer == 1 ? "mp1 audio is not supported"
                                                                    : "mp2 audio is not supported"));
      return true;
    }
  }
  if (first_packet) {
    demuxer_skips_start = skip_start_of(pkt.get()) > 0 || (pkt->pts != AV_NOPTS_VALUE && pkt->pts < 0);
    if (itunes && !demuxer_skips_start) drop_front = itunes->delay;
    first_packet = false;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->duration > 0)
    if (auto end = checked_sum(pkt->pts, pkt->duration))
      last_end = last_end == AV_NOPTS_VALUE ? *end : std::max(last_end, *end);
  if (is_vorbis) drop_end_trim(pkt.get());
  // A packet the decoder refuses is skipped. One it cannot take yet is offered again once its
  // pending frames have been taken.
  if (libav().avcodec_send_packet(decoder.get(), pkt.get()) == AVERROR(EAGAIN)) {
    drain();
    libav().avcodec_send_packet(decoder.get(), pkt.get());
  }
  libav().av_packet_unref(pkt.get());
  drain();
  return true;
}

// Frames the clip keeps after the encoder delay, by the gapless information that only the end of
// the stream completes; nothing when the file declares none.
std::optional<int64_t> ClipDecoder::State::end_trim() const {
  if (itunes) return itunes->frames;
  if ((is_mp4 || is_vorbis) && last_end != AV_NOPTS_VALUE) {
    int64_t origin = stream->start_time != AV_NOPTS_VALUE ? std::max<int64_t>(stream->start_time, 0) : 0;
    // An end time too far off to compute cuts nothing.
    auto span = checked_sum(last_end, -origin);
    if (!span) return std::nullopt;
    int64_t end = libav().av_rescale_q(*span, stream->time_base, AVRational{1, shape.rate});
    if (end == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return std::max<int64_t>(end, 0);
  }
  return std::nullopt;
}

std::optional<int64_t> ClipDecoder::State::frame_time(const AVFrame* f) const {
  int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  if (ts == AV_NOPTS_VALUE || stream->time_base.num <= 0 || stream->time_base.den <= 0 || shape.rate < 1)
    return std::nullopt;
  int64_t frames = libav().av_rescale_q(ts, stream->time_base, AVRational{1, shape.rate});
  if (frames == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return frames;
}

void ClipDecoder::State::drop_pending(size_t frames) {
  frames = std::min(frames, pending_frames());
  pending_start += frames * static_cast<size_t>(shape.channels);
  if (pending_at) *pending_at += static_cast<int64_t>(frames);
}

void ClipDecoder::State::hand_out(std::vector<float>& out, size_t frames) {
  if (handed == 0 && frames > 0 && !origin) origin = pending_at.value_or(0);
  if (pending_at) *pending_at += static_cast<int64_t>(frames);
  const size_t samples = frames * static_cast<size_t>(shape.channels);
  out.insert(out.end(), pending.begin() + static_cast<ptrdiff_t>(pending_start),
             pending.begin() + static_cast<ptrdiff_t>(pending_start + samples));
  pending_start += samples;
  handed += frames;
  // Moving what is left to the front only once it is the smaller part keeps this linear.
  if (pending_start > pending.size() / 2) {
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pending_start));
    pending_start = 0;
  }
}

ClipDecoder::ClipDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClipDecoder::ClipDecoder(ClipDecoder&&) noexcept = default;
ClipDecoder& ClipDecoder::operator=(ClipDecoder&&) noexcept = default;
ClipDecoder::~ClipDecoder() = default;

uint16_t ClipDecoder::channels() const { return static_cast<uint16_t>(state_->shape.channels); }
uint32_t ClipDecoder::rate() const { return static_cast<uint32_t>(state_->shape.rate); }
std::optional<uint64_t> ClipDecoder::header_frames() const { return state_->header_frames; }
uint64_t ClipDecoder::final_frames() const { return state_->final_frames; }

std::expected<ClipDecoder, std::string> ClipDecoder::open(const std::string& path) {
  // The system takes the path as a C string, which ends at the first NUL byte: the file opened
  // would be another one than the path names.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the file name contains a NUL byte"));
  auto state = std::make_unique<State>();
  FileReader& reader = state->reader;
  // Shared access: other programs may read, write, rename or delete the file meanwhile. Opened
  // without blocking, since opening a FIFO for reading would wait for a writer for good; reads of
  // a regular file never block either way.
  do reader.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (reader.fd < 0 && errno == EINTR);
  if (reader.fd < 0) return std::unexpected(os_error(errno));

  struct stat info{};
  if (::fstat(reader.fd, &info) != 0) return std::unexpected(std::string(READ_FAILURE));
  // A FIFO, a device or a folder has no size to read to, and may never end.
  if (!S_ISREG(info.st_mode)) return std::unexpected(with_detail(READ_FAILURE, "it is not a regular file"));
  reader.size = info.st_size;
  if (auto loaded = load_libav(); !loaded) return std::unexpected(loaded.error());

  try {
    for (auto step : {&State::open_container, &State::choose_stream, &State::open_decoder,
                      &State::check_header_length}) {
      if (auto done = ((*state).*step)(); !done) return std::unexpected(done.error());
    }
    state->reader.packet_read_limit = PACKET_READ_LIMIT_BYTES;
    // The codec is known from the header by now and its decoder is open, so a second guess from
    // the packets' bytes changes nothing that plays. Left at the container's probe size, the first
    // read of a 16-bit WAV would gather packets (128 KB of them, up to a megabyte) and search them
    // for every format FFmpeg knows at each doubling: 6 ms before the first moments of every
    // press that decodes, against a fraction of one for an MP3.
    state->format->probesize = PACKET_PROBE_BYTES;
    // A stream whose shape only its first frame tells is decoded that far.
    while (!state->shape.known() || !state->sink) {
      auto more = state->decode_packet();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        state->stream_ended = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(with_detail(LIMIT_REACHED, "the clip does not fit in memory"));
  }
  if (!state->shape.known())
    return std::unexpected(with_detail(UNRECOGNISED, "the audio track has no channels or no sample rate"));
  if (!state->header_frames && state->stream->duration > 0) {
    // A length the header told before the stream's shape was known.
    if (auto checked = state->check_header_length(); !checked) return std::unexpected(checked.error());
  }
  state->max_frames = uint64_t{MAX_CLIP_SECONDS + LENGTH_SLACK_SECONDS} * static_cast<uint64_t>(state->shape.rate);
  if (!state->header_frames) {
    // Uncompressed audio whose header tells no length (a WAV written while it was recorded) runs to
    // the end of the file: its bytes tell its length.
    const int bits = libav().av_get_bits_per_sample(state->stream->codecpar->codec_id);
    if (bits > 0) {
      const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(reader.size - reader.start, 0));
      const uint64_t frames =
          static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 8 / static_cast<unsigned>(bits) /
                                static_cast<unsigned>(state->shape.channels));
      if (frames > state->max_frames) return std::unexpected(goes_on_text());
      state->header_frames = frames;
    }
  }
  state->length_estimated = state->format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  return ClipDecoder(std::move(state));
}

std::expected<bool, std::string> ClipDecoder::read(std::vector<float>& out, size_t min_frames) {
  State& s = *state_;
  if (s.done) return false;
  try {
    size_t given = 0;
    for (;;) {
      // The encoder delay goes before anything is handed out.
      if (s.drop_front > 0 && s.pending_frames() > 0) {
        size_t drop = std::min<size_t>(s.pending_frames(), static_cast<size_t>(s.drop_front));
        s.drop_pending(drop);
        s.drop_front -= static_cast<int64_t>(drop);
      }
      if (!s.stream_ended) {
        const size_t holdback = s.is_mp4 || s.is_vorbis ? END_HOLDBACK_FRAMES : 0;
        size_t ready = s.pending_frames() > holdback ? s.pending_frames() - holdback : 0;
        if (given < min_frames && ready > 0) {
          size_t take = std::min(ready, min_frames - given);
          s.hand_out(out, take);
          given += take;
        }
        if (s.handed > s.max_frames) return std::unexpected(goes_on_text());
        if (given >= min_frames) return true;
        auto more = s.decode_packet();
        if (!more) return std::unexpected(more.error());
        if (!*more) s.stream_ended = true;
        continue;
      }
      // The stream has ended: what the gapless information keeps is all there is.
      uint64_t total = s.handed + s.pending_frames();
      if (auto keep = s.end_trim()) total = std::min<uint64_t>(total, static_cast<uint64_t>(*keep));
      if (total > s.max_frames) return std::unexpected(goes_on_text());
      if (total == 0) {
        // Frames that decoded but could not be converted would otherwise end as an empty clip.
        if (s.conversion_failed)
          return std::unexpected(with_detail(MALFORMED, "no frame could be converted to float samples"));
        return std::unexpected(with_detail(NO_AUDIO, "nothing in the file decodes to sound"));
      }
      if (total > s.handed) s.hand_out(out, static_cast<size_t>(total - s.handed));
      s.final_frames = total;
      s.done = true;
      if (s.keep_open) return false;
      // The file is not held open while the clip plays.
      s.decoder.reset();
      s.format.reset();
      s.io.reset();
      return false;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(with_detail(LIMIT_REACHED, "the clip does not fit in memory"));
  }
}

bool ClipDecoder::length_estimated() const { return state_->length_estimated; }

void ClipDecoder::keep_open() { state_->keep_open = true; }

std::expected<void, std::string> ClipDecoder::seek(uint64_t frame) {
  State& s = *state_;
  if (!s.format || !s.decoder) return std::unexpected(std::string("cannot seek: the file is closed"));
  // Frames are counted from the clip's first one, which lies at `origin` in the stream (an encoder
  // delay, or a stream that starts late). Before any frame was handed out it is not known yet: the
  // clip then starts where the stream does, as nearly every file does.
  int64_t origin = s.origin.value_or(0);
  // A demuxer that has the decoder drop the encoder delay (MP3's LAME header) leaves the first
  // frame's time where the delay starts; the stream's start time tells where the clip does.
  if (s.stream->start_time != AV_NOPTS_VALUE && s.stream->start_time > 0) {
    const int64_t start = libav().av_rescale_q(s.stream->start_time, s.stream->time_base, AVRational{1, s.shape.rate});
    if (start != std::numeric_limits<int64_t>::min()) origin = std::max(origin, start);
  }
  const int64_t most = std::numeric_limits<int64_t>::max() / 2;
  const int64_t target = frame > static_cast<uint64_t>(most - origin) ? most : origin + static_cast<int64_t>(frame);
  // The container's own seek lands on a packet at or before a moment shortly ahead of the target, so
  // that a decoder that needs what went before (MP3's bit reservoir, AAC's and Vorbis's overlap) is
  // settled by then; the frames up to the target are decoded and dropped.
  const int64_t preroll = s.shape.rate / 10;
  const int64_t from = std::max<int64_t>(target - preroll, 0);
  int64_t ts = libav().av_rescale_q(from, AVRational{1, s.shape.rate}, s.stream->time_base);
  if (s.stream->start_time != AV_NOPTS_VALUE && from == 0) ts = std::min(ts, s.stream->start_time);
  s.reader.read_for_packet = 0;
  int err = libav().av_seek_frame(s.format.get(), s.stream->index, ts, AVSEEK_FLAG_BACKWARD);
  // A container that cannot seek there goes back to its start and decodes its way forward.
  if (err < 0) {
    const int64_t start = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
    err = libav().av_seek_frame(s.format.get(), s.stream->index, start, AVSEEK_FLAG_BACKWARD);
  }
  if (s.reader.failed) return std::unexpected(read_failure_text(s.reader));
  if (err < 0) return std::unexpected(with_detail(MALFORMED, "the clip cannot be sought: " + av_error_text(err)));
  libav().avcodec_flush_buffers(s.decoder.get());
  try {
    s.pending.clear();
    s.pending_start = 0;
    s.pending_at.reset();
    s.sink.emplace(s.pending, s.shape.channels, s.shape.rate);
  } catch (const std::bad_alloc&) {
    return std::unexpected(with_detail(LIMIT_REACHED, "the clip does not fit in memory"));
  }
  s.seek_to = target;
  s.drop_front = 0;
  s.handed = frame;
  s.stream_ended = false;
  s.done = false;
  return {};
}

// Uncompressed samples take a fixed number of bits, which bounds them exactly; for compressed ones
// the bound is a guess. Zero when nothing is promised.
size_t ClipDecoder::reserve_hint() const {
  const State& s = *state_;
  return samples_to_reserve(s.stream, s.reader, s.shape.channels, s.shape.rate);
}

std::expected<DecodedClip, std::string> decode_clip(const std::string& path) {
  auto decoder = ClipDecoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());
  DecodedClip clip{{}, decoder->channels(), decoder->rate()};
  try {
    // Reserving up front spares a long clip being copied over and over while it grows.
    clip.samples.reserve(decoder->reserve_hint());
  } catch (const std::bad_alloc&) {
    return std::unexpected(with_detail(LIMIT_REACHED, "the clip does not fit in memory"));
  }
  for (;;) {
    auto more = decoder->read(clip.samples, std::numeric_limits<size_t>::max());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  clip.samples.resize(static_cast<size_t>(decoder->final_frames()) * clip.channels);
  return clip;
}

}  // namespace tamberlync::audio
