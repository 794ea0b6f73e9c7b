#include "plugins/process.h"

#include <gtest/gtest.h>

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
  const std::string command = quote(HELPER_V1) + " relaunch " + quote(log) + " 'two words' '' last";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const std::string text = read_file(log);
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

TEST(Process, OwnArgumentsAndExecutable) {
  const auto arguments = own_arguments();
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  ASSERT_FALSE(arguments->empty());
  EXPECT_EQ(fs::path((*arguments)[0]).filename(), "process_tests");
  const auto self = executable_path();
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_EQ(self->filename(), "process_tests");
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
}  // namespace shell::plugins
