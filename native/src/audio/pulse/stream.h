#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio/device_host.h"

namespace tamberlync::audio::pulse {

// Buffering at the server. A busy machine (a game on every core) wakes a thread late now and
// then; whatever the server holds queued is how late it may be without a dropout. The clips'
// streams keep 150 ms queued, as deep as plain players ride such load out with, and are asked for
// more in 20 ms steps. A press does not wait behind that queue: a wake() writes the newcomer at
// the server's read position, over queued silence or mixed into the clip already queued (see the
// stream's play_at_once); a pause, resume, seek or stop is written there the same way. The microphone's stream into the cable has nothing to mix in: what it
// queues is the voice's delay, so it keeps 60 ms. Capture delivers blocks of about 10 ms. The
// render and capture threads run real-time where the system allows it (audio/realtime.h).
// Real time is not enough when the sound server itself runs late (a server without real-time
// scheduling, on a machine with every core busy): then the server finds a playback stream empty
// however promptly it is served. Each time that happens the stream doubles its queue, up to its
// limit: a clip stream up to 400 ms (what it costs is the engine's position and "ended" running
// that much ahead of the sound, never a slower press or control), the microphone's up to 200 ms (the delay of the voice, as deep as the server's own
// loopback keeps). Streams opened later in the program's run start as deep as the deepest before.
inline constexpr unsigned kPlaybackQueueMs = 150;
inline constexpr unsigned kPlaybackQueueMaxMs = 400;
inline constexpr unsigned kPlaybackRequestMs = 20;
inline constexpr unsigned kMicQueueMs = 60;
inline constexpr unsigned kMicQueueMaxMs = 200;
inline constexpr unsigned kMicRequestMs = 10;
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
