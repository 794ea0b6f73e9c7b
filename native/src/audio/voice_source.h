#pragma once

// The render side of a voice and the controls it shares with the engine's `Voice` handle. Private
// to the playback layer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/clip_buffer.h"
#include "audio/converter.h"
#include "audio/duration.h"
#include "audio/mixer.h"
#include "audio/seq_value.h"
#include "audio/source.h"

namespace tamberlync::audio {

struct QueueItem;

// Everything the engine thread and the render thread share about one voice.
struct VoiceControls {
  VoiceControls(uint16_t channels, uint32_t rate);
  ~VoiceControls();
  VoiceControls(const VoiceControls&) = delete;
  VoiceControls& operator=(const VoiceControls&) = delete;

  // The mixer's format, which the voice's source yields.
  const uint16_t mixer_channels;
  const uint32_t mixer_rate;

  // Tells the output that audio was queued, so that it starts playing it at once.
  std::shared_ptr<const Mixer::WakeHook> wake;

  std::atomic<float> gain{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> sound_count{0};
  // Written by the render side at every control refresh.
  SeqValue<Duration> position;

  // Buffers handed to the render thread (newest first) and buffers it is done with (for the
  // engine's side to free).
  std::atomic<QueueItem*> incoming{nullptr};
  std::atomic<QueueItem*> spent{nullptr};
  // Owner's side: frees what the render thread has finished with.
  void free_spent();

  // The latest seek order, written by the engine's side alone; each has an id one above the last.
  // The render side takes it at a control refresh, and once its position is published it marks
  // the order carried out. Nobody waits: until then the engine's side reports the asked position.
  struct SeekOrder {
    uint64_t id = 0;
    Duration position;
  };
  SeqValue<SeekOrder> seek_order;
  uint64_t seek_placed = 0;  // engine's side only
  std::atomic<uint64_t> seek_taken{0};

  // Render side: the order not carried out yet, if there is one (and none while the engine's side
  // writes one: it is taken at the next refresh).
  std::optional<SeekOrder> take_seek() const;
};

// Plays one buffer in its own format and carries out the voice's controls, refreshed every 5 ms of
// the buffer's audio (silence of a pause included); the first refresh comes before the first sample.
// A buffer still growing is played as far as it goes; when the reading catches up with the decoding,
// the voice yields silence without moving on until more arrives, and ends only once the buffer is
// complete and played out.
class ClipReader final : public Source {
 public:
  ClipReader(ClipBuffer buffer, VoiceControls& controls);

  uint16_t channels() const override { return buffer_.channels(); }
  uint32_t rate() const override { return buffer_.rate(); }
  size_t read(float* out, size_t frames) override;

 private:
  void refresh();
  void seek_to(Duration position);
  // Lands a seek that waits for its frames once they are there, or the clip has ended short of them.
  void land_pending_seek();

  ClipBuffer buffer_;
  VoiceControls& controls_;
  size_t available_ = 0;  // frames of the buffer there at the last look
  bool complete_ = false; // and whether that is all of them
  size_t period_;         // samples between refreshes
  size_t since_refresh_;  // samples yielded since the last refresh
  size_t taken_ = 0;      // frames taken from the buffer: the read position
  // A seek to frames not yet decoded: the voice stays silent where it is until they are there, and
  // reports the asked position meanwhile.
  std::optional<size_t> seek_wait_;
  Duration seek_wait_position_;
  float gain_ = 1.0f;
  bool paused_ = false;
  bool ended_ = false;
};

// Plays a long clip from its ring (see ClipRing) and carries out the voice's controls like
// ClipReader. A seek is handed to the clip's feed, which answers with the frames from the asked
// position on; meanwhile the voice is silent where it is and reports the asked position. When it
// catches up with the feed it yields silence without moving on, and ends once the feed has marked
// the clip's end and it has been played.
class RingReader final : public Source {
 public:
  RingReader(ClipBuffer buffer, VoiceControls& controls);

  uint16_t channels() const override { return buffer_.channels(); }
  uint32_t rate() const override { return buffer_.rate(); }
  size_t read(float* out, size_t frames) override;

 private:
  void refresh();

  ClipBuffer buffer_;
  ClipRing& ring_;
  VoiceControls& controls_;
  ClipRing::Span span_;   // the span played
  uint64_t pos_ = 0;      // the ring's frame read next
  uint64_t wanted_ = 0;   // the id of the latest seek order handed to the feed
  bool waiting_ = false;  // for the feed's answer to it
  Duration asked_;        // its position
  size_t period_;
  size_t since_refresh_;
  float gain_ = 1.0f;
  bool paused_ = false;
  bool ended_ = false;
};

// One queued buffer with its conversion to the mixer's format, built on the engine's thread.
struct QueueItem {
  QueueItem(ClipBuffer buffer, VoiceControls& controls);
  Converter converter;
  QueueItem* next = nullptr;
};

// The voice as the mixer sees it: plays its queue in order, silence while the queue is empty, and
// ends once the voice is stopped and nothing is left to end.
class VoiceSource final : public Source {
 public:
  explicit VoiceSource(std::shared_ptr<VoiceControls> controls);
  ~VoiceSource() override;
  VoiceSource(const VoiceSource&) = delete;
  VoiceSource& operator=(const VoiceSource&) = delete;

  uint16_t channels() const override { return controls_->mixer_channels; }
  uint32_t rate() const override { return controls_->mixer_rate; }
  size_t read(float* out, size_t frames) override;

 private:
  bool take_incoming();

  std::shared_ptr<VoiceControls> controls_;
  QueueItem* head_ = nullptr;  // render thread only, oldest first
  QueueItem* tail_ = nullptr;
};

}  // namespace tamberlync::audio
