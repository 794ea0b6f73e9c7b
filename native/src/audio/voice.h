#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "audio/clip_buffer.h"
#include "audio/duration.h"
#include "audio/mixer.h"

namespace tamberlync::audio {

struct VoiceControls;

// One clip playing on one output's mixer: the engine's handle on what the render thread plays.
// Gain, pause, stop and seek are shared with the render thread without a lock on either side; it
// takes them at every control refresh (every 5 ms of the voice's own audio; the first before the first sample) and reports the
// position there. Dropping a voice stops it.
class Voice {
 public:
  // A new voice (empty queue, gain 1, playing, position 0) whose source goes to `mixer` at once,
  // converted to the mixer's format. If the mixer hands the source back, the voice never plays.
  static Voice attach(Mixer& mixer);
  // The same, with `setup` run on the voice (its first buffer queued, its gain, pause and seek
  // set) before the mixer gets it. An output that took the voice before its first buffer would
  // play it as silence over the whole of its queue, and the clip would be heard only behind that.
  static Voice attach(Mixer& mixer, const std::function<void(Voice&)>& setup);

  Voice(Voice&&) noexcept;
  Voice& operator=(Voice&&) noexcept;
  ~Voice();

  void set_gain(float gain);
  // Queues one buffer behind any queued ones and raises the sound count.
  void append(ClipBuffer buffer);
  void set_paused(bool paused);
  bool is_paused() const;
  void stop();
  // Places a seek order, replacing one not carried out yet, and returns at once: the render thread
  // takes it at the voice's next control refresh. Until then position() reports the asked position.
  // (The wait is no longer used; it stays for callers that pass one.)
  std::expected<void, std::string> seek(Duration position,
                                        std::chrono::milliseconds max_wait = std::chrono::milliseconds(500));
  Duration position() const;
  // True when no appended buffer is left to play.
  bool is_finished() const;

 private:
  explicit Voice(std::shared_ptr<VoiceControls> controls);
  std::shared_ptr<VoiceControls> controls_;
};

}  // namespace tamberlync::audio
