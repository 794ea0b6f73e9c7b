#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/channel.h"

namespace tamberlync::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A poke from another thread (a press that has loaded) ends the receiver's wait as its deadline
// would, long before that deadline, and only once; a message sent meanwhile still comes first.
TEST(Channel, APokeEndsTheWaitOnceAndMessagesComeFirst) {
  auto [sender, receiver] = Channel<int>::make();
  auto poke = receiver.poker();
  const auto deadline = Clock::now() + 60s;
  std::thread poker([&] {
    std::this_thread::sleep_for(20ms);  // the receiver is waiting by then, or not: either way it sees it
    poke();
  });
  auto got = receiver.receive_until(deadline);
  poker.join();
  EXPECT_EQ(got.status, Channel<int>::Status::Timeout);
  EXPECT_LT(Clock::now(), deadline);

  // Taken once: the next wait runs to its deadline.
  const auto short_deadline = Clock::now() + 30ms;
  got = receiver.receive_until(short_deadline);
  EXPECT_EQ(got.status, Channel<int>::Status::Timeout);
  EXPECT_GE(Clock::now(), short_deadline);

  poke();
  sender.send(7);
  got = receiver.receive_until(Clock::now() + 60s);
  ASSERT_EQ(got.status, Channel<int>::Status::Message);
  EXPECT_EQ(*got.message, 7);
  // The poke is still there for the wait after the message.
  const auto long_deadline = Clock::now() + 60s;
  EXPECT_EQ(receiver.receive_until(long_deadline).status, Channel<int>::Status::Timeout);
  EXPECT_LT(Clock::now(), long_deadline);
}

// The poker outlives the channel harmlessly.
TEST(Channel, APokeAfterTheReceiverIsGoneDoesNothing) {
  std::function<void()> poke;
  {
    auto [sender, receiver] = Channel<int>::make();
    poke = receiver.poker();
  }
  poke();
}

}  // namespace
}  // namespace tamberlync::audio
