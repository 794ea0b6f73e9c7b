/*
 * Sums the sources of one output on its render thread. add() pushes nodes onto the incoming stack
 * from the owner's thread, and render_at() moves them whole onto the playing list. mix_from()
 * reads each source into the scratch buffer one pass at a time and adds it into the output. A
 * source that returns short is unlinked and pushed onto the retired stack, which collect() or the
 * destructor frees. render_new() and redo() reuse mix_from() for just the newly taken or
 * redo-marked nodes.
 */
#include "audio/mixer.h"

#include <algorithm>

#include "audio/lock_free_stack.h"
#include "fatal.h"

namespace tamberlync::audio {

Mixer::Mixer(uint16_t channels, uint32_t rate, size_t max_block_frames)
    : channels_(channels), rate_(rate), max_block_frames_(max_block_frames) {
  ensure(channels_ >= 1 && rate_ >= 1, "a mixer needs at least one channel and a rate");
  ensure(max_block_frames_ >= 1, "a mixer needs a block of at least one frame");
  // Scratch holds one pass of max_block_frames_ frames, so longer renders are split: 2500 frames
  // at 1024 go as passes of 1024, 1024 and 452.
  scratch_.resize(max_block_frames_ * channels_);
}

Mixer::~Mixer() {
  // The render thread has stopped by now (the output is closed before its mixer goes). A voice
  // that keeps the wake hook must not reach a stream that is gone.
  wake_->set(nullptr);
  free_list(incoming_.exchange(nullptr, std::memory_order_acquire));
  free_list(retired_.exchange(nullptr, std::memory_order_acquire));
  free_list(playing_);
}

void Mixer::free_list(Node* list) {
  while (list != nullptr) {
    Node* next = list->next;
    delete list;
    list = next;
  }
}

std::unique_ptr<Source> Mixer::add(std::unique_ptr<Source> source) {
  if (source == nullptr) return nullptr;
  ensure(source->channels() == channels_ && source->rate() == rate_,
         "a source added to a mixer must be in the mixer's format");
  // Once gone, the source is handed back instead of queued, since no render would ever take it.
  if (gone()) return source;
  push_node(incoming_, new Node{std::move(source), nullptr});
  wake_->notify();
  return nullptr;
}

void Mixer::collect() { free_list(retired_.exchange(nullptr, std::memory_order_acquire)); }

bool Mixer::render_at(float* out, size_t frames, uint64_t at) {
  std::fill(out, out + frames * channels_, 0.0f);
  // New sources play after the ones already playing, in the order they were added.
  if (!hold_new_) append_taken(incoming_, playing_, playing_tail_);
  mix_from(nullptr, out, frames, at);
  end_ = at + frames;
  return playing_ != nullptr;
}

bool Mixer::render_new(float* out, size_t frames, uint64_t at) {
  Node* const last_old = playing_tail_;
  append_taken(incoming_, playing_, playing_tail_);
  // An unchanged tail means nothing was taken; otherwise only the nodes after last_old (all of
  // them when it was null) are mixed.
  if (playing_tail_ == last_old) return false;
  return mix_from(last_old, out, frames, at);
}

bool Mixer::redo(float* block, size_t frames, uint64_t at) {
  bool any = false;
  for (Node* node = playing_; node != nullptr; node = node->next) {
    // The flag is kept on the node so the later mix_from pass renders only these sources, after
    // unplay has taken their earlier share out of block.
    node->redo = node->source->take_redo();
    if (!node->redo) continue;
    node->source->unplay(block, frames, at);
    any = true;
  }
  if (!any) return false;
  mix_from(nullptr, block, frames, at, true);
  for (Node* node = playing_; node != nullptr; node = node->next) node->redo = false;
  return true;
}

bool Mixer::mix_from(Node* after, float* out, size_t frames, uint64_t at, bool redo_only) {
  const size_t ch = channels_;
  bool heard = false;
  float* __restrict scratch = scratch_.data();
  for (size_t offset = 0; offset < frames; offset += max_block_frames_) {
    // Each pass starts again from the first node after `after`; nodes that ended in an earlier
    // pass are already unlinked and are not read again.
    Node* node = after != nullptr ? after->next : playing_;
    if (node == nullptr) break;
    const size_t pass = std::min(max_block_frames_, frames - offset);
    float* __restrict dst = out + offset * ch;
    Node* prev = after;
    while (node != nullptr) {
      Node* next = node->next;
      if (redo_only && !node->redo) {
        prev = node;
        node = next;
        continue;
      }
      node->source->play_at(at + offset);
      const size_t got = node->source->read(scratch, pass);
      const size_t samples = got * ch;
      for (size_t i = 0; i < samples; ++i) {
        dst[i] += scratch[i];
        heard |= scratch[i] != 0.0f;
      }
      // A short read ends the source; the samples it did give were still added above.
      if (got < pass) {
        // Ended: unlink it and leave it for the owner's thread to free.
        if (prev != nullptr) {
          prev->next = next;
        } else {
          playing_ = next;
        }
        // Keeps the tail on the last node so append_taken appends after it; an emptied list leaves
        // both null.
        if (playing_tail_ == node) playing_tail_ = prev;
        push_node(retired_, node);
      } else {
        prev = node;
      }
      node = next;
    }
  }
  return heard;
}

}  // namespace tamberlync::audio
