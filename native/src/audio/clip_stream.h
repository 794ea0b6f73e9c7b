#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/clip_buffer.h"
#include "audio/decode_clip.h"
#include "audio/resample_clip.h"

namespace tamberlync::audio {

// A clip that plays while it is decoded: one buffer per output rate that plays it, filled from the
// file on a thread of its own, the clip's samples at the file's own rate never held beyond one block.
//
// On the caller's thread: open() reads the header, add_rate() makes a buffer per rate, prime()
// decodes the first moments into every buffer (so the voices have sound at once, and a file with no
// audio at all is refused before anything starts), and start() hands the rest to the decoding
// thread. cancel() lets that thread stop at its next block; the destructor waits for it.
class ClipStream {
 public:
  static std::expected<std::unique_ptr<ClipStream>, std::string> open(const std::string& path);
  // The same on a decoder already open.
  static std::unique_ptr<ClipStream> from(ClipDecoder decoder);
  ~ClipStream();
  ClipStream(const ClipStream&) = delete;
  ClipStream& operator=(const ClipStream&) = delete;

  uint16_t channels() const { return decoder_.channels(); }
  uint32_t rate() const { return decoder_.rate(); }
  // The buffer at `out_rate` in `out_channels` (the file's own when 0), shared by every output of
  // that format. What it holds is taken from the clips' memory budget. Errors are the resampler's
  // and the budget's.
  std::expected<ClipBuffer, std::string> add_rate(uint32_t out_rate, uint16_t out_channels = 0);
  // The buffers made, each whole once done() without failure().
  std::vector<std::shared_ptr<const ClipStore>> stores() const;
  // True when the clip was decoded to its end.
  bool ended() const { return done() && ended_; }
  // Decodes the clip's first moments into every buffer, or all of it when it is short.
  std::expected<void, std::string> prime();
  // The clip's length at `out_rate`: exact once decoding is done, else as the header tells it.
  std::optional<Duration> length_at(uint32_t out_rate) const;
  // Decodes the rest on a thread of its own; nothing when prime() already reached the end.
  void start();
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  // True once no more samples will come: the end was reached, decoding failed or was cancelled.
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Once done(): why decoding stopped short of the end, if it did, and whether the clip must stop
  // playing at once for it (a clip found too long) rather than play out what decoded.
  const std::optional<std::string>& failure() const { return failure_; }
  bool refused() const { return refused_; }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Waits for the decoding thread, if any.
  void join();

 private:
  explicit ClipStream(ClipDecoder decoder);
  struct Output {
    std::shared_ptr<ClipStore> store;
    std::optional<StreamResampler> resampler;
    std::vector<float> mapped;  // a block in the output's channels
    size_t limit = 0;           // frames beyond which the header lied about the clip's length
  };
  // Decodes one more block into every buffer; false at the end.
  std::expected<bool, std::string> step(size_t frames);
  void end_buffers();
  void fail(std::string why);
  void run();

  ClipDecoder decoder_;
  std::vector<Output> outputs_;
  std::vector<float> block_;
  bool ended_ = false;
  std::optional<std::string> failure_;
  bool refused_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tamberlync::audio
