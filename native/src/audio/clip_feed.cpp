#include "audio/clip_feed.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "audio/channel_map.h"
#include "audio/source.h"

namespace tamberlync::audio {

namespace {

// Frames of the file decoded per step: about a tenth of a second (at most this many), so that a
// seek or a stop waits little behind a step.
constexpr size_t BLOCK_FRAMES = 4096;
constexpr size_t MIN_BLOCK_FRAMES = 256;
// How long the feed's thread rests when the ring is full or the clip has ended. A seek waits at
// most this long to be taken up.
constexpr std::chrono::milliseconds IDLE{4};

bool too_long(const std::string& why) { return why.starts_with("too long"); }

}  // namespace

ClipFeed::ClipFeed(ClipDecoder decoder, std::shared_ptr<ClipRing> ring, MemoryGrant grant)
    : decoder_(std::move(decoder)), ring_(std::move(ring)), grant_(std::move(grant)) {}

ClipFeed::~ClipFeed() {
  cancelled_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<ClipFeed>, std::string> ClipFeed::create(ClipDecoder decoder, uint16_t channels,
                                                                       uint32_t rate) {
  decoder.keep_open();
  // The converter first: a rate it cannot convert is told as such, whatever else.
  std::optional<StreamResampler> resampler;
  if (decoder.rate() != rate) {
    auto made = StreamResampler::create(channels, decoder.rate(), rate);
    if (!made) return std::unexpected(made.error());
    resampler.emplace(std::move(*made));
  }
  const size_t block = std::clamp<size_t>(decoder.rate() / 10, MIN_BLOCK_FRAMES, BLOCK_FRAMES);
  const ResampleBlocks blocks = resample_blocks(decoder.rate(), rate);
  const uint64_t per_step = resampled_length(block, decoder.rate(), rate) + 2 * blocks.fft_out;
  const uint64_t ahead = static_cast<uint64_t>(AHEAD_SECONDS * rate);
  const uint64_t capacity = std::max<uint64_t>(ahead, 4 * per_step);
  const uint64_t bytes = capacity * channels * sizeof(float);
  auto grant = MemoryGrant::take(static_cast<size_t>(bytes));
  if (!grant) return std::unexpected(budget_refusal());
  std::unique_ptr<ClipFeed> feed;
  try {
    auto ring = std::make_shared<ClipRing>(channels, rate, static_cast<size_t>(capacity));
    feed.reset(new ClipFeed(std::move(decoder), std::move(ring), std::move(*grant)));
    feed->out_.resize(static_cast<size_t>(per_step) * channels);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("limit reached: the clip does not fit in memory"));
  }
  feed->resampler_ = std::move(resampler);
  feed->block_frames_ = block;
  return feed;
}

std::expected<void, std::string> ClipFeed::new_resampler() {
  resampler_.reset();
  if (decoder_.rate() == ring_->rate()) return {};
  auto resampler = StreamResampler::create(ring_->channels(), decoder_.rate(), ring_->rate());
  if (!resampler) return std::unexpected(resampler.error());
  resampler_.emplace(std::move(*resampler));
  return {};
}

size_t ClipFeed::step_room() const { return out_.size() / ring_->channels(); }

std::expected<bool, std::string> ClipFeed::step() {
  const uint16_t in_ch = decoder_.channels();
  const uint16_t out_ch = ring_->channels();
  block_.clear();
  auto more = decoder_.read(block_, block_frames_);
  if (!more) return std::unexpected(more.error());
  const size_t got = block_.size() / in_ch;
  const float* mapped = block_.data();
  if (in_ch != out_ch) {
    mapped_.resize(got * out_ch);
    map_channels(block_.data(), in_ch, mapped_.data(), out_ch, got);
    mapped = mapped_.data();
  }
  if (resampler_) {
    auto made = resampler_->push(mapped, got, out_.data(), step_room());
    if (!made) return std::unexpected(made.error());
    ring_->write(out_.data(), *made);
  } else {
    ring_->write(mapped, got);
  }
  if (*more) return true;

  // The end: the converter's tail up to the clip's exact length, then the span ends there.
  const uint64_t in_frames = decoder_.final_frames();
  const uint64_t total = resampler_ ? resampled_length(in_frames, decoder_.rate(), ring_->rate()) : in_frames;
  if (resampler_) {
    const uint64_t wanted = total > span_frame_ ? total - span_frame_ : 0;
    const uint64_t fits = std::min<uint64_t>(wanted, resampler_->written() + step_room());
    if (fits > resampler_->written()) {
      auto tail = resampler_->finish(fits, out_.data());
      if (tail) ring_->write(out_.data(), *tail);
    }
  }
  final_frames_.store(total, std::memory_order_release);
  ended_ = true;
  ring_->end_span();
  return false;
}

std::expected<void, std::string> ClipFeed::prime() {
  try {
    // As much as a first write of the voice reads ahead (see kMostReadAheadMs).
    while (ring_->written() < frames_read_ahead(ring_->rate()) && ring_->room() >= step_room()) {
      auto more = step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("limit reached: the clip does not fit in memory"));
  }
  return {};
}

std::optional<Duration> ClipFeed::length() const {
  if (uint64_t frames = final_frames_.load(std::memory_order_acquire); frames != UINT64_MAX)
    return Duration::from_frames(frames, ring_->rate());
  auto frames = decoder_.header_frames();
  if (!frames) return std::nullopt;
  const uint64_t at_rate =
      decoder_.rate() == ring_->rate() ? *frames : resampled_length(*frames, decoder_.rate(), ring_->rate());
  return Duration::from_frames(at_rate, ring_->rate());
}

void ClipFeed::fail(std::string why) {
  refused_ = too_long(why);
  failure_ = std::move(why);
  // What decoded plays out; nothing more comes.
  ended_ = true;
  ring_->end_span();
  failed_.store(true, std::memory_order_release);
}

std::expected<void, std::string> ClipFeed::seek(const ClipRing::SeekOrder& order) {
  // The frame at the file's rate; the converter restarts there, so the output lands within a
  // fraction of one of the file's frames.
  const uint64_t in_frame =
      static_cast<uint64_t>(static_cast<unsigned __int128>(order.frame) * decoder_.rate() / ring_->rate());
  // Well past the length the header tells for sure is past the end: nothing to decode.
  auto header = decoder_.header_frames();
  if (header && !decoder_.length_estimated() && in_frame >= *header + decoder_.rate()) {
    ended_ = true;
    span_frame_ = order.frame;
    ring_->begin_span(order.id, order.frame);
    ring_->end_span();
    return {};
  }
  if (auto sought = decoder_.seek(in_frame); !sought) return sought;
  if (auto made = new_resampler(); !made) return made;
  ended_ = false;
  span_frame_ = order.frame;
  ring_->begin_span(order.id, order.frame);
  return {};
}

void ClipFeed::start() {
  thread_ = std::thread([this] { run(); });
}

void ClipFeed::run() {
  try {
    while (!cancelled_.load(std::memory_order_acquire)) {
      const ClipRing::SeekOrder order = ring_->seek_order();
      if (order.id != served_) {
        served_ = order.id;
        std::expected<void, std::string> sought;
        if (!failed()) sought = seek(order);
        if (!sought) fail(sought.error());
        if (failed()) {
          // Nothing more decodes: the voice, waiting for its answer, ends.
          ring_->begin_span(order.id, order.frame);
          ring_->end_span();
        }
        continue;
      }
      if (ended_ || ring_->room() < step_room()) {
        std::this_thread::sleep_for(IDLE);
        continue;
      }
      auto more = step();
      if (!more) fail(more.error());
    }
  } catch (const std::bad_alloc&) {
    if (!failed()) fail("limit reached: the clip does not fit in memory");
  }
}

}  // namespace tamberlync::audio
