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

bool VoiceControls::take_seek(Duration& position_out) {
  {
    std::lock_guard guard(seek_lock);
    if (!seek_pending) return false;
    seek_pending = false;
    position_out = seek_position;
    seek_outcome.store((seek_id << 2) | kAnswered, std::memory_order_release);
  }
  // One wake-up per seek; the waiter also re-checks on its own, so this never has to take its lock.
  answer_cv.notify_one();
  return true;
}

void VoiceControls::close_seek() {
  {
    std::lock_guard guard(seek_lock);
    if (!seek_pending) return;
    seek_pending = false;
    seek_outcome.store((seek_id << 2) | kClosed, std::memory_order_release);
  }
  answer_cv.notify_one();
}

// ---- One buffer on the render thread ----

ClipReader::ClipReader(ClipBuffer buffer, VoiceControls& controls)
    : buffer_(std::move(buffer)),
      controls_(controls),
      period_(refresh_period(buffer_.rate(), buffer_.channels())),
      since_refresh_(period_) {}  // due at once: the first refresh comes before the first sample

void ClipReader::refresh() {
  if (controls_.stopped.load(std::memory_order_acquire)) ended_ = true;
  // Completeness first: frames counted after it are all the clip has once it says complete.
  complete_ = buffer_.complete();
  available_ = buffer_.frames();
  // A clip cut short at its end (trailing padding found only once decoding ended) may stand before
  // the read position.
  taken_ = std::min(taken_, available_);
  land_pending_seek();
  controls_.position.store(seek_wait_ ? seek_wait_position_ : Duration::from_frames(taken_, buffer_.rate()));
  gain_ = controls_.gain.load(std::memory_order_relaxed);
  paused_ = controls_.paused.load(std::memory_order_acquire);
  Duration target;
  if (controls_.take_seek(target)) seek_to(target);
}

void ClipReader::seek_to(Duration position) {
  // frames = ns * rate / 1e9, in 128 bits so that no position overflows.
  using u128 = unsigned __int128;
  u128 ns = static_cast<u128>(position.secs) * 1'000'000'000u + position.nanos;
  u128 frames = ns * buffer_.rate() / 1'000'000'000u;
  seek_wait_ = frames > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(frames);
  seek_wait_position_ = position;
  land_pending_seek();
}

void ClipReader::land_pending_seek() {
  if (!seek_wait_) return;
  if (*seek_wait_ < available_) {
    taken_ = *seek_wait_;
  } else if (complete_) {
    taken_ = available_;  // past the end is the end
  } else {
    return;  // not decoded yet: wait for it, never land elsewhere
  }
  seek_wait_.reset();
}

