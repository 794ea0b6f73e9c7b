#include "audio/clip_stream.h"

#include "audio/channel_map.h"
#include "audio/source.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tamberlync::audio {

namespace {

// What prime() decodes before the voices start: enough that the decoding thread, once started, is
// far ahead of the render threads, and little enough to cost well under a millisecond.
constexpr size_t PRIME_FRAMES = 4096;
// What the decoding thread decodes between two looks at its cancel flag: about a third of a second.
constexpr size_t BLOCK_FRAMES = 16384;
// Room beyond the longest clip for the last block and the converter's tail.
constexpr uint64_t SLACK_FRAMES = BLOCK_FRAMES + 65536;

bool too_long(const std::string& why) { return why.starts_with("too long"); }

}  // namespace

ClipStream::ClipStream(ClipDecoder decoder) : decoder_(std::move(decoder)) {}

ClipStream::~ClipStream() {
  cancel();
  join();
}

void ClipStream::join() {
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<ClipStream>, std::string> ClipStream::open(const std::string& path) {
  auto decoder = ClipDecoder::open(path);
  if (!decoder) return std::unexpected(decoder.error());
  return std::unique_ptr<ClipStream>(new ClipStream(std::move(*decoder)));
}

std::unique_ptr<ClipStream> ClipStream::from(ClipDecoder decoder) {
  return std::unique_ptr<ClipStream>(new ClipStream(std::move(decoder)));
}

std::expected<ClipBuffer, std::string> ClipStream::add_rate(uint32_t out_rate, uint16_t out_channels) {
  if (out_channels == 0) out_channels = channels();
  for (const Output& output : outputs_)
    if (output.store->rate() == out_rate && output.store->channels() == out_channels) return ClipBuffer(output.store);
  Output output;
  if (out_rate != rate()) {
    auto resampler = StreamResampler::create(out_channels, rate(), out_rate);
    if (!resampler) return std::unexpected(resampler.error());
    output.resampler.emplace(std::move(*resampler));
  }
  // Room for the longest clip there may be at this rate; only what is written takes memory.
  uint64_t longest_in = uint64_t{MAX_CLIP_SECONDS + 1} * rate() + SLACK_FRAMES;
  uint64_t capacity = resampled_length(longest_in, rate(), out_rate) + SLACK_FRAMES;
  // What the header promises is what the budget grants; a clip that goes on well past it lied.
  uint64_t promised = resampled_length(decoder_.header_frames().value_or(longest_in), rate(), out_rate) + SLACK_FRAMES;
  promised = std::min(promised, capacity);
  output.limit = static_cast<size_t>(promised);
  auto grant = MemoryGrant::take(static_cast<size_t>(promised * out_channels * sizeof(float)));
  if (!grant) return std::unexpected(budget_refusal());
  try {
    output.store = std::make_shared<ClipStore>(out_channels, out_rate, static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("limit reached: the clip does not fit in memory"));
  }
  output.store->hold(std::move(*grant));
  outputs_.push_back(std::move(output));
  return ClipBuffer(outputs_.back().store);
}

std::vector<std::shared_ptr<const ClipStore>> ClipStream::stores() const {
  std::vector<std::shared_ptr<const ClipStore>> out;
  for (const Output& output : outputs_) out.push_back(output.store);
  return out;
}

std::expected<bool, std::string> ClipStream::step(size_t frames) {
  block_.clear();
  auto more = decoder_.read(block_, frames);
  if (!more) return std::unexpected(more.error());
  const size_t got = block_.size() / channels();
  for (Output& output : outputs_) {
    ClipStore& store = *output.store;
    // Held in the output's channels, whatever the file's.
    const float* in = block_.data();
    if (store.channels() != channels()) {
      output.mapped.resize(got * store.channels());
      map_channels(block_.data(), channels(), output.mapped.data(), store.channels(), got);
      in = output.mapped.data();
    }
    if (output.resampler) {
      auto made = output.resampler->push(in, got, store.write_at(), store.room());
      if (!made) return std::unexpected(made.error());
      store.publish(*made);
    } else {
      size_t n = std::min(got, store.room());
      std::memcpy(store.write_at(), in, n * store.channels() * sizeof(float));
      store.publish(n);
    }
    if (store.written() > output.limit)
      return std::unexpected(std::string("limit reached: the clip goes on well past the length its header tells"));
  }
  if (!*more) {
    ended_ = true;
    end_buffers();
  }
  return *more;
}

// The clip's exact length is known: every buffer gets its converter's tail, then ends there.
void ClipStream::end_buffers() {
  const uint64_t frames = decoder_.final_frames();
  for (Output& output : outputs_) {
    ClipStore& store = *output.store;
    uint64_t wanted = frames;
    if (output.resampler) {
      wanted = resampled_length(frames, rate(), store.rate());
      if (wanted > store.written()) {
        uint64_t fits = std::min<uint64_t>(wanted, store.written() + store.room());
        auto tail = output.resampler->finish(fits, store.write_at());
        if (tail) store.publish(*tail);
      }
    }
    store.finish(static_cast<size_t>(std::min<uint64_t>(wanted, store.written())));
  }
}

void ClipStream::fail(std::string why) {
  refused_ = too_long(why);
  failure_ = std::move(why);
  // What decoded plays out; nothing more comes.
  for (Output& output : outputs_) output.store->finish(output.store->written());
}

std::expected<void, std::string> ClipStream::prime() {
  auto primed = [&] {
    return std::all_of(outputs_.begin(), outputs_.end(),
                       // Each output has as much decoded as a first write of it reads ahead,
                       // unless the clip is shorter (see kMostReadAheadMs).
                       [](const Output& o) { return o.store->written() >= frames_read_ahead(o.store->rate()); });
  };
  try {
    do {
      auto more = step(PRIME_FRAMES);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    } while (!primed());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("limit reached: the clip does not fit in memory"));
  }
  if (ended_) done_.store(true, std::memory_order_release);
  return {};
}

std::optional<Duration> ClipStream::length_at(uint32_t out_rate) const {
  for (const Output& output : outputs_) {
    if (output.store->rate() != out_rate) continue;
    if (output.store->complete()) return ClipBuffer(output.store).duration();
    auto frames = decoder_.header_frames();
    if (!frames) return std::nullopt;
    uint64_t at_rate = out_rate == rate() ? *frames : resampled_length(*frames, rate(), out_rate);
    return Duration::from_frames(at_rate, out_rate);
  }
  return std::nullopt;
}

void ClipStream::start() {
  if (done()) return;
  thread_ = std::thread([this] { run(); });
}

void ClipStream::run() {
  try {
    while (!cancelled()) {
      auto more = step(BLOCK_FRAMES);
      if (!more) {
        fail(more.error());
        break;
      }
      if (!*more) break;
    }
  } catch (const std::bad_alloc&) {
    fail("limit reached: the clip does not fit in memory");
  }
  if (!ended_ && !failure_) {
    // Cancelled: nobody plays the clip any more.
    for (Output& output : outputs_) output.store->finish(output.store->written());
  }
  done_.store(true, std::memory_order_release);
}

}  // namespace tamberlync::audio
