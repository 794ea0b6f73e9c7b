#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/libav.h"

namespace tamberlync::audio {

struct SwrDeleter {
  void operator()(SwrContext* swr) const { libav().swr_free(&swr); }
};

// Converts decoded frames of any sample format to interleaved float at the clip's channel count
// and rate. For well-formed streams that is a pure format conversion; a frame whose layout or rate
// differs from the stream's opening values is remixed and resampled instead of garbling the clip.
class FrameInterleaver {
 public:
  FrameInterleaver(std::vector<float>& out, uint16_t channels, uint32_t rate)
      : out_(out), channels_(channels), rate_(rate) {}
  ~FrameInterleaver() { libav().av_channel_layout_uninit(&in_layout_); }

  bool add(const AVFrame* frame) {
    if (frame->nb_samples <= 0) return true;
    if (!configured_for(frame) && !configure(frame)) return false;
    int room = libav().swr_get_out_samples(swr_.get(), frame->nb_samples);
    if (room < 0) return false;
    return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, room);
  }

  void finish() {
    if (!swr_ || in_rate_ == static_cast<int>(rate_)) return;
    int room = libav().swr_get_out_samples(swr_.get(), 0);
    if (room > 0) convert(nullptr, 0, room);
  }

 private:
  bool configured_for(const AVFrame* frame) const {
    return swr_ && frame->format == in_format_ && frame->sample_rate == in_rate_ &&
           libav().av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0;
  }

  bool configure(const AVFrame* frame) {
    finish();
    libav().av_channel_layout_uninit(&in_layout_);
    if (libav().av_channel_layout_copy(&in_layout_, &frame->ch_layout) < 0) return false;
    in_format_ = frame->format;
    in_rate_ = frame->sample_rate;
    if (in_layout_.nb_channels <= 0 || in_rate_ <= 0) return false;

    AVChannelLayout in{};
    AVChannelLayout out{};
    if (in_layout_.order == AV_CHANNEL_ORDER_UNSPEC) libav().av_channel_layout_default(&in, in_layout_.nb_channels);
    else libav().av_channel_layout_copy(&in, &in_layout_);
    // Same channel count: keep the channels as they are, whatever their labels.
    if (in.nb_channels == channels_) libav().av_channel_layout_copy(&out, &in);
    else libav().av_channel_layout_default(&out, channels_);

    SwrContext* swr = nullptr;
    int err = libav().swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(rate_), &in,
                                  static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
    libav().av_channel_layout_uninit(&in);
    libav().av_channel_layout_uninit(&out);
    swr_.reset(swr);
    if (err < 0 || libav().swr_init(swr) < 0) {
      swr_.reset();
      return false;
    }
    return true;
  }

  bool convert(const uint8_t** in, int in_frames, int room) {
    size_t used = out_.size();
    out_.resize(used + static_cast<size_t>(room) * channels_);
    auto* dst = reinterpret_cast<uint8_t*>(out_.data() + used);
    int made = libav().swr_convert(swr_.get(), &dst, room, in, in_frames);
    out_.resize(used + static_cast<size_t>(std::max(made, 0)) * channels_);
    return made >= 0;
  }

  std::vector<float>& out_;
  uint16_t channels_;
  uint32_t rate_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  int in_format_ = -1;
  int in_rate_ = 0;
  AVChannelLayout in_layout_{};
};

}  // namespace tamberlync::audio