size_t ClipReader::read(float* out, size_t frames) {
  const size_t ch = buffer_.channels();
  const float* samples = buffer_.samples().data();
  size_t done = 0;
  while (done < frames && !ended_) {
    if (since_refresh_ >= period_) {
      since_refresh_ %= period_;
      refresh();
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

QueueItem::QueueItem(ClipBuffer buffer, VoiceControls& controls)
    : converter(std::make_unique<ClipReader>(std::move(buffer), controls), controls.mixer_channels,
                controls.mixer_rate) {}

// ---- The voice in the mixer ----

VoiceSource::VoiceSource(std::shared_ptr<VoiceControls> controls) : controls_(std::move(controls)) {
  controls_->source_alive.store(true, std::memory_order_release);
}

VoiceSource::~VoiceSource() {
  // Freed on the owner's side (Mixer::collect, the mixer's destruction, or a refused add). Nothing
  // will answer a seek any more.
  controls_->source_alive.store(false, std::memory_order_release);
  controls_->close_seek();
  free_items(head_);
}

bool VoiceSource::take_incoming() { return append_taken(controls_->incoming, head_, tail_); }

size_t VoiceSource::read(float* out, size_t frames) {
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
      controls_->close_seek();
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

// ---- The engine's handle ----

Voice Voice::attach(Mixer& mixer) {
  auto controls = std::make_shared<VoiceControls>(mixer.channels(), mixer.rate());
  controls->wake = mixer.wake_hook();
  // A source handed back (the output has gone) is released here; the voice then never plays.
  std::unique_ptr<Source> refused = mixer.add(std::make_unique<VoiceSource>(controls));
  refused.reset();
  return Voice(std::move(controls));
}

Voice::Voice(std::shared_ptr<VoiceControls> controls) : controls_(std::move(controls)) {}

Voice::Voice(Voice&&) noexcept = default;

Voice& Voice::operator=(Voice&& other) noexcept {
  if (this != &other) {
    if (controls_) controls_->stopped.store(true, std::memory_order_release);
    controls_ = std::move(other.controls_);
  }
  return *this;
}

Voice::~Voice() {
  if (controls_) controls_->stopped.store(true, std::memory_order_release);
}

void Voice::set_gain(float gain) { controls_->gain.store(gain, std::memory_order_relaxed); }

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

void Voice::set_paused(bool paused) { controls_->paused.store(paused, std::memory_order_release); }

bool Voice::is_paused() const { return controls_->paused.load(std::memory_order_acquire); }

void Voice::stop() { controls_->stopped.store(true, std::memory_order_release); }

namespace {

// Places the order to seek to `position` and says its id. An order still pending is replaced: its
// channel closes without an answer.
uint64_t place_seek_order(VoiceControls& c, Duration position) {
  uint64_t id;
  bool replaced = false;
  {
    std::lock_guard guard(c.seek_lock);
    if (c.seek_pending) {
      c.seek_outcome.store((c.seek_id << 2) | VoiceControls::kClosed, std::memory_order_release);
      replaced = true;
    }
    id = ++c.seek_id;
    c.seek_pending = true;
    c.seek_position = position;
  }
  if (replaced) c.answer_cv.notify_all();
  return id;
}

// The outcome of order `id`: true once answered, false once closed or once nothing will answer it
// any more, nullopt while it is still open.
std::optional<bool> seek_answer(const VoiceControls& c, uint64_t id) {
  uint64_t outcome = c.seek_outcome.load(std::memory_order_acquire);
  if ((outcome >> 2) == id) return (outcome & 3) == VoiceControls::kAnswered;
  if (!c.source_alive.load(std::memory_order_acquire)) return false;  // nothing will answer
  return std::nullopt;
}

// The outcome of order `id` as soon as there is one, or nullopt once `deadline` has passed.
std::optional<bool> wait_for_seek_answer(VoiceControls& c, uint64_t id,
                                         std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(c.answer_mutex);
  for (;;) {
    if (auto answer = seek_answer(c, id)) return answer;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The render thread notifies without taking this mutex, so a wake-up can slip past between
    // the check and the wait; waking every 2 ms bounds what that can cost.
    c.answer_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)));
  }
}

// Takes back order `id` if the render side has not taken it yet; says whether it did.
bool withdraw_seek_order(VoiceControls& c, uint64_t id) {
  std::lock_guard guard(c.seek_lock);
  if (!c.seek_pending || c.seek_id != id) return false;
  c.seek_pending = false;
  return true;
}

}  // namespace

std::expected<void, std::string> Voice::seek(Duration position, std::chrono::milliseconds max_wait) {
  VoiceControls& c = *controls_;
  const uint64_t id = place_seek_order(c, position);

  // A voice that has played out waits for the sweep; its order goes with it.
  if (is_finished()) return {};

  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  std::optional<bool> answered = wait_for_seek_answer(c, id, deadline);
  if (!answered) {
    if (withdraw_seek_order(c, id)) return std::unexpected(std::string("the output did not answer the seek in time"));
    // Taken at the last moment: the answer was published together with the hand-over.
    answered = seek_answer(c, id).value_or(false);
  }
  if (*answered) set_position(position);
  return {};
}

void Voice::set_position(Duration position) { controls_->position.store(position); }

Duration Voice::position() const { return controls_->position.load(); }

bool Voice::is_finished() const { return controls_->sound_count.load(std::memory_order_acquire) == 0; }

}  // namespace tamberlync::audio
