#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "audio/mic.h"
#include "audio/mic_ring.h"

namespace tamberlync::audio {
namespace {

std::vector<float> drain(MicReader& reader) {
  std::vector<float> out;
  while (auto x = reader.pop()) out.push_back(*x);
  return out;
}

TEST(MicRing, CapacityZeroIsAlwaysFullAndEmpty) {
  auto [writer, reader] = make_mic_ring(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(writer.push(1.0f));
    EXPECT_EQ(reader.pop(), std::nullopt);
  }
  EXPECT_EQ(MicRingBlock(0).slots, nullptr);
}

TEST(MicRing, CapacityOneHoldsOneSample) {
  auto [writer, reader] = make_mic_ring(1);
  EXPECT_TRUE(writer.push(1.0f));
  EXPECT_FALSE(writer.push(2.0f));
  EXPECT_EQ(reader.pop(), 1.0f);
  EXPECT_EQ(reader.pop(), std::nullopt);
  EXPECT_TRUE(writer.push(3.0f));
  EXPECT_EQ(reader.pop(), 3.0f);
}

TEST(MicRing, OverflowKeepsTheOldest) {
  for (size_t capacity : {2u, 7u, 9600u}) {
    auto [writer, reader] = make_mic_ring(capacity);
    std::vector<float> expected;
    for (size_t i = 0; i < capacity + 5; ++i) {
      bool stored = writer.push(static_cast<float>(i));
      EXPECT_EQ(stored, i < capacity) << "capacity " << capacity << " push " << i;
      if (stored) expected.push_back(static_cast<float>(i));
    }
    EXPECT_EQ(drain(reader), expected) << "capacity " << capacity;
  }
}

TEST(MicRing, WrapsAroundOverManyCycles) {
  // Fill levels that vary cycle by cycle carry both indices across the doubled range many times.
  for (size_t capacity : {1u, 3u, 8u}) {
    auto [writer, reader] = make_mic_ring(capacity);
    float next_in = 0.0f;
    float next_out = 0.0f;
    for (size_t cycle = 0; cycle < 1000; ++cycle) {
      size_t burst = 1 + cycle % capacity;
      for (size_t i = 0; i < burst; ++i) ASSERT_TRUE(writer.push(next_in++));
      size_t take = cycle % 2 == 0 ? burst : burst - burst / 2;
      for (size_t i = 0; i < take; ++i) ASSERT_EQ(reader.pop(), next_out++) << "capacity " << capacity;
      if (cycle % 2 == 1) {
        // Leave nothing behind every other cycle.
        while (auto x = reader.pop()) ASSERT_EQ(*x, next_out++);
      }
    }
    EXPECT_EQ(next_in, next_out + static_cast<float>(drain(reader).size()));
  }
}

TEST(MicRing, BlocksWrapAndKeepTheOldest) {
  // Blocks of every size up to past the capacity, written and read at every offset, so that copies
  // split at the end of the slots from both sides and an over-full block drops only its newest part.
  constexpr size_t kCapacity = 5;
  auto [writer, reader] = make_mic_ring(kCapacity);
  float next_in = 0.0f;
  float next_out = 0.0f;
  size_t held = 0;
  for (size_t cycle = 0; cycle < 200; ++cycle) {
    size_t write_size = cycle % (kCapacity + 3);
    std::vector<float> block(write_size);
    for (float& x : block) x = next_in++;
    size_t stored = writer.write(block);
    ASSERT_EQ(stored, std::min(write_size, kCapacity - held)) << "cycle " << cycle;
    next_in -= static_cast<float>(write_size - stored);  // the dropped ones are never read
    held += stored;

    size_t read_size = (cycle * 3) % (kCapacity + 2);
    std::vector<float> out(read_size, -1.0f);
    size_t got = reader.read(out);
    ASSERT_EQ(got, std::min(read_size, held)) << "cycle " << cycle;
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++) << "cycle " << cycle;
    for (size_t i = got; i < read_size; ++i) ASSERT_EQ(out[i], -1.0f) << "cycle " << cycle;
    held -= got;
  }
}

TEST(MicRing, TwoThreadsKeepOrderWithoutLoss) {
  // The producer waits while the ring is full, so every sample must arrive, in order.
  constexpr uint32_t kCount = 1'000'000;
  auto [writer, reader] = make_mic_ring(64);
  std::thread producer([&writer] {
    for (uint32_t i = 0; i < kCount; ++i) {
      while (!writer.push(static_cast<float>(i))) std::this_thread::yield();
    }
  });
  uint32_t received = 0;
  bool in_order = true;
  while (received < kCount) {
    if (auto x = reader.pop()) {
      in_order = in_order && *x == static_cast<float>(received);
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(reader.pop(), std::nullopt);
}

// At 100 Hz mono the cushion (kMicCushionMs = 40) is 4 samples, and what it takes to play again
// after running dry (kMicResumeMs = 10) one sample.
TEST(Mic, PlaysOnceACushionIsThereAndAfterRunningDryAsSoonAsAReadsWorthIs) {
  static_assert(kMicCushionMs == 40 && kMicResumeMs == 10);
  auto [writer, reader] = make_mic_ring(16);
  // What was captured before the first read waits no voice behind it: it is dropped there.
  mic_input_callback(writer, std::vector<float>{0.1f, 0.2f});
  Mic mic(nullptr, std::move(reader), 100, 1);
  EXPECT_EQ(mic.channels(), 1);
  EXPECT_EQ(mic.rate(), 100u);
  struct Step {
    std::vector<float> captured;  // pushed before the read
    size_t frames;
    std::vector<float> heard;
  };
  const std::vector<Step> steps{
      {{}, 2, {0.0f, 0.0f}},                         // the earlier samples are gone
      {{1, 2, 3}, 2, {0.0f, 0.0f}},                  // less than the cushion: silence, nothing taken
      {{4}, 2, {1, 2}},                              // the cushion is there: it plays
      {{}, 2, {3, 4}},
      {{}, 2, {0.0f, 0.0f}},                         // dry
      {{5, 6, 7}, 1, {5}},                           // late blocks: they play at once, all of them
      {{8}, 4, {6, 7, 8, 0.0f}},                     // runs dry within a read: the rest is silence
      {{9}, 2, {0.0f, 0.0f}},                        // less than a read: silence, nothing taken
      {{10}, 2, {9, 10}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (!step.captured.empty()) mic_input_callback(writer, step.captured);
    std::vector<float> out(step.frames, -1.0f);
    EXPECT_EQ(mic.read(out.data(), step.frames), step.frames) << "step " << i;  // never ends
    EXPECT_EQ(out, step.heard) << "step " << i;
  }
}

TEST(Mic, ClosesTheCaptureStreamBeforeTheReadingEnd) {
  // The stream stands in for the capture thread, which owns the writing end. While it closes, the
  // reading end must still hold the ring.
  struct CaptureStream : Stream {
    std::shared_ptr<MicRingBlock> block;
    bool* closed;
    std::weak_ptr<MicRingBlock>* watch;
    ~CaptureStream() override {
      EXPECT_EQ(watch->use_count(), 2);
      *closed = true;
    }
    std::expected<void, DeviceError> start() override { return {}; }
  };
  auto block = std::make_shared<MicRingBlock>(8);
  std::weak_ptr<MicRingBlock> watch = block;
  bool closed = false;
  auto stream = std::make_unique<CaptureStream>();
  stream->closed = &closed;
  stream->watch = &watch;
  MicReader reader(block);
  stream->block = std::move(block);
  {
    Mic mic(std::move(stream), std::move(reader), 16000, 1);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(watch.expired());
}

TEST(Mic, ErrorCallbackWritesOneLine) {
  struct Case {
    DeviceError error;
    std::string line;
  };
  std::vector<Case> cases = {
      {DeviceError{DeviceErrorKind::DeviceNotAvailable, std::nullopt},
       "mic error: The requested audio device is not available. It may have been disconnected.\n"},
      {DeviceError{DeviceErrorKind::BackendSpecific, std::string("Connection terminated")},
       "mic error: Connection terminated\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    mic_error_callback(c.error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace tamberlync::audio
