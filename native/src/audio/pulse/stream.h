#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio::pulse {

// Buffering at the server. Playback keeps about 20 ms queued (target length) and is asked for
// more in 10 ms steps; capture delivers blocks of about 10 ms. Every step wakes the stream's
// thread, and the microphone's streams (its capture and its playback into the cable) run for as
// long as a cable is chosen, so the step is also the program's idle cost: 5 ms steps cost half as
// much again in CPU without lowering the latency of a pad measurably. A pad does not wait for
// either: a wake() while only silence is queued replaces that silence with the new sound at once
// (the microphone plays on a stream of its own, so the clips' queue is silent between clips).
inline constexpr unsigned kPlaybackQueueMs = 20;
inline constexpr unsigned kPlaybackRequestMs = 10;
inline constexpr unsigned kCaptureFragmentMs = 10;

// A playback stream on the sink named `sink`, in 32-bit float with the format's channels and rate,
// shown by the server as `name`. It is connected when this returns; start() begins playback on a
// thread of its own that pulls from `render`.
std::expected<std::unique_ptr<Stream>, DeviceError> open_playback(const std::string& sink, const StreamFormat& format,
                                                                  RenderCallback render, StreamErrorCallback on_error,
                                                                  const std::string& name = kClipsStreamName);

// A capture stream on the source named `source`; start() begins delivering to `on_data` on a
// thread of its own.
std::expected<std::unique_ptr<Stream>, DeviceError> open_capture(const std::string& source, const StreamFormat& format,
                                                                 CaptureCallback on_data, StreamErrorCallback on_error);

}  // namespace tamberlync::audio::pulse
