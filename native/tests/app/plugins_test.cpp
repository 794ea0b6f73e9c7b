#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"

namespace tamberlync::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each plugin's page script is the file of its name in src/plugins, as it is on disk (the page tests
// run those files), and no file there is left without its plugin.
TEST(ShellPlugins, InjectTheScriptsOfThePagesFolder) {
  const fs::path folder = fs::path(PROJECT_DIR) / "src" / "plugins";
  const std::vector<shell::Plugin> plugins = shell_plugins();
  std::vector<std::string> names;
  for (const shell::Plugin& plugin : plugins) {
    SCOPED_TRACE(plugin.name);
    names.push_back(plugin.name);
    const fs::path file = folder / (plugin.name + ".js");
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(plugin.page_script, read_text(file));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"global-shortcut", "dialog", "opener", "updater", "process",
                                             "drag-region"}));
  std::set<std::string> files;
  for (const auto& item : fs::directory_iterator(folder)) files.insert(item.path().filename().string());
  std::set<std::string> expected;
  for (const std::string& name : names) expected.insert(name + ".js");
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace tamberlync::app
