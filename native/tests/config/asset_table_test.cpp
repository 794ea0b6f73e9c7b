/*
 * Checks the asset table: exact-key lookup, byte-exact serving of a fixture site, storage as
 * Brotli streams with a 22-bit window or as raw data, media types, script hashes in
 * Content-Security-Policy form, and the program's own embedded table. Expected contents are read
 * back from the fixture folder on disk, stored streams are decoded with the plain one-shot Brotli
 * decoder, and hashes are recomputed with OpenSSL, so the table's results are compared against
 * separate code. Small one-entry tables built by hand feed it damaged streams.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "config/asset_table.h"
#include "test_support.h"

namespace fixture {
tamberlync::config::AssetTable asset_table();
}

namespace {

namespace fs = std::filesystem;
using tamberlync::config::AssetEntry;
using tamberlync::config::AssetTable;
using tamberlync::config::StoredAs;
using config_test::read_bytes;
using Bytes = std::vector<std::uint8_t>;

// The fixture page, scripts, styles and images that the table was built from.
const fs::path fixture_site = fs::path(FIXTURE_DIR) / "site";

// Every file the fixture table must hold, by key, read from disk.
std::map<std::string, Bytes> expected_fixture_files() {
  // Keys are "/" plus the path relative to the site with forward slashes; site/img/noise.png
  // becomes "/img/noise.png".
  std::map<std::string, Bytes> files;
  for (const auto& item : fs::recursive_directory_iterator(fixture_site)) {
    if (item.is_regular_file()) files["/" + fs::relative(item.path(), fixture_site).generic_string()] = read_bytes(item.path());
  }
  // The font lies beside the site folder, yet the table serves it under /fonts/.
  files["/fonts/extra.woff2"] = read_bytes(fs::path(FIXTURE_DIR) / "extra.woff2");
  return files;
}

// Decodes a stored stream with the plain one-shot decoder, apart from the table's own code.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stream, std::size_t size) {
  // The 16 bytes of slack let a stream that decodes slightly longer than recorded come back as a
  // longer result that compares unequal, instead of only failing for lack of room.
  Bytes out(size + 16);
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  // On success the decoder has set decoded to the number of bytes it wrote.
  out.resize(decoded);
  return out;
}

TEST(AssetTableFromFixture, ServesEveryFileByteForByte) {
  const AssetTable table = fixture::asset_table();
  const auto files = expected_fixture_files();
  // Equal counts plus a hit for every file mean the table holds no extra entries.
  ASSERT_EQ(table.entries().size(), files.size());
  // A lower bound, so an empty or mislocated fixture folder cannot make the loop pass trivially.
  ASSERT_GE(files.size(), 8u);
  for (const auto& [key, content] : files) {
    SCOPED_TRACE(key);
    const auto served = table.get(key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, content);
  }
  // Carriage returns survive: the fixture page has CRLF line ends.
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page.has_value());
  // std::begin("\r\n") points into a three-char array that ends in NUL; the +2 leaves the NUL out
  // of the searched pattern.
  EXPECT_NE(std::search(page->begin(), page->end(), std::begin("\r\n"), std::begin("\r\n") + 2), page->end());
}

TEST(AssetTableFromFixture, ListGivesValidBrotliStreamsAndKeepsFilesThatDoNotShrinkUncompressed) {
  const AssetTable table = fixture::asset_table();
  const auto files = expected_fixture_files();
  const auto listed = table.list();
  ASSERT_EQ(listed.size(), files.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [key, stored] = listed[i];
    SCOPED_TRACE(std::string(key));
    // Indexing entries() with the same i requires list() to keep the order of entries().
    const AssetEntry& entry = table.entries()[i];
    EXPECT_EQ(entry.key, key);
    EXPECT_TRUE(seen.insert(std::string(key)).second);
    const Bytes& content = files.at(std::string(key));
    EXPECT_EQ(brotli_decode(stored, content.size()), content);
    if (entry.stored_as == StoredAs::raw) {
      // Header, the data as it is, and the empty last meta-block.
      EXPECT_LE(stored.size(), content.size() + 5);
      EXPECT_TRUE(std::search(stored.begin(), stored.end(), content.begin(), content.end()) != stored.end());
    } else {
      // A compressed entry must be strictly smaller, otherwise it should have been kept raw.
      EXPECT_LT(stored.size(), content.size());
    }
  }
  // Random bytes cannot shrink; repeated text does.
  EXPECT_EQ(table.find("/img/noise.png")->stored_as, StoredAs::raw);
  EXPECT_EQ(table.find("/fonts/extra.woff2")->stored_as, StoredAs::raw);
  EXPECT_EQ(table.find("/styles.css")->stored_as, StoredAs::compressed);
  EXPECT_EQ(table.find("/index.html")->stored_as, StoredAs::compressed);
}

TEST(AssetTableFromFixture, StreamsUseA22BitWindow) {
  const AssetTable table = fixture::asset_table();
  for (const auto& [key, stored] : table.list()) {
    SCOPED_TRACE(std::string(key));
    ASSERT_FALSE(stored.empty());
    // The first four bits name the window: 1 and then 22 - 17 = 5.
    EXPECT_EQ(stored[0] & 0x0f, (5 << 1) | 1);
  }
}

TEST(AssetTableFromFixture, KeysMatchOnlyExactly) {
  const AssetTable table = fixture::asset_table();
  ASSERT_NE(table.find("/index.html"), nullptr);
  ASSERT_NE(table.find("/lib/shared.js"), nullptr);
  // Built with an explicit length of 12 so the NUL is part of the key; a literal in the list below
  // would end at the NUL.
  const std::string with_nul("/index.html\0", 12);
  for (std::string_view miss : {"index.html", "/INDEX.HTML", "/Index.html", "/index.html/", "/index.htm",
                                "/index.html ", " /index.html", "//index.html", "/lib/../index.html", "lib/shared.js",
                                "/LIB/shared.js", "/shared.js", "/", "", "/missing.css", "\\index.html"}) {
    SCOPED_TRACE(std::string(miss));
    EXPECT_EQ(table.find(miss), nullptr);
    EXPECT_FALSE(table.get(miss).has_value());
  }
  EXPECT_FALSE(table.get(with_nul).has_value());
}

TEST(AssetTableFromFixture, MediaTypesFollowTheExtension) {
  const AssetTable table = fixture::asset_table();
  const std::map<std::string_view, std::string_view> expected = {
      {"/index.html", "text/html"},         {"/styles.css", "text/css"},
      {"/app.js", "text/javascript"},       {"/lib/shared.js", "text/javascript"},
      {"/img/noise.png", "image/png"},      {"/fonts/extra.woff2", "font/woff2"},
      {"/data/notes.txt", "application/octet-stream"},
  };
  for (const auto& [key, type] : expected) {
    SCOPED_TRACE(std::string(key));
    const AssetEntry* entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->media_type, type);
  }
}

// SHA-256 with OpenSSL, apart from the generator's own library, over the text with CRLF as LF.
std::string csp_hash(const Bytes& script) {
  std::string text(script.begin(), script.end());
  // Each pass erases the CR of one CRLF: "a\r\nb" becomes "a\nb".
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A 32-byte digest encodes to 44 characters; the zeroed buffer of 64 has room for them and the
  // terminating NUL.
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  // 8 characters of "'sha256-", 44 of Base64 and the closing quote make the 53 checked below.
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST(AssetTableFromFixture, ScriptHashesAreInContentSecurityPolicyForm) {
  const AssetTable table = fixture::asset_table();
  const auto files = expected_fixture_files();
  std::vector<std::string> expected;
  for (const auto& [key, content] : files) {
    if (key.ends_with(".js")) expected.push_back(csp_hash(content));
  }
  ASSERT_EQ(expected.size(), 3u);
  const auto hashes = table.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), expected.size());
  // expected was filled while walking a std::map, so in key order, and script_hashes must answer
  // in that same order.
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i], expected[i]);
    EXPECT_EQ(hashes[i].size(), 53u);
  }
  // The CRLF script hashes differently from its raw bytes, so the line ends were normalised.
  const Bytes& app = files.at("/app.js");
  std::string raw_hash;
  {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(app.data(), app.size(), digest);
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    raw_hash = "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
  }
  // The raw-byte hash must be absent, which fails if the table hashed app.js without normalising
  // its CRLFs.
  EXPECT_EQ(std::find(hashes.begin(), hashes.end(), raw_hash), hashes.end());
  // No page has inline scripts: every page gets the same list.
  EXPECT_EQ(table.script_hashes("/missing.html"), hashes);
}

// A one-entry table over hand-made bytes: with one entry every key hashes to index 0.
AssetTable one_entry_table(const Bytes& stored, std::size_t size, AssetEntry& entry,
                           const tamberlync::config::Displacement& displacement) {
  // The entry is written into the caller's object and handed over with the displacement as
  // pointer-and-count ranges, so both must outlive the returned table; the callers keep them as
  // locals in the loop.
  entry = AssetEntry{"/file.txt", stored, size, StoredAs::compressed, "application/octet-stream"};
  return AssetTable(1, {&displacement, 1}, {&entry, 1}, {}, {});
}

TEST(AssetTableGet, DamagedStreamsAnswerNothing) {
  const AssetTable fixture_table = fixture::asset_table();
  const AssetEntry* css = fixture_table.find("/styles.css");
  ASSERT_NE(css, nullptr);
  const Bytes good(css->stored.begin(), css->stored.end());
  const std::size_t size = css->size;
  const Bytes garbage = {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_FALSE(brotli_decode(garbage, 64).has_value());  // precondition: not a stream at all

  struct Case {
    const char* what;
    Bytes stored;
    std::size_t size;
    bool decodes;
  };
  // Cutting the stream, adding a stray byte after it, or recording a size one too large or too
  // small must each be refused, so the decoded length is held to the recorded size and the whole
  // stream must be used.
  const std::vector<Case> cases = {
      {"intact", good, size, true},
      {"cut short", Bytes(good.begin(), good.end() - 1), size, false},
      {"cut to one byte", Bytes(good.begin(), good.begin() + 1), size, false},
      {"followed by a stray byte", [&] { Bytes b = good; b.push_back(0); return b; }(), size, false},
      {"longer than recorded", good, size - 1, false},
      {"shorter than recorded", good, size + 1, false},
      {"not Brotli", garbage, size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AssetEntry entry;
    const tamberlync::config::Displacement displacement{0, 0};
    const AssetTable table = one_entry_table(c.stored, c.size, entry, displacement);
    const auto served = table.get("/file.txt");
    EXPECT_EQ(served.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(*served, *fixture_table.get("/styles.css"));
    }
    // With one entry this key lands on the same slot as /file.txt, so its refusal shows that the
    // stored key itself is compared.
    EXPECT_FALSE(table.get("/other.txt").has_value());
  }
}

TEST(AssetTableGet, EmptyTableFindsNothing) {
  // A default-constructed table with no entries.
  const AssetTable table;
  EXPECT_EQ(table.find("/index.html"), nullptr);
  EXPECT_FALSE(table.get("/index.html").has_value());
  EXPECT_TRUE(table.list().empty());
  EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

TEST(AssetTableGet, EachGetIsAFreshBuffer) {
  const AssetTable table = fixture::asset_table();
  auto first = table.get("/styles.css");
  ASSERT_TRUE(first.has_value() && !first->empty());
  (*first)[0] ^= 0xff;
  const auto second = table.get("/styles.css");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*first)[0], (*second)[0]);
}

// The program's own table: the frontend folder and the font, as they are on disk.
TEST(EmbeddedAssetTable, HoldsTheFrontendFolderAndTheFont) {
  const AssetTable table = tamberlync::config::embedded_asset_table();
  const fs::path frontend = fs::path(PROJECT_DIR) / "src";
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(frontend)) {
    if (!item.is_regular_file()) continue;
    // Same key form as for the fixture: "/" plus the path relative to src.
    const std::string key = "/" + fs::relative(item.path(), frontend).generic_string();
    SCOPED_TRACE(key);
    EXPECT_EQ(table.get(key), read_bytes(item.path()));
    ++files;
  }
  // Besides the folder: the font and the module that carries build settings to the pages.
  EXPECT_EQ(table.entries().size(), files + 2);
  const AssetEntry* build_config = table.find("/build-config.js");
  ASSERT_NE(build_config, nullptr);
  EXPECT_EQ(build_config->media_type, "text/javascript");
  const auto module = table.get("/build-config.js");
  ASSERT_TRUE(module.has_value());
  const std::string module_text(module->begin(), module->end());
  // The generated module carries build settings into the pages as JavaScript exports.
  EXPECT_NE(module_text.find("export const LIBRARY_HOST = \""), std::string::npos);
  ASSERT_NE(table.find("/logo.png"), nullptr);
  EXPECT_EQ(table.find("/logo.png")->media_type, "image/png");

  const AssetEntry* font = table.find("/fonts/archivo.woff2");
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->media_type, "font/woff2");
  EXPECT_EQ(font->stored_as, StoredAs::raw);  // WOFF2 is Brotli inside already
  const Bytes font_file = read_bytes(FONT_FILE);
  EXPECT_EQ(table.get("/fonts/archivo.woff2"), font_file);
  // A raw entry's stream is the file plus exactly 5 bytes, the upper bound checked for the
  // fixture.
  EXPECT_EQ(font->stored.size(), font_file.size() + 5);
  // Confirms the file really is WOFF2 by its four-byte signature.
  EXPECT_EQ(std::string(font_file.begin(), font_file.begin() + 4), "wOF2");
}

}  // namespace
