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
#include "audio/clip_ring.h"
#include "audio/decode_clip.h"
#include "audio/resample_clip.h"

namespace tamberlync::audio {

// A long clip played straight from its file by one voice: a thread of its own decodes a few seconds
// ahead of the voice into the voice's ring, in the output's channels and rate, and carries out the
// voice's seeks with the container's own seek and an exact skip to the frame. What the clip holds
// in memory is the ring, whatever its length.
//
// On the caller's thread: create() makes the ring and the converter, prime() decodes the first
// moments (so the voice has sound at once, and a file with no audio is refused before anything
// starts), start() hands the rest to the feed's thread. The destructor stops the thread.
class ClipFeed {
 public:
  // The ring's length: the feed keeps this much ahead of the voice.
  static constexpr double AHEAD_SECONDS = 4.0;

  static std::expected<std::unique_ptr<ClipFeed>, std::string> create(ClipDecoder decoder, uint16_t channels,
                                                                      uint32_t rate);
  ~ClipFeed();
  ClipFeed(const ClipFeed&) = delete;
  ClipFeed& operator=(const ClipFeed&) = delete;

  ClipBuffer buffer() const { return ClipBuffer(ring_); }
  std::expected<void, std::string> prime();
  void start();
  // The clip's length at the output's rate: exact once the end was reached, else as the header
  // tells it.
  std::optional<Duration> length() const;
  // True once decoding failed part-way: failure() then says why, and refused() whether the clip
  // must stop at once (found too long) rather than play out what decoded.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  const std::string& failure() const { return failure_; }
  bool refused() const { return refused_; }

 private:
  ClipFeed(ClipDecoder decoder, std::shared_ptr<ClipRing> ring, MemoryGrant grant);
  // Decodes one block into the ring; false once the clip has ended.
  std::expected<bool, std::string> step();
  std::expected<void, std::string> seek(const ClipRing::SeekOrder& order);
  std::expected<void, std::string> new_resampler();
  void fail(std::string why);
  void run();
  // Output frames one step may write: the ring must have this much room before it.
  size_t step_room() const;

  ClipDecoder decoder_;
  std::shared_ptr<ClipRing> ring_;
  MemoryGrant grant_;
  std::optional<StreamResampler> resampler_;
  std::vector<float> block_;  // decoded, the file's channels
  std::vector<float> mapped_; // the output's channels
  std::vector<float> out_;    // converted to the output's rate
  size_t block_frames_ = 0;   // of the file, per step
  uint64_t served_ = 0;       // the seek order last carried out
  uint64_t span_frame_ = 0;   // the clip's frame (at the output's rate) the current span starts at
  bool ended_ = false;
  std::atomic<uint64_t> final_frames_{UINT64_MAX};  // at the output's rate, once the end was reached
  std::atomic<bool> failed_{false};
  std::string failure_;
  bool refused_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace tamberlync::audio
