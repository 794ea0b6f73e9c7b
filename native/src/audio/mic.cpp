#include "audio/mic.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tamberlync::audio {

Mic::Mic(std::unique_ptr<Stream> capture, MicReader reader, uint32_t rate, uint16_t channels,
         std::shared_ptr<const StreamFailure> failure)
    : capture_(std::move(capture)),
      reader_(std::move(reader)),
      rate_(rate),
      channels_(channels),
      failure_(std::move(failure)),
      cushion_(static_cast<size_t>(static_cast<uint64_t>(rate) * kMicCushionMs / 1000) * channels),
      resume_(static_cast<size_t>(static_cast<uint64_t>(rate) * kMicResumeMs / 1000) * channels) {}

Mic::~Mic() {
  // Close the capture stream first: this waits for the capture thread, which owns the writing end,
  // so the ring is never written while its reading end goes away. Members would otherwise be
  // destroyed in the opposite order.
  capture_.reset();
}

size_t Mic::read(float* out, size_t frames) {
  if (failure_ && failure_->failed()) return 0;
  if (!read_before_) {
    read_before_ = true;
    reader_.drop_all();
  }
  size_t samples = frames * channels_;
  if (!flowing_) {
    if (reader_.available() < std::max(played_ ? resume_ : cushion_, samples)) {
      std::fill(out, out + samples, 0.0f);
      return frames;
    }
    flowing_ = played_ = true;
  }
  size_t got = reader_.read(std::span<float>(out, samples));
  if (got < samples) {
    std::fill(out + got, out + samples, 0.0f);
    flowing_ = false;
  }
  return frames;
}

void mic_input_callback(MicWriter& writer, std::span<const float> samples) {
  // What does not fit is dropped, so the oldest samples are the ones kept.
  writer.write(samples);
}

void mic_error_callback(const DeviceError& error) {
  std::string line = "mic error: " + error.text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tamberlync::audio
