#pragma once

// The render side of a voice and the controls it shares with the engine's `Voice` handle. Private
// to the playback layer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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
  // How much of what it played the voice keeps for taking it back (the mixer's history_frames).
  size_t history_frames = 0;

  std::atomic<float> gain{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> sound_count{0};
  // A pause, a resume, a seek or a stop to be heard from the server's read position: set by the
  // engine's side before it wakes the output, taken by the render side (VoiceSource::take_redo).
  std::atomic<bool> redo{false};
  // Render side only: the next read takes the controls before its first sample, not at the next
  // 5 ms (set when the voice is read again from an earlier frame).
  bool refresh_due = false;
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
  void refresh(bool redone = false);
  bool can_land() const;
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
  bool landing_asked_ = false;  // its frames came and the output was asked to land it
  unsigned held_ = 0;           // refreshes in a row that left a change for the output's rewrite
  size_t need_;                 // frames it must have from where it starts sounding (see voice.cpp)
  bool started_ = false;        // past its first refresh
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
  // `redone`: the output reads the voice again from the server's read position (a control's
  // redo), where the answer to a seek is best landed.
  void refresh(bool redone = false);

  ClipBuffer buffer_;
  ClipRing& ring_;
  VoiceControls& controls_;
  ClipRing::Span span_;   // the span played
  uint64_t pos_ = 0;      // the ring's frame read next
  uint64_t wanted_ = 0;   // the id of the latest seek order handed to the feed
  bool waiting_ = false;  // for the feed's answer to it
  bool answer_asked_ = false;  // the answer is there and the output was asked to land it
  unsigned held_ = 0;          // refreshes in a row that left a change for the output's rewrite
  bool started_ = false;       // past its first refresh
  Duration asked_;        // its position
  size_t period_;
  size_t since_refresh_;
  size_t need_;           // frames it must have from where it starts sounding (see voice.cpp)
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

  // What the voice played is kept by the mixer's count (history_frames of it), so that a control
  // can be heard from the server's read position: the voice's part of what is queued is taken
  // out, and it is read again from there with the new controls. A pause keeps the part it took
  // out and plays it first on resuming, so nothing of the clip is skipped: the voice's own
  // reading has moved on by what was queued, and it goes on from there after. A new volume plays
  // the part again at once, at the new gain.
  void play_at(uint64_t at) override;
  bool take_redo() override;
  void unplay(float* block, size_t frames, uint64_t at) override;

 private:
  bool take_incoming();
  size_t read_queue(float* out, size_t frames);
  size_t read_replay(float* out, size_t frames);
  // Keeps frames the voice read (before its gain) and the gain they were played at.
  void keep_played(const float* out, size_t frames, float gain);
  // Whether the kept frames [from, from + kept) hold any sound.
  bool has_sound(uint64_t from, size_t kept) const;
  // Kept frames [from, from + kept) play first from the next read on, before any kept earlier.
  void keep_for_replay(uint64_t from, size_t kept);

  std::shared_ptr<VoiceControls> controls_;
  QueueItem* head_ = nullptr;  // render thread only, oldest first
  QueueItem* tail_ = nullptr;
  // Render thread only from here on.
  const size_t history_;       // frames kept of what was played (0: nothing is kept)
  bool paused_;                // the pause as the output last carried it out (see unplay)
  std::vector<float> played_;  // frame n of the mixer's count at n % history_, up to at_, before the gain
  std::vector<float> gains_;   // and the gain it was played at
  uint64_t at_ = 0;            // where the next read lands in the mixer's count
  bool placed_ = false;        // at_ has been given
  std::vector<float> replay_;  // taken back, before the gain: frames [replay_pos_, replay_len_) play first (on resuming)
  size_t replay_len_ = 0;
  size_t replay_pos_ = 0;
  uint64_t replay_seek_ = 0;   // the seek taken last when it was kept: a later seek drops it
};

}  // namespace tamberlync::audio
