#pragma once

#include <atomic>

namespace tamberlync::audio {

// Pushes a node onto an intrusive lock-free stack (a node has a `next` pointer). Any thread may
// push; the other side takes the whole stack at once with an exchange, so there is no ABA hazard.
template <typename Node>
void push_node(std::atomic<Node*>& stack, Node* node) {
  Node* head = stack.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!stack.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

// The taking side: empties the stack and appends its nodes, oldest first, to the list `head` ..
// `tail` (both null when empty). Answers whether anything was taken.
template <typename Node>
bool append_taken(std::atomic<Node*>& stack, Node*& head, Node*& tail) {
  Node* fresh = stack.exchange(nullptr, std::memory_order_acquire);
  if (fresh == nullptr) return false;
  // The stack holds the newest first.
  Node* ordered = nullptr;
  Node* last = fresh;
  while (fresh != nullptr) {
    Node* next = fresh->next;
    fresh->next = ordered;
    ordered = fresh;
    fresh = next;
  }
  if (tail != nullptr) {
    tail->next = ordered;
  } else {
    head = ordered;
  }
  tail = last;
  return true;
}

}  // namespace tamberlync::audio
