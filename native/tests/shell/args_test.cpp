#include <gtest/gtest.h>

#include <future>

#include "shell/app.h"
#include "shell/args.h"

namespace shell {
namespace {

using nlohmann::json;

struct Described {
  const char* json_text;
  const char* description;
};
void PrintTo(const Described& c, std::ostream* os) { *os << c.json_text; }
class DescribeValue : public ::testing::TestWithParam<Described> {};
TEST_P(DescribeValue, NamesTheReceivedValue) {
  EXPECT_EQ(describe_value(json::parse(GetParam().json_text)), GetParam().description);
}
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeValue,
    ::testing::Values(Described{R"("x")", R"(string "x")"}, Described{R"("")", R"(string "")"},
                      Described{R"("a\"b\\c\nd\te\u0001")", R"(string "a\"b\\c\nd\te\u{1}")"},
                      Described{R"("héllo")", R"(string "héllo")"}, Described{"-1", "integer -1"},
                      Described{"0", "integer 0"}, Described{"4294967296", "integer 4294967296"},
                      Described{"18446744073709551615", "integer 18446744073709551615"},
                      Described{"1.5", "floating point 1.5"}, Described{"1.0", "floating point 1.0"},
                      Described{"-0.25", "floating point -0.25"}, Described{"1e20", "floating point 100000000000000000000.0"},
                      Described{"0.1", "floating point 0.1"}, Described{"true", "boolean true"},
                      Described{"false", "boolean false"}, Described{"null", "null"}, Described{"{}", "map"},
                      Described{"[1]", "sequence"}));

struct ReadCase {
  const char* args;
  const char* kind;  // which reader
  const char* expect;  // the value as JSON, or the error text
  bool ok;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.kind << " " << c.args; }
class ReadArgs : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadArgs, ConvertsOrExplains) {
  const ReadCase& c = GetParam();
  json args = json::parse(c.args);
  Args reader("cmd", args);
  std::string kind = c.kind;
  std::expected<json, std::string> got;
  auto take = [&](auto result) {
    if (result) got = json(*result);
    else got = std::unexpected(result.error());
  };
  if (kind == "string") take(reader.string("v"));
  if (kind == "boolean") take(reader.boolean("v"));
  if (kind == "f32") take(reader.f32("v"));
  if (kind == "f64") take(reader.f64("v"));
  if (kind == "u32") take(reader.u32("v"));
  ASSERT_EQ(got.has_value(), c.ok) << (got ? got->dump() : got.error());
  if (c.ok) {
    EXPECT_EQ(*got, json::parse(c.expect));
  } else {
    EXPECT_EQ(got.error(), c.expect);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, ReadArgs,
    ::testing::Values(
        ReadCase{R"({"v":"a","w":1})", "string", R"("a")", true},
        ReadCase{R"({"w":1})", "string", "invalid args `v` for command `cmd`: command cmd missing required key v", false},
        ReadCase{R"([])", "string", "invalid args `v` for command `cmd`: command cmd missing required key v", false},
        ReadCase{R"(null)", "boolean", "invalid args `v` for command `cmd`: command cmd missing required key v", false},
        ReadCase{R"({"v":null})", "string", "invalid args `v` for command `cmd`: invalid type: null, expected a string", false},
        ReadCase{R"({"v":1})", "string", "invalid args `v` for command `cmd`: invalid type: integer 1, expected a string", false},
        ReadCase{R"({"v":true})", "boolean", "true", true},
        ReadCase{R"({"v":"true"})", "boolean", R"(invalid args `v` for command `cmd`: invalid type: string "true", expected a boolean)", false},
        ReadCase{R"({"v":1})", "f32", "1.0", true}, ReadCase{R"({"v":-2})", "f32", "-2.0", true},
        ReadCase{R"({"v":0.5})", "f32", "0.5", true},
        ReadCase{R"({"v":"1"})", "f32", R"(invalid args `v` for command `cmd`: invalid type: string "1", expected f32)", false},
        ReadCase{R"({"v":[1]})", "f64", "invalid args `v` for command `cmd`: invalid type: sequence, expected f64", false},
        ReadCase{R"({"v":-3.25})", "f64", "-3.25", true},
        ReadCase{R"({"v":0})", "u32", "0", true}, ReadCase{R"({"v":4294967295})", "u32", "4294967295", true},
        ReadCase{R"({"v":4294967296})", "u32", "invalid args `v` for command `cmd`: invalid value: integer 4294967296, expected u32", false},
        ReadCase{R"({"v":-1})", "u32", "invalid args `v` for command `cmd`: invalid value: integer -1, expected u32", false},
        ReadCase{R"({"v":1.5})", "u32", "invalid args `v` for command `cmd`: invalid type: floating point 1.5, expected u32", false},
        ReadCase{R"({"v":2.0})", "u32", "invalid args `v` for command `cmd`: invalid type: floating point 2.0, expected u32", false},
        ReadCase{R"({"v":{}})", "u32", "invalid args `v` for command `cmd`: invalid type: map, expected u32", false}));

TEST(Args, F32RoundsToTheNearestFloat) {
  json args = json::parse(R"({"v":0.1})");
  EXPECT_EQ(Args("cmd", args).f32("v").value(), 0.1f);
}

struct DirCase {
  const char* xdg;
  const char* home;
  const char* expect;
};
void PrintTo(const DirCase& c, std::ostream* os) {
  *os << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}
class DataDir : public ::testing::TestWithParam<DirCase> {};
TEST_P(DataDir, JoinsTheIdentifier) {
  auto dir = data_dir_for("com.example.app", GetParam().xdg, GetParam().home);
  if (GetParam().expect) {
    EXPECT_EQ(dir.value(), GetParam().expect);
  } else {
    EXPECT_EQ(dir.error(), "unknown path");
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DataDir,
                         ::testing::Values(DirCase{"/x/data", "/home/u", "/x/data/com.example.app"},
                                           DirCase{nullptr, "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{"", "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{"relative", "/home/u", "/home/u/.local/share/com.example.app"},
                                           DirCase{nullptr, nullptr, nullptr}, DirCase{"", "", nullptr}));

struct Once {
  int value = 0;
};

TEST(ManagedState, OneValuePerTypeAndTheTextForMissingState) {
  AppHandle app = headless_app({});
  auto missing = app.state<Once>("engine", "play");
  EXPECT_EQ(missing.error(),
            "state not managed for field `engine` on command `play`. You must call `.manage()` before using this command");
  EXPECT_TRUE(app.manage(Once{1}));
  EXPECT_FALSE(app.manage(Once{2}));
  AppHandle copy = app;
  EXPECT_EQ(copy.state<Once>("engine", "play").value()->value, 1);
}

TEST(TaskPool, TasksRunSideBySideOffTheCallingThread) {
  std::promise<void> second_done;
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> where;
  AppHandle app = headless_app({});  // ends first: its pool finishes both tasks before the promises go
  // The first task waits for the second: only two workers running at once can finish both.
  app.spawn([&] {
    where.set_value(std::this_thread::get_id());
    second_done.get_future().wait();
  });
  app.spawn([&] { second_done.set_value(); });
  EXPECT_TRUE(where.get_future().get() != caller);
}

TEST(TaskPool, ATaskMayDropTheLastHandle) {
  std::promise<void> done;
  {
    AppHandle app = headless_app({});
    app.spawn([app, &done]() mutable {
      done.set_value();
      app = headless_app({});  // the handle that owned the pool goes on the pool's own thread
    });
  }
  done.get_future().wait();
}

}  // namespace
}  // namespace shell
