#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "perfect_hash.h"
#include "test_support.h"
#include "uncompressed_stream.h"

namespace {

namespace fs = std::filesystem;
using config_test::run_command;
using config_test::TempDir;
using tamberlync::tools::build_perfect_hash;
using Bytes = std::vector<std::uint8_t>;

TEST(PerfectHash, EveryKeyOwnsOneIndexAndALookupFindsIt) {
  for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 9u, 31u, 100u, 257u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/dir" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".js");
    const auto hash = build_perfect_hash(keys);
    ASSERT_TRUE(hash.has_value());
    ASSERT_EQ(hash->order.size(), n);
    EXPECT_EQ(hash->displacements.size(), (n + 4) / 5);
    std::set<std::size_t> owners(hash->order.begin(), hash->order.end());
    EXPECT_EQ(owners.size(), n);  // a permutation: every key placed once
    // The run-time lookup, done by hand: hash once, one displacement pair, one index.
    for (std::size_t k = 0; k < n; ++k) {
      const auto h = tamberlync::config::hash_key(hash->seed, keys[k]);
      const auto& d = hash->displacements[h.bucket % hash->displacements.size()];
      const std::uint32_t index = tamberlync::config::entry_index(h, d, static_cast<std::uint32_t>(n));
      EXPECT_EQ(hash->order[index], k) << keys[k];
    }
  }
}

TEST(PerfectHash, SameKeysGiveTheSameTableAndDuplicatesGiveNone) {
  const std::vector<std::string> keys = {"/index.html", "/main.js", "/shared.js", "/overlay.html"};
  const auto a = build_perfect_hash(keys);
  const auto b = build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->order, b->order);
  EXPECT_FALSE(build_perfect_hash({"/same", "/other", "/same"}).has_value());
  EXPECT_TRUE(build_perfect_hash({}).has_value());
}

TEST(UncompressedStream, DecodesToTheExactBytesAtEveryLengthBoundary) {
  std::mt19937 random(7);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 24) + 3}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const Bytes stream = tamberlync::tools::uncompressed_brotli_stream(data);
    const std::size_t blocks = (size + (std::size_t{1} << 24) - 1) >> 24;
    EXPECT_LE(stream.size(), size + 1 + 4 * blocks + 1);
    Bytes out(size + 1);
    std::size_t decoded = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(decoded);
    EXPECT_TRUE(out == data);
  }
}

// The generator as the build runs it, on folders made here.
class GeneratorRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path site() const { return dir.path() / "site"; }
  void write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  config_test::CommandResult generate(const std::string& extra) const {
    return run_command(std::string(ASSET_GEN) + " table --output " + (dir.path() / "out.cpp").string() +
                       " --function ns::table --root " + site().string() + " " + extra);
  }
};

TEST_F(GeneratorRun, WritesATableForAGoodFolder) {
  write(site() / "index.html", "<p>hi</p>");
  write(site() / "a b/ünï.js", "x()");
  const auto result = generate("");
  ASSERT_EQ(result.status, 0) << result.output;
  std::ifstream in(dir.path() / "out.cpp");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(text.find("namespace ns {"), std::string::npos);
  EXPECT_NE(text.find("'sha256-"), std::string::npos);
}

TEST_F(GeneratorRun, RefusesBadInputWithAClearMessage) {
  write(site() / "index.html", "<p>hi</p>");
  write(dir.path() / "font.woff2", "font");
  const struct {
    std::string extra;
    std::string message;
  } cases[] = {
      {"--add /index.html=" + (dir.path() / "font.woff2").string(), "two files for the key /index.html"},
      {"--add fonts/a.woff2=" + (dir.path() / "font.woff2").string(), "must start with /"},
      {"--add /fonts/a.woff2=" + (dir.path() / "missing.woff2").string(), "does not exist"},
      {"--add /fonts/a.woff2", "expected NAME=FILE"},
      {"--bogus", "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto result = generate(c.extra);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(dir.path() / "out.cpp"));
  }
  fs::remove_all(site());
  const auto missing_root = generate("");
  EXPECT_EQ(missing_root.status, 1);
  EXPECT_NE(missing_root.output.find("does not exist"), std::string::npos) << missing_root.output;
}

}  // namespace
