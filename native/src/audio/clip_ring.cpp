/*
 * The writer and reader halves of the ring. write copies frames in runs split at the wrap, then
 * publishes the new count with release order. Spans and seek orders travel through SeqValue cells.
 */
#include "audio/clip_ring.h"

#include <algorithm>
#include <cstring>

#include "fatal.h"

namespace tamberlync::audio {

ClipRing::ClipRing(uint16_t channels, uint32_t rate, size_t capacity_frames)
    : channels_(channels), rate_(rate), capacity_(capacity_frames), samples_(capacity_frames * channels) {
  ensure(channels_ >= 1 && rate_ >= 1 && capacity_ >= 1, "a clip ring needs a channel, a rate and room");
}

void ClipRing::write(const float* samples, size_t frames) {
  frames = std::min(frames, room());
  size_t done = 0;
  while (done < frames) {
    const uint64_t n = written_ + done;
    // For example, with capacity 100, 95 frames written and 10 to write, a run of 5 fills up to
    // the end, then 5 more go from slot 0.
    const size_t run = std::min(frames - done, contiguous(n));
    std::memcpy(samples_.data() + (n % capacity_) * channels_, samples + done * channels_,
                run * channels_ * sizeof(float));
    done += run;
  }
  written_ += frames;
  written_at_.store(written_, std::memory_order_release);
}

void ClipRing::begin_span(uint64_t id, uint64_t frame) {
  current_ = Span{id, written_, frame, UINT64_MAX};
  span_.store(current_);
}

void ClipRing::end_span() {
  current_.end = written_;
  span_.store(current_);
}

uint64_t ClipRing::ask_seek(uint64_t frame) {
  order_.store(SeekOrder{++asked_, frame});
  return asked_;
}

}  // namespace tamberlync::audio
