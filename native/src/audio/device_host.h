#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlync::audio {

// What went wrong in the audio device layer: a kind and, optionally, a message of the layer's own.
enum class DeviceErrorKind {
  DeviceBusy,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  ResourceLimit,
  UnsupportedConfig,
  BackendSpecific,
  Other,
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::Other;
  std::optional<std::string> message;
  // The message when there is one, else the kind's fixed sentence.
  std::string text() const;
};

std::string_view device_error_sentence(DeviceErrorKind kind);

enum class DataFlow { Render, Capture };

// Streams carry 32-bit float samples only; the server converts from and to the device's own.
enum class SampleType { F32 };

struct StreamFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
  SampleType type = SampleType::F32;
};

// One endpoint of the sound server.
struct Device {
  DataFlow flow = DataFlow::Render;
  std::string id;                   // the server's own name of the endpoint, used to open it
  std::optional<std::string> name;  // the user-facing name; absent when it cannot be read
  // A recording endpoint that carries what a sink plays (the server's "monitor of"): never listed,
  // but the server may make one its default recording endpoint.
  bool monitor = false;
};

// Called on the render thread with interleaved float frames to fill (frames * channels samples).
// Answers whether anything is left to play after this block. A playback stream whose callback has
// answered false for a second stops asking (its thread sleeps) until Stream::wake().
using RenderCallback = std::function<bool(float* out, size_t frames)>;
// Called on the render thread with a block of frames [at, at + frames) in the stream's own count.
using TimedRenderCallback = std::function<bool(float* out, size_t frames, uint64_t at)>;
// What a playback stream that rewrites its queue at the server renders through (all on its render
// thread; see Stream::mix_in_new):
struct QueueMix {
  // Overwrites a block with everything playing, as the render callback does. Answers whether
  // anything is left to play.
  TimedRenderCallback render;
  // Adds into a block what the sources handed over since the last render play first, and answers
  // whether any of it is heard.
  TimedRenderCallback render_new;
  // The block holds what was rendered for those frames: the sources whose controls changed since
  // are taken out and rendered into it again. Answers whether any were.
  TimedRenderCallback redo;
};
// Called on the capture thread with interleaved float samples as they arrive.
using CaptureCallback = std::function<void(std::span<const float> samples)>;
// Called on the stream's thread when the running stream fails.
using StreamErrorCallback = std::function<void(const DeviceError& error)>;

// An open stream with a thread of its own. Destroying it stops the stream and waits for its thread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, DeviceError> start() = 0;
  // New audio is waiting in a playback stream's source: the stream plays it as soon as it can,
  // and one that went quiet starts asking for audio again. Any thread; cheap.
  virtual void wake() {}
  // Before start(): a playback stream that takes `mix` rewrites what it has queued at the server
  // from the server's read position on, instead of only adding behind it, so that a newcomer and a
  // control are heard at once however deep the queue. It then renders through `mix` alone, telling
  // where each block lies in its count of frames, and answers how many frames back a rewrite may
  // reach (0: it does not take it, and renders through its render callback as before).
  virtual size_t mix_in_new(QueueMix /*mix*/) { return 0; }
  // How much a playback stream keeps queued at the server, in milliseconds, as last agreed with it
  // (0 when it keeps no queue of its own). Any thread.
  virtual unsigned queue_ms() const { return 0; }
};

// The names of the program's playback streams: the clips, and the microphone on the cable.
inline constexpr const char* kClipsStreamName = "Tamberlync";
inline constexpr const char* kMicStreamName = "Microphone";

// The audio device layer: one implementation per sound system.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;

  // Active endpoints of both directions, in the server's order. Monitors of playback endpoints
  // are not recording endpoints and are not listed.
  virtual std::expected<std::vector<Device>, DeviceError> devices() = 0;
  // The server's default endpoint of each direction; nullopt when there is none or it cannot be asked.
  // The default recording endpoint may be a monitor (marked as such).
  virtual std::optional<Device> default_output() = 0;
  virtual std::optional<Device> default_input() = 0;

  // The format in which an endpoint is opened when nothing else is asked for.
  virtual std::expected<StreamFormat, DeviceError> default_output_format(const Device& device) = 0;
  virtual std::expected<StreamFormat, DeviceError> default_input_format(const Device& device) = 0;

  // `name` is what the server's mixer shows of the playback stream beside the program's name.
  virtual std::expected<std::unique_ptr<Stream>, DeviceError> build_playback(
      const Device& device, const StreamFormat& format, RenderCallback render, StreamErrorCallback on_error,
      const std::string& name) = 0;
  virtual std::expected<std::unique_ptr<Stream>, DeviceError> build_capture(
      const Device& device, const StreamFormat& format, CaptureCallback on_data, StreamErrorCallback on_error) = 0;
};

// The device layer of the sound system this build speaks to. Each call makes a new one; the
// backend folder (audio/pulse) implements it, together with make_cable, rename_cable and
// watch_devices.
std::unique_ptr<DeviceHost> make_device_host();

}  // namespace tamberlync::audio
