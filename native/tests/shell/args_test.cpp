/*
 * Tests how received JSON values are described and how `Args` reads typed command arguments.
 * `describe_value` names a value's kind and, for scalars, its text. That description is what the
 * readers put into "invalid type" and "invalid value" errors. Every reader error starts with
 * "invalid args `<key>` for command `<cmd>`: ". After that prefix comes a missing-key message, a
 * wrong-kind message ("invalid type"), or an out-of-range message ("invalid value").
 */
#include <gtest/gtest.h>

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
  // Every reader's success is turned into JSON, so one comparison covers all the result types.
  auto take = [&](auto result) {
    if (result) got = json(*result);
    else got = std::unexpected(result.error());
  };
  if (kind == "string") take(reader.string("v"));
  if (kind == "path") take(reader.path("v"));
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
// A null or array argument object reports the key as missing, like an object without it. Integers
// given for f32 are widened, so the largest 64-bit integer becomes 1.8446744073709552e19. For u32,
// whole numbers outside 0 to 4294967295 are "invalid value" errors, while any floating-point
// number, even 2.0, is an "invalid type" error. A path may not contain a NUL byte.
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
        // Whatever rounds to the largest float is taken; from 2^128 - 2^103 on it would be infinity.
        ReadCase{R"({"v":3.4028235e38})", "f32", "3.4028234663852886e38", true},
        ReadCase{R"({"v":-3.4028235e38})", "f32", "-3.4028234663852886e38", true},
        ReadCase{R"({"v":3.4028236e38})", "f32", "invalid args `v` for command `cmd`: invalid value: floating point 340282359999999991113723490719674400768.0, expected f32", false},
        ReadCase{R"({"v":340282366920938463463374607431768211456.0})", "f32", "invalid args `v` for command `cmd`: invalid value: floating point 340282366920938463463374607431768211456.0, expected f32", false},
        ReadCase{R"({"v":18446744073709551615})", "f32", "1.8446744073709552e19", true},
        ReadCase{R"({"v":"a\u0000b"})", "path", R"(invalid args `v` for command `cmd`: invalid value: string "a\0b", expected a path without NUL bytes)", false},
        ReadCase{R"({"v":"/a b/ü.wav"})", "path", R"("/a b/ü.wav")", true},
        ReadCase{R"({"v":3})", "path", "invalid args `v` for command `cmd`: invalid type: integer 3, expected a string", false},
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
  // Compares equal to `0.1f`, the float nearest to 0.1.
  EXPECT_EQ(Args("cmd", args).f32("v").value(), 0.1f);
}

}  // namespace
}  // namespace shell
