#include "audio/converter.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "fatal.h"

namespace tamberlync::audio {

namespace {

// Input frames fetched from upstream at most at a time.
constexpr size_t kBlockFrames = 256;

}  // namespace

Converter::Converter(std::unique_ptr<Source> upstream, uint16_t channels, uint32_t rate)
    : upstream_(std::move(upstream)), channels_(channels), rate_(rate) {
  ensure(upstream_ != nullptr, "a converter needs a source");
  ensure(channels_ >= 1 && rate_ >= 1, "a converter needs at least one channel and a rate");
  in_channels_ = upstream_->channels();
  uint32_t in_rate = upstream_->rate();
  ensure(in_channels_ >= 1 && in_rate >= 1, "a converter's source needs at least one channel and a rate");
  uint64_t g = std::gcd(static_cast<uint64_t>(in_rate), static_cast<uint64_t>(rate_));
  from_ = in_rate / g;
  to_ = rate_ / g;
  // Nothing is read here: the source may belong to another thread's timing (the microphone), so
  // the first frames are taken by the first read().
  scratch_capacity_ = kBlockFrames;
  scratch_.resize(scratch_capacity_ * in_channels_);
  current_.resize(in_channels_);
  next_.resize(in_channels_);
  mixed_.resize(in_channels_);
}

size_t Converter::read(float* out, size_t frames) {
  if (ended_ || frames == 0) return 0;
  return from_ == to_ ? read_same_rate(out, frames) : read_resampled(out, frames);
}

void Converter::map_channels(const float* __restrict in, float* __restrict out, size_t frames) const {
  const size_t ic = in_channels_;
  const size_t oc = channels_;
  if (ic == oc) {
    std::memcpy(out, in, frames * ic * sizeof(float));
    return;
  }
  if (ic == 1 && oc == 2) {
    for (size_t f = 0; f < frames; ++f) {
      out[2 * f] = in[f];
      out[2 * f + 1] = in[f];
    }
    return;
  }
  if (oc == 1) {
    for (size_t f = 0; f < frames; ++f) out[f] = in[f * ic];
    return;
  }
  if (oc == 2) {
    for (size_t f = 0; f < frames; ++f) {
      out[2 * f] = in[f * ic];
      out[2 * f + 1] = in[f * ic + 1];
    }
    return;
  }
  // Any other layout: shared channels pass, a mono input also feeds channel 1, the rest is silent.
  const size_t shared = std::min(ic, oc);
  for (size_t f = 0; f < frames; ++f) {
    const float* src = in + f * ic;
    float* dst = out + f * oc;
    for (size_t c = 0; c < shared; ++c) dst[c] = src[c];
    for (size_t c = shared; c < oc; ++c) dst[c] = 0.0f;
    if (ic == 1) dst[1] = src[0];
  }
}

size_t Converter::read_same_rate(float* out, size_t frames) {
  if (in_channels_ == channels_) {
    size_t got = upstream_->read(out, frames);
    if (got < frames) ended_ = true;
    return got;
  }
  size_t done = 0;
  while (done < frames) {
    size_t want = std::min(frames - done, scratch_capacity_);
    size_t got = upstream_->read(scratch_.data(), want);
    map_channels(scratch_.data(), out + done * channels_, got);
    done += got;
    if (got < want) {
      ended_ = true;
      break;
    }
  }
  return done;
}

bool Converter::next_input_frame(float* frame) {
  if (scratch_pos_ == scratch_frames_) {
    if (upstream_ended_) return false;
    // Fetch about what the rest of this read() needs, so the source is not drawn far ahead of
    // what is played (a voice takes its controls as it is read).
    uint64_t left = std::min<uint64_t>(outputs_left_, uint64_t{1} << 24);
    size_t want = static_cast<size_t>(std::min<uint64_t>(left * from_ / to_ + 2, scratch_capacity_));
    size_t got = upstream_->read(scratch_.data(), want);
    if (got < want) upstream_ended_ = true;
    scratch_frames_ = got;
    scratch_pos_ = 0;
    if (got == 0) return false;
  }
  std::memcpy(frame, scratch_.data() + scratch_pos_ * in_channels_, in_channels_ * sizeof(float));
  ++scratch_pos_;
  return true;
}

size_t Converter::read_resampled(float* out, size_t frames) {
  outputs_left_ = frames;
  if (!primed_) {
    primed_ = true;
    if (!next_input_frame(current_.data())) {
      ended_ = true;
      return 0;
    }
    next_valid_ = next_input_frame(next_.data());
    if (!next_valid_) next_ = current_;
  }
  const size_t ic = in_channels_;
  const double to = static_cast<double>(to_);
  for (size_t n = 0; n < frames; ++n) {
    outputs_left_ = frames - n;
    // Output frame `out_in_chunk_` of this chunk lies at input position out_in_chunk_ * from / to.
    const uint64_t scaled = out_in_chunk_ * from_;
    const int64_t left = static_cast<int64_t>(scaled / to_);
    while (in_in_chunk_ < left) {
      // The last input frame is held until the position passes it; then the stream has ended.
      if (!next_valid_) {
        ended_ = true;
        return n;
      }
      std::swap(current_, next_);
      next_valid_ = next_input_frame(next_.data());
      if (!next_valid_) next_ = current_;
      ++in_in_chunk_;
    }
    const float weight = static_cast<float>(static_cast<double>(scaled % to_) / to);
    for (size_t c = 0; c < ic; ++c) mixed_[c] = current_[c] + (next_[c] - current_[c]) * weight;
    map_channels(mixed_.data(), out + n * channels_, 1);
    if (++out_in_chunk_ == to_) {
      out_in_chunk_ = 0;
      in_in_chunk_ -= static_cast<int64_t>(from_);
    }
  }
  return frames;
}

}  // namespace tamberlync::audio
