#include "audio/voice.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "audio/voice_source.h"
#include "audio/lock_free_stack.h"
#include "fatal.h"

namespace tamberlync::audio {

namespace {

void free_items(QueueItem* item) {
  while (item != nullptr) {
    QueueItem* next = item->next;
    delete item;
    item = next;
  }
}

// Samples in 5 ms of audio, computed in 32-bit float as the refresh period is defined, at least 1.
size_t refresh_period(uint32_t rate, uint16_t channels) {
  float samples = 0.005f * static_cast<float>(rate) * static_cast<float>(channels);
  return std::max<size_t>(1, static_cast<size_t>(samples));
}

void copy_with_gain(const float* __restrict src, float* __restrict dst, size_t samples, float gain) {
  if (gain == 1.0f) {
    std::memcpy(dst, src, samples * sizeof(float));
    return;
  }
  for (size_t i = 0; i < samples; ++i) dst[i] = src[i] * gain;
}

}  // namespace

// ---- Controls ----

VoiceControls::VoiceControls(uint16_t channels, uint32_t rate) : mixer_channels(channels), mixer_rate(rate) {}

VoiceControls::~VoiceControls() {
  // Both the handle and the render side are gone; whatever is left was never played or was spent.
  free_items(incoming.exchange(nullptr, std::memory_order_acquire));
  free_spent();
}

void VoiceControls::free_spent() { free_items(spent.exchange(nullptr, std::memory_order_acquire)); }

std::optional<VoiceControls::SeekOrder> VoiceControls::take_seek() const {
  auto order = seek_order.try_load();
  if (!order || order->id == seek_taken.load(std::memory_order_relaxed)) return std::nullopt;
  return order;
}

namespace {

// The frame at `position` (frames = ns * rate / 1e9, truncated), in 128 bits so that no position
// overflows.
uint64_t frame_at(Duration position, uint32_t rate) {
  using u128 = unsigned __int128;
  u128 ns = static_cast<u128>(position.secs) * 1'000'000'000u + position.nanos;
  u128 frames = ns * rate / 1'000'000'000u;
  return frames > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(frames);
}

}  // namespace

// ---- One buffer on the render thread ----

namespace {

// The frames, at `rate`, that a reader must have from where it starts sounding (a press, a seek's
// landing) unless its clip ends before. An output that rewrites its queue renders that far ahead
// of the server at once: a reader that caught up with the decoding there would be heard as a gap
// in the clip, so it waits in silence for them instead, and starts late rather than broken.
size_t frames_before_sounding(const VoiceControls& c, uint32_t rate) {
  if (c.history_frames == 0) return 0;
  return static_cast<size_t>(static_cast<uint64_t>(c.history_frames) * rate / c.mixer_rate) + 1;
}

}  // namespace


ClipReader::ClipReader(ClipBuffer buffer, VoiceControls& controls)
    : buffer_(std::move(buffer)),
      controls_(controls),
      period_(refresh_period(buffer_.rate(), buffer_.channels())),
      since_refresh_(period_),  // due at once: the first refresh comes before the first sample
      need_(frames_before_sounding(controls, buffer_.rate())) {
  // The start waits for its frames as a seek does.
  if (need_ > 0) seek_wait_ = 0;
}

namespace {

// Whether a refresh leaves the controls as they were: an output that rewrites its queue carries a
// change out when it reads the voice again from the server's read position (`redone`), and a
// refresh at the end of its queue must not take the change there first.
// The wait is bounded (`held` counts the refreshes it has lasted): a rewrite normally comes within
// one round trip to the server, and should one never come (the server not answering), the change
// is carried out behind the queue after 200 ms of the voice's audio, never not at all.
constexpr unsigned kMostRefreshesHeld = 40;

bool controls_wait_for_redo(const VoiceControls& c, bool redone, unsigned& held) {
  const bool hold = !redone && c.history_frames > 0 && c.redo.load(std::memory_order_acquire) &&
                    held < kMostRefreshesHeld;
  held = hold ? held + 1 : 0;
  return hold;
}

// The gain a reader applies. A voice that keeps what it played for taking it back applies the
// gain itself, after the reader (VoiceSource::read): it keeps the audio before the gain, so that a
// new volume can be heard from the read position on what was queued.
float reader_gain(const VoiceControls& c) {
  return c.history_frames > 0 ? 1.0f : c.gain.load(std::memory_order_relaxed);
}

// A change to be heard from the server's read position (a control, or a seek's frames come), not
// behind what the output has queued: the output is woken to take the voice's part back and read
// it again from there (VoiceSource::unplay).
void ask_for_redo(VoiceControls& c) {
  c.redo.store(true, std::memory_order_release);
  if (c.wake) c.wake->notify();
}

}  // namespace

void ClipReader::refresh(bool redone) {
  const bool hold = controls_wait_for_redo(controls_, redone, held_);
  if (!hold && controls_.stopped.load(std::memory_order_acquire)) ended_ = true;
  // Completeness first: frames counted after it are all the clip has once it says complete.
  complete_ = buffer_.complete();
  available_ = buffer_.frames();
  // A clip cut short at its end (trailing padding found only once decoding ended) may stand before
  // the read position.
  taken_ = std::min(taken_, available_);
  const auto order = hold ? std::nullopt : controls_.take_seek();
  if (order) seek_to(order->position);
  // Once asked, the landing waits for the output's rewrite as long as a control would, no longer.
  // Nothing played yet, the voice starts where the output first reads it: no rewrite is needed.
  if (seek_wait_ && need_ > 0 && started_ && !redone && (!landing_asked_ || hold)) {
    // Its frames have come: landed where the output reads the voice again, not behind its queue.
    if (can_land() && !landing_asked_) {
      landing_asked_ = true;
      ask_for_redo(controls_);
    }
  } else {
    land_pending_seek();
  }
  // Just after a seek the position is the one asked, to the nanosecond.
  controls_.position.store(seek_wait_ || order ? seek_wait_position_ : Duration::from_frames(taken_, buffer_.rate()));
  if (order) controls_.seek_taken.store(order->id, std::memory_order_release);
  gain_ = reader_gain(controls_);
  if (!hold) paused_ = controls_.paused.load(std::memory_order_acquire);
  started_ = true;
}

void ClipReader::seek_to(Duration position) {
  const uint64_t frames = frame_at(position, buffer_.rate());
  seek_wait_ = frames > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(frames);
  seek_wait_position_ = position;
  landing_asked_ = false;
  land_pending_seek();
}

bool ClipReader::can_land() const {
  if (!seek_wait_) return false;
  if (complete_) return true;
  // Never elsewhere than asked: the frames from there on must be decoded.
  return *seek_wait_ < available_ && available_ - *seek_wait_ > need_;
}

void ClipReader::land_pending_seek() {
  if (!can_land()) return;
  taken_ = std::min(*seek_wait_, available_);  // past the end is the end
  seek_wait_.reset();
  landing_asked_ = false;
}

size_t ClipReader::read(float* out, size_t frames) {
  const size_t ch = buffer_.channels();
  bool redone = controls_.refresh_due;
  if (redone) {
    controls_.refresh_due = false;
    since_refresh_ = period_;
  }
  const float* samples = buffer_.samples().data();
  size_t done = 0;
  while (done < frames && !ended_) {
    if (since_refresh_ >= period_) {
      since_refresh_ %= period_;
      refresh(redone);
      redone = false;
      if (ended_) break;
    }
    // Whole frames up to the one in which the next refresh falls due; the remainder carries over.
    size_t run = std::min(frames - done, (period_ - since_refresh_ + ch - 1) / ch);
    float* dst = out + done * ch;
    size_t left = available_ - taken_;
    if (left == 0 && !paused_ && !seek_wait_) {
      // Never below what was there: a clip cut short at its end is ended at the next refresh.
      available_ = std::max(available_, buffer_.frames());
      left = available_ - taken_;
      if (left == 0 && complete_) {
        ended_ = true;
        break;
      }
    }
    if (paused_ || seek_wait_ || left == 0) {
      // Paused, waiting for a seek's frames, or caught up with the decoding: silence, standing still.
      std::fill(dst, dst + run * ch, 0.0f);
    } else {
      run = std::min(run, left);
      copy_with_gain(samples + taken_ * ch, dst, run * ch, gain_);
      taken_ += run;
    }
    done += run;
    since_refresh_ += run * ch;
  }
  return done;
}

// ---- A long clip from its ring, on the render thread ----

RingReader::RingReader(ClipBuffer buffer, VoiceControls& controls)
    : buffer_(std::move(buffer)),
      ring_(*buffer_.ring()),
      controls_(controls),
      period_(refresh_period(buffer_.rate(), buffer_.channels())),
      since_refresh_(period_),
      need_(std::min(frames_before_sounding(controls, ring_.rate()), ring_.capacity() / 2)) {
  // The start waits for its frames as the answer to a seek does.
  waiting_ = need_ > 0;
}

void RingReader::refresh(bool redone) {
  const bool hold = controls_wait_for_redo(controls_, redone, held_);
  if (!hold && controls_.stopped.load(std::memory_order_acquire)) ended_ = true;
  // A span caught while the feed changes it is taken at the next refresh.
  if (auto span = ring_.span()) {
    bool take = span->id == wanted_ && (waiting_ || span->id != span_.id);
    if (take && need_ > 0) {
      // What the old span had left is dropped now, to make the feed room. The voice stands silent
      // until the feed has the frames it needs from the asked place on (or the clip's end).
      ring_.release_to(span->start);
      const bool ready = ring_.readable_to() > span->start + need_ || span->end != UINT64_MAX;
      // Once played, the output can play it from the server's read position rather than behind
      // its queue: the voice asks for that, and lands when the output reads it again. Once asked,
      // the landing waits for the output's rewrite as long as a control would, no longer.
      if (!ready) {
        take = false;
      } else if (started_ && !redone && (!answer_asked_ || hold)) {
        take = false;
        if (!answer_asked_) {
          answer_asked_ = true;
          ask_for_redo(controls_);
        }
      }
    }
    if (take) {
      answer_asked_ = false;
      // The answer to the latest seek: what the old span had left is dropped.
      pos_ = span->start;
      ring_.release_to(pos_);
      waiting_ = false;
    }
    if (span->id == span_.id || span->id == wanted_) span_ = *span;
  }
  const auto order = hold ? std::nullopt : controls_.take_seek();
  if (order) {
    wanted_ = ring_.ask_seek(frame_at(order->position, ring_.rate()));
    waiting_ = true;
    answer_asked_ = false;
    asked_ = order->position;
  }
  // Until the voice moves on from where it landed, the position is the one asked.
  const bool landed = wanted_ != 0 && span_.id == wanted_ && pos_ == span_.start;
  controls_.position.store(waiting_ || landed ? asked_
                                             : Duration::from_frames(span_.frame + (pos_ - span_.start), ring_.rate()));
  if (order) controls_.seek_taken.store(order->id, std::memory_order_release);
  gain_ = reader_gain(controls_);
  if (!hold) paused_ = controls_.paused.load(std::memory_order_acquire);
  started_ = true;
}

size_t RingReader::read(float* out, size_t frames) {
  const size_t ch = buffer_.channels();
  bool redone = controls_.refresh_due;
  if (redone) {
    controls_.refresh_due = false;
    since_refresh_ = period_;
  }
  size_t done = 0;
  while (done < frames && !ended_) {
    if (since_refresh_ >= period_) {
      since_refresh_ %= period_;
      refresh(redone);
      redone = false;
      if (ended_) break;
    }
    size_t run = std::min(frames - done, (period_ - since_refresh_ + ch - 1) / ch);
    float* dst = out + done * ch;
    size_t left = 0;
    if (!paused_ && !waiting_) {
      const uint64_t to = std::min(ring_.readable_to(), span_.end);
      left = to > pos_ ? static_cast<size_t>(to - pos_) : 0;
      if (left == 0 && pos_ >= span_.end) {
        ended_ = true;
        break;
      }
    }
    if (left == 0) {
      // Paused, waiting for a seek's frames, or caught up with the feed: silence, standing still.
      std::fill(dst, dst + run * ch, 0.0f);
    } else {
      run = std::min({run, left, ring_.contiguous(pos_)});
      copy_with_gain(ring_.at(pos_), dst, run * ch, gain_);
      pos_ += run;
      ring_.release_to(pos_);
    }
    done += run;
    since_refresh_ += run * ch;
  }
  return done;
}

namespace {

std::unique_ptr<Source> reader_for(ClipBuffer buffer, VoiceControls& controls) {
  if (buffer.ring() != nullptr) return std::make_unique<RingReader>(std::move(buffer), controls);
  return std::make_unique<ClipReader>(std::move(buffer), controls);
}

}  // namespace

QueueItem::QueueItem(ClipBuffer buffer, VoiceControls& controls)
    : converter(reader_for(std::move(buffer), controls), controls.mixer_channels, controls.mixer_rate) {}

// ---- The voice in the mixer ----

VoiceSource::VoiceSource(std::shared_ptr<VoiceControls> controls)
    : controls_(std::move(controls)),
      history_(controls_->history_frames),
      paused_(controls_->paused.load(std::memory_order_acquire)) {
  // Allocated here, on the owner's thread: the render thread never allocates.
  played_.assign(history_ * controls_->mixer_channels, 0.0f);
  gains_.assign(history_, 0.0f);
  replay_.assign(history_ * controls_->mixer_channels, 0.0f);
}

VoiceSource::~VoiceSource() {
  // Freed on the owner's side (Mixer::collect, the mixer's destruction, or a refused add).
  free_items(head_);
}

bool VoiceSource::take_incoming() { return append_taken(controls_->incoming, head_, tail_); }

size_t VoiceSource::read(float* out, size_t frames) {
  size_t done = read_replay(out, frames);
  if (done < frames) done += read_queue(out + done * controls_->mixer_channels, frames - done);
  if (history_ > 0) {
    // Kept before the gain, which is applied here (the readers play at unity): see reader_gain.
    const float gain = controls_->gain.load(std::memory_order_relaxed);
    keep_played(out, done, gain);
    if (gain != 1.0f) {
      const size_t samples = done * controls_->mixer_channels;
      for (size_t i = 0; i < samples; ++i) out[i] *= gain;
    }
  }
  return done;
}

size_t VoiceSource::read_replay(float* out, size_t frames) {
  if (replay_pos_ == replay_len_) return 0;
  const VoiceControls& c = *controls_;
  // A stop ends it, and a seek since it was kept makes it the wrong audio.
  if (c.stopped.load(std::memory_order_acquire) || c.seek_taken.load(std::memory_order_acquire) != replay_seek_ ||
      c.take_seek()) {
    replay_pos_ = replay_len_ = 0;
    return 0;
  }
  // The pause as the output last carried it out: a resume plays this from the read position.
  if (paused_) return 0;
  const size_t ch = c.mixer_channels;
  const size_t n = std::min(frames, replay_len_ - replay_pos_);
  std::memcpy(out, replay_.data() + replay_pos_ * ch, n * ch * sizeof(float));
  replay_pos_ += n;
  if (replay_pos_ == replay_len_) {
    replay_pos_ = replay_len_ = 0;
    // The reader stood paused meanwhile: it takes the resume before its first sample.
    controls_->refresh_due = true;
  }
  return n;
}

size_t VoiceSource::read_queue(float* out, size_t frames) {
  const size_t ch = controls_->mixer_channels;
  take_incoming();
  size_t done = 0;
  while (done < frames) {
    if (head_ == nullptr) {
      if (!controls_->stopped.load(std::memory_order_acquire)) {
        // Nothing queued yet (or any more): stay in the mix, silent, until stopped.
        std::fill(out + done * ch, out + frames * ch, 0.0f);
        return frames;
      }
      // A buffer appended just before the stop may have arrived after the first look.
      if (take_incoming()) continue;
      return done;
    }
    const size_t want = frames - done;
    const size_t got = head_->converter.read(out + done * ch, want);
    done += got;
    if (got < want) {
      // The buffer played out or was ended by a stop.
      QueueItem* item = head_;
      head_ = item->next;
      if (head_ == nullptr) tail_ = nullptr;
      push_node(controls_->spent, item);
      controls_->sound_count.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  return frames;
}

void VoiceSource::play_at(uint64_t at) {
  if (history_ == 0) return;
  if (placed_ && at > at_) {
    // Frames the voice was not read for (the output wrote others over silence): it played nothing there.
    const size_t ch = controls_->mixer_channels;
    const uint64_t skipped = std::min<uint64_t>(at - at_, history_);
    for (uint64_t n = at_; n < at_ + skipped; ++n) {
      std::fill_n(played_.data() + (n % history_) * ch, ch, 0.0f);
      gains_[n % history_] = 0.0f;
    }
  }
  at_ = at;
  placed_ = true;
}

void VoiceSource::keep_played(const float* out, size_t frames, float gain) {
  const size_t ch = controls_->mixer_channels;
  if (frames > history_) {
    out += (frames - history_) * ch;
    at_ += frames - history_;
    frames = history_;
  }
  const size_t slot = static_cast<size_t>(at_ % history_);
  const size_t first = std::min(frames, history_ - slot);
  std::memcpy(played_.data() + slot * ch, out, first * ch * sizeof(float));
  std::memcpy(played_.data(), out + first * ch, (frames - first) * ch * sizeof(float));
  std::fill_n(gains_.data() + slot, first, gain);
  std::fill_n(gains_.data(), frames - first, gain);
  at_ += frames;
}

bool VoiceSource::take_redo() { return history_ > 0 && controls_->redo.exchange(false, std::memory_order_acq_rel); }

void VoiceSource::unplay(float* block, size_t frames, uint64_t at) {
  if (history_ == 0) return;
  const VoiceControls& c = *controls_;
  const size_t ch = c.mixer_channels;
  // The frames of the span this voice played and still keeps: [from, to).
  const uint64_t to = std::min(at + frames, at_);
  const uint64_t from = std::max(at, at_ > history_ ? at_ - history_ : uint64_t{0});
  const size_t kept = to > from ? static_cast<size_t>(to - from) : 0;
  const bool paused = c.paused.load(std::memory_order_acquire);
  const bool stopped = c.stopped.load(std::memory_order_acquire);
  // The voice goes on as it was, only its volume changed (or a pause was undone before it was
  // heard): the same audio is taken out exactly and plays again from the read position, at the
  // gain it has now. Otherwise the sound changes course (a pause, a stop, a seek; a seek's landing
  // after silence) and what was queued is faded out over 5 ms from `at`: a voice cut off mid-wave
  // clicks.
  const bool goes_on = !paused && !paused_ && !stopped && !c.take_seek() && has_sound(from, kept);
  const size_t fade = goes_on ? 0 : std::max<size_t>(1, c.mixer_rate / 200);
  for (size_t i = 0; i < kept; ++i) {
    const uint64_t n = from + i;
    const size_t k = static_cast<size_t>(n - at);
    const float share = k < fade ? static_cast<float>(k) / static_cast<float>(fade) : 1.0f;
    const float* src = played_.data() + (n % history_) * ch;
    const float gain = gains_[n % history_] * share;
    float* dst = block + k * ch;
    for (size_t j = 0; j < ch; ++j) dst[j] -= src[j] * gain;
  }
  // Paused: what was taken out plays first on resuming. Going on, it plays again at once.
  if ((paused && !paused_ && !stopped) || goes_on) keep_for_replay(from, kept);
  paused_ = paused;
  at_ = at;
  placed_ = true;
  controls_->refresh_due = true;
}

bool VoiceSource::has_sound(uint64_t from, size_t kept) const {
  const size_t ch = controls_->mixer_channels;
  for (size_t i = 0; i < kept; ++i) {
    const float* frame = played_.data() + ((from + i) % history_) * ch;
    if (std::any_of(frame, frame + ch, [](float v) { return v != 0.0f; })) return true;
  }
  return false;
}

void VoiceSource::keep_for_replay(uint64_t from, size_t kept) {
  const size_t ch = controls_->mixer_channels;
  // Before whatever was kept earlier and not played yet (as much of that as there is room for).
  const size_t rest = std::min(replay_len_ - replay_pos_, history_ - kept);
  std::memmove(replay_.data() + kept * ch, replay_.data() + replay_pos_ * ch, rest * ch * sizeof(float));
  for (size_t i = 0; i < kept; ++i) {
    std::memcpy(replay_.data() + i * ch, played_.data() + ((from + i) % history_) * ch, ch * sizeof(float));
  }
  replay_pos_ = 0;
  replay_len_ = kept + rest;
  replay_seek_ = controls_->seek_taken.load(std::memory_order_acquire);
}

// ---- The engine's handle ----

Voice Voice::attach(Mixer& mixer) {
  return attach(mixer, [](Voice&) {});
}

Voice Voice::attach(Mixer& mixer, const std::function<void(Voice&)>& setup) {
  auto controls = std::make_shared<VoiceControls>(mixer.channels(), mixer.rate());
  controls->wake = mixer.wake_hook();
  controls->history_frames = mixer.history_frames();
  Voice voice(controls);
  setup(voice);
  // Nothing played yet: what the setup asked for is where the voice starts, nothing to redo.
  controls->redo.store(false, std::memory_order_relaxed);
  // A source handed back (the output has gone) is released here; the voice then never plays.
  std::unique_ptr<Source> refused = mixer.add(std::make_unique<VoiceSource>(controls));
  refused.reset();
  return voice;
}

Voice::Voice(std::shared_ptr<VoiceControls> controls) : controls_(std::move(controls)) {}

Voice::Voice(Voice&&) noexcept = default;

namespace {

void stop_now(VoiceControls& c) {
  if (c.stopped.exchange(true, std::memory_order_acq_rel)) return;
  // A voice that has played out has rendered all it had: what of it is still queued is its end,
  // and it is let go of when the engine sees it finished. That end is not taken back.
  if (c.sound_count.load(std::memory_order_acquire) == 0) return;
  ask_for_redo(c);
}

}  // namespace

Voice& Voice::operator=(Voice&& other) noexcept {
  if (this != &other) {
    if (controls_) stop_now(*controls_);
    controls_ = std::move(other.controls_);
  }
  return *this;
}

Voice::~Voice() {
  if (controls_) stop_now(*controls_);
}

void Voice::set_gain(float gain) {
  VoiceControls& c = *controls_;
  // Heard from the server's read position, as a pause is; a voice that has played out has nothing
  // left to change.
  if (c.gain.exchange(gain, std::memory_order_relaxed) != gain && !is_finished()) ask_for_redo(c);
}

void Voice::append(ClipBuffer buffer) {
  VoiceControls& c = *controls_;
  c.free_spent();
  // A stopped voice plays nothing more; counting the buffer would keep it from ever finishing.
  if (c.stopped.load(std::memory_order_acquire)) return;
  // Conversion state is built here, on the caller's thread, so the render thread never allocates.
  auto* item = new QueueItem(std::move(buffer), c);
  c.sound_count.fetch_add(1, std::memory_order_acq_rel);
  push_node(c.incoming, item);
  c.wake->notify();
}

void Voice::set_paused(bool paused) {
  if (controls_->paused.exchange(paused, std::memory_order_acq_rel) != paused) ask_for_redo(*controls_);
}

bool Voice::is_paused() const { return controls_->paused.load(std::memory_order_acquire); }

void Voice::stop() { stop_now(*controls_); }

std::expected<void, std::string> Voice::seek(Duration position, std::chrono::milliseconds) {
  VoiceControls& c = *controls_;
  // A voice that has played out waits for the sweep: the order would never be taken.
  if (is_finished()) return {};
  // The render side takes the order at its next control refresh; nobody waits for it.
  c.seek_order.store(VoiceControls::SeekOrder{++c.seek_placed, position});
  ask_for_redo(c);
  return {};
}

Duration Voice::position() const {
  const VoiceControls& c = *controls_;
  // An order not carried out yet: the position it asks is the one the voice is about to have.
  const VoiceControls::SeekOrder order = c.seek_order.load();
  if (order.id != c.seek_taken.load(std::memory_order_acquire)) return order.position;
  return c.position.load();
}

bool Voice::is_finished() const { return controls_->sound_count.load(std::memory_order_acquire) == 0; }

}  // namespace tamberlync::audio
