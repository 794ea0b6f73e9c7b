// The render and capture threads ask for real-time scheduling, as the sound servers' own clients
// do, so that a machine busy on every core does not make them late. Where it is allowed (here the
// kernel allows it: the tests run with the privilege, or RealtimeKit grants it) they run under
// SCHED_RR, guarded by RLIMIT_RTTIME. Where it is refused, the log says so once and the sound
// plays on all the same.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/realtime.h"
#include "support/bench.h"
#include "support/listen.h"
#include "support/temp_dir.h"

namespace tamberlync::audio {
namespace {

using test::kCableInput;
using namespace std::chrono_literals;

constexpr const char* kRefusal =
    "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
    "glitches under load.";

struct Task {
  pid_t tid;
  std::string name;
};

// The threads of this process with their names.
std::vector<Task> tasks() {
  std::vector<Task> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({static_cast<pid_t>(std::atoi(entry->d_name)), name});
  }
  closedir(dir);
  return out;
}

// The scheduling policy of every thread called `name`, without SCHED_RESET_ON_FORK.
std::vector<int> policies(const std::string& name) {
  std::vector<int> out;
  for (const Task& t : tasks()) {
    if (t.name == name) out.push_back(sched_getscheduler(t.tid) & ~SCHED_RESET_ON_FORK);
  }
  return out;
}

// Waits until there are `count` threads called `name`, all of them under `policy`.
bool threads_under(const std::string& name, size_t count, int policy) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto got = policies(name);
    if (got.size() == count && std::all_of(got.begin(), got.end(), [&](int p) { return p == policy; })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether this process may make a thread real-time at all (the kernel's or RealtimeKit's leave).
bool realtime_allowed() {
  Realtime got = Realtime::Refused;
  std::thread probe([&] { got = make_thread_realtime(); });
  probe.join();
  return got == Realtime::Granted;
}

// Playing clips with the microphone passing into the cable: the headphones' clips stream, the
// cable's clips and microphone streams ("audio out"), and the microphone's capture ("audio in").
TEST(RealtimeThreads, RenderAndCaptureThreadsRunRealtimeWithATimeGuard) {
  if (!realtime_allowed()) GTEST_SKIP() << "neither the kernel nor RealtimeKit allows real-time threads here";
  test::EngineRunner engine;
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));
  EXPECT_TRUE(threads_under("audio out", 3, SCHED_RR)) << "render threads: " << policies("audio out").size();
  EXPECT_TRUE(threads_under("audio in", 1, SCHED_RR));
  // What a runaway real-time thread may take before the kernel stops it.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_NE(limit.rlim_max, RLIM_INFINITY);
  EXPECT_LE(limit.rlim_max, 200'000u);
  // A thread the audio threads start does not inherit the policy.
  for (const Task& t : tasks()) {
    if (t.name == "audio out") {
      EXPECT_NE(sched_getscheduler(t.tid) & SCHED_RESET_ON_FORK, 0) << t.tid;
    }
  }
}

// Run by the test below in a process of its own: without the privilege to raise priorities, with
// an RLIMIT_RTPRIO of 0 and no system bus to reach RealtimeKit, every audio thread is refused.
TEST(RealtimeRefusedChild, PlaysOn) {
  if (!std::getenv("TAMBERLYNC_REALTIME_CHILD")) GTEST_SKIP() << "run by RealtimeThreads.RefusalIsToldOnceAndSoundPlaysOn";
  // Capabilities hold per thread; every thread started from here on inherits the reduced set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
  caps[0].effective &= ~(1u << CAP_SYS_NICE);
  caps[0].permitted &= ~(1u << CAP_SYS_NICE);
  caps[0].inheritable &= ~(1u << CAP_SYS_NICE);
  ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
  rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);

  test::ToneFile clip(1000.0, 4.0, 48000, 2, 0.3);
  test::EngineRunner engine;
  ASSERT_TRUE(engine.set_devices("", kCableInput, ""));
  EXPECT_TRUE(threads_under("audio out", 3, SCHED_OTHER));
  EXPECT_TRUE(threads_under("audio in", 1, SCHED_OTHER));
  engine.send(Play{clip.path(), "file:clip", 1.0f, false});
  ASSERT_TRUE(engine.wait_for("sound-started", "file:clip"));
  double clip_level = 0.0, mic_level = 0.0;
  test::listen("cable_out", 0.6, [&](const test::Recording& rec) {
    auto x = rec.channel(0, rec.frames() / 3);
    clip_level = test::steady_tone(x, 1000.0, rec.rate);
    mic_level = test::steady_tone(x, 440.0, rec.rate);
    return clip_level >= 0.27 && mic_level >= 0.47;
  });
  EXPECT_NEAR(clip_level, 0.3, 0.03);
  EXPECT_NEAR(mic_level, 0.5, 0.03);
}

TEST(RealtimeThreads, RefusalIsToldOnceAndSoundPlaysOn) {
  test::TempDir dir{"tamberlync-realtime"};
  const std::string err = (dir.path() / "stderr").string();
  const std::string out = (dir.path() / "stdout").string();
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // No system bus: RealtimeKit cannot be asked, wherever it runs.
  const std::string command = std::string("TAMBERLYNC_REALTIME_CHILD=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=") +
                              dir.path().string() + "/no-bus '" + exe +
                              "' --gtest_filter=RealtimeRefusedChild.PlaysOn >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  std::ifstream out_file(out), err_file(err);
  const std::string child_out{std::istreambuf_iterator<char>(out_file), {}};
  const std::string child_err{std::istreambuf_iterator<char>(err_file), {}};
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_out << child_err;
  ASSERT_NE(child_out.find("[  PASSED  ] 1 test"), std::string::npos) << child_out;
  size_t told = 0;
  for (size_t at = child_err.find(kRefusal); at != std::string::npos; at = child_err.find(kRefusal, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << child_err;
}

}  // namespace
}  // namespace tamberlync::audio
