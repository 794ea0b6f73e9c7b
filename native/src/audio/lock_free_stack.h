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

}  // namespace tamberlync::audio
