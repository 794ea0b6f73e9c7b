#include "audio/probe_clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/decode_clip.h"
#include "audio/decode_formats.h"
#include "audio/libav.h"

namespace tamberlync::audio {

namespace {

// An encoder's delay and padding can add a fraction of a second to a clip of exactly an hour; the
// decoder allows as much.
constexpr double LENGTH_SLACK_SECONDS = 1.0;
constexpr int READ_BUFFER_BYTES = 1 << 16;
constexpr int64_t PROBE_LIMIT_BYTES = 1 << 20;
// Frames decoded at a time when a clip's length has to be counted by decoding it.
constexpr size_t COUNT_BLOCK_FRAMES = 1 << 15;

// Counting stops at the limit, so the text tells no length.
constexpr std::string_view GOES_ON = "too long: the clip goes on past one hour, and a clip may last at most one hour";

// The file, read through FFmpeg's I/O callbacks with pread, so that nothing but the file itself
// is ever opened: no protocol, no other file a playlist could name.
struct File {
  int fd = -1;
  int64_t size = 0;
  int64_t at = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, uint8_t* buf, int len) {
    auto* f = static_cast<File*>(opaque);
    ssize_t got;
    do got = ::pread(f->fd, buf, static_cast<size_t>(len), f->at);
    while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(EIO);
    if (got == 0) return AVERROR_EOF;
    f->at += got;
    return static_cast<int>(got);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* f = static_cast<File*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return f->size;
      case SEEK_SET: break;
      case SEEK_CUR: offset += f->at; break;
      case SEEK_END: offset += f->size; break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    f->at = offset;
    return offset;
  }
};

struct Demuxer {
  File file;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* pkt = nullptr;
  ~Demuxer() {
    const LibAv& av = libav();
    if (pkt) av.av_packet_free(&pkt);
    if (format) av.avformat_close_input(&format);
    if (io) {
      av.av_freep(&io->buffer);
      av.avio_context_free(&io);
    }
  }
};

// The clip's length in seconds from the durations of its audio packets, read but not decoded;
// nothing when it cannot be told that way (a container the decoder would not take, a packet
// without a duration). Stops counting once the length is past `limit`.
std::optional<double> packet_seconds(const std::string& path, double limit) {
  const LibAv& av = libav();
  Demuxer d;
  do d.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (d.file.fd < 0 && errno == EINTR);
  struct stat info{};
  if (d.file.fd < 0 || ::fstat(d.file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  d.file.size = info.st_size;

  auto* buffer = static_cast<uint8_t*>(av.av_malloc(READ_BUFFER_BYTES));
  if (!buffer) return std::nullopt;
  d.io = av.avio_alloc_context(buffer, READ_BUFFER_BYTES, 0, &d.file, &File::read, nullptr, &File::seek);
  if (!d.io) {
    av.av_free(buffer);
    return std::nullopt;
  }
  // As the decoder does: the container is recognised from the content alone.
  const AVInputFormat* fmt = nullptr;
  if (av.av_probe_input_buffer2(d.io, &fmt, "", nullptr, 0, PROBE_LIMIT_BYTES) < 0 || !fmt ||
      !container_allowed(fmt))
    return std::nullopt;
  AVFormatContext* raw = av.avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->pb = d.io;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_probesize = PROBE_LIMIT_BYTES;
  raw->probesize = PROBE_LIMIT_BYTES;
  raw->error_recognition = 0;
  if (av.avformat_open_input(&raw, "", fmt, nullptr) < 0) return std::nullopt;  // frees `raw` on failure
  d.format = raw;

  // The stream the decoder plays: the first audio stream with a codec.
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    AVStream* st = d.format->streams[i];
    if (!stream && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id != AV_CODEC_ID_NONE)
      stream = st;
    else
      st->discard = AVDISCARD_ALL;
  }
  if (!stream || stream->time_base.num <= 0 || stream->time_base.den <= 0) return std::nullopt;
  d.pkt = av.av_packet_alloc();
  if (!d.pkt) return std::nullopt;

  const double tick = static_cast<double>(stream->time_base.num) / stream->time_base.den;
  // Summed in ticks while they fit: a sum of doubles would drift over millions of packets.
  int64_t ticks = 0;
  double seconds = 0.0;
  while (av.av_read_frame(d.format, d.pkt) >= 0) {
    const bool ours = d.pkt->stream_index == stream->index;
    const int64_t duration = d.pkt->duration;
    av.av_packet_unref(d.pkt);
    if (!ours) continue;
    if (duration <= 0) return std::nullopt;
    if (__builtin_add_overflow(ticks, duration, &ticks)) return limit + 1.0;
    seconds = static_cast<double>(ticks) * tick;
    if (seconds > limit) return seconds;
  }
  // A file that fails part-way is left to the decoder, which says so.
  if (d.io->error == AVERROR(EIO)) return std::nullopt;
  return seconds;
}

// Decodes the clip to its end, dropping each block once counted: the decoder itself refuses a clip
// that goes on past the limit.
std::optional<std::string> decode_and_drop(const std::string& path) {
  auto decoder = ClipDecoder::open(path);
  if (!decoder) return decoder.error();
  std::vector<float> block;
  for (;;) {
    block.clear();
    auto more = decoder->read(block, COUNT_BLOCK_FRAMES);
    if (!more) return more.error();
    if (!*more) return std::nullopt;
  }
}

}  // namespace

Probe probe_clip(const std::string& path) {
  // Without the decoder a good clip would look as bad as any other file.
  if (auto loaded = load_libav(); !loaded) return {ProbeOutcome::Unknown, loaded.error()};
  {
    // Opening refuses what is no clip, and a header that tells of more than an hour; the first
    // samples show that the stream decodes.
    auto decoder = ClipDecoder::open(path);
    if (!decoder) return {ProbeOutcome::NotAClip, decoder.error()};
    std::vector<float> first;
    auto more = decoder->read(first, 1);
    if (!more) return {ProbeOutcome::NotAClip, more.error()};
    if (first.empty()) return {ProbeOutcome::NotAClip, "no sound in it"};
  }
  const double limit = MAX_CLIP_SECONDS + LENGTH_SLACK_SECONDS;
  if (auto seconds = packet_seconds(path, limit)) {
    if (*seconds > limit) return {ProbeOutcome::NotAClip, std::string(GOES_ON)};
    return {ProbeOutcome::Clip, {}};
  }
  if (auto refused = decode_and_drop(path)) return {ProbeOutcome::NotAClip, std::move(*refused)};
  return {ProbeOutcome::Clip, {}};
}

}  // namespace tamberlync::audio
