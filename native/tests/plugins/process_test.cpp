/*
 * Checks the process helpers: relaunching the program in place, reaping children left over from an
 * earlier image, and reading the program's own arguments and executable. The relaunch test runs
 * the helper program `HELPER_V1` through the shell and reads the log it writes. The reaping test
 * creates a zombie child and a running child, calls `adopt_earlier_children`, then drives GLib's
 * default main context until both have disappeared.
 */
#include "plugins/process.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace plugins_testing;

TEST(Relaunch, StartsTheProgramAgainWithTheSameArguments) {
  TempDir dir;
  const fs::path log = dir.path() / "log";
  // Quoting keeps "two words" and the empty argument as separate arguments through the shell.
  const std::string command = quote(HELPER_V1) + " relaunch " + quote(log) + " 'two words' '' last";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const std::string text = read_file(log);
  // The helper joins its arguments with '|', so the empty argument appears as "||".
  const std::string args = std::string("|") + HELPER_V1 + "|relaunch|" + log.string() + "|two words||last\n";
  const auto first_end = text.find('\n') + 1;
  const std::string first = text.substr(0, first_end);
  const auto second_end = text.find('\n', first_end) + 1;
  const std::string second = text.substr(first_end, second_end - first_end);
  EXPECT_TRUE(first.starts_with("0.1.0 started pid=")) << text;
  EXPECT_TRUE(first.ends_with(args)) << text;
  // The same process, started anew: same pid, same arguments.
  EXPECT_EQ(second, first) << text;
  // The descriptor opened by the first run did not pass into the second.
  EXPECT_EQ(text.substr(second_end), "on /dev/null:\n");
}

// Signal 0 only tests whether the pid exists. A zombie still exists, so this is true only after it
// has been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The state letter follows the last ')' and a space. The command name may itself contain ')' or
// spaces, hence rfind. For "42 (a) Z 1" it is `substr(7, 1)`, which is "Z".
bool zombie(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "Z";
}

// What an earlier image leaves: a child that has ended (a zombie) and one still running. Both are
// reaped, the second when it ends.
TEST(Process, ChildrenFoundAtStartAreReapedWhenTheyEnd) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  // The second child blocks reading the pipe until the parent closes the write end. The child
  // closes its own copy of the write end, so that read then ends at end-of-file.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = ::fork();
  if (running == 0) {
    char byte;
    ::close(hold[1]);
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!zombie(ended) && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  ASSERT_TRUE(zombie(ended));

  adopt_earlier_children();
  ::close(hold[1]);  // the running child ends now
  // Iterates GLib's default context without blocking; the test relies on pending dispatches there
  // to reap the children. A single 10-second deadline covers both waits.
  while (!(gone(ended) && gone(running)) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    ::usleep(10000);
  }
  EXPECT_TRUE(gone(ended));
  EXPECT_TRUE(gone(running));
}

TEST(Process, OwnArgumentsAndExecutable) {
  const auto arguments = own_arguments();
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  ASSERT_FALSE(arguments->empty());
  // Both the argument list and the executable path name the test binary itself.
  EXPECT_EQ(fs::path((*arguments)[0]).filename(), "process_tests");
  const auto self = executable_path();
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_EQ(self->filename(), "process_tests");
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
}  // namespace shell::plugins
