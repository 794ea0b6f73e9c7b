/*
 * Tests reading one item from a web engine's local storage file. utf8_from_utf16le turns stored
 * UTF-16LE values into UTF-8, local_storage_file names the file under a profile folder, and
 * read_stored_item returns either an error text or an optional item. That result has three
 * outcomes: an error, success with no item (an absent key or an absent file), or success with the
 * item's text. The helpers build the fixtures: utf16le encodes text, Folder owns a temporary
 * directory, and write_storage writes an sqlite file in the engine's ItemTable layout.
 */
#include "app/stored_record.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tamberlync::app {
namespace {

namespace fs = std::filesystem;

// Writes each UTF-16 unit as two bytes, low byte first, so u"A" (0x0041) becomes 41 00, and a
// surrogate pair becomes four bytes.
std::string utf16le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

struct Folder {
  fs::path path;
  // mkdtemp rewrites the XXXXXX of the buffer in place, which is why the pattern is a mutable
  // string passed through data().
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "stored-record-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() {
    // The owner is given full permissions on the folder before it is removed.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(path);
  }
};

// A storage file laid out as the web engine writes it: ItemTable(key, value), values in UTF-16.
void write_storage(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& items) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The key is UNIQUE ON CONFLICT REPLACE, so inserting a key twice keeps only the later value.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& [key, value] : items) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &insert, nullptr), SQLITE_OK);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // The value is bound as raw bytes with an explicit size, so UTF-16 zero bytes are kept;
    // SQLITE_TRANSIENT makes sqlite take its own copy.
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
}

TEST(StoredRecord, Utf16AsUtf8) {
  struct Case {
    std::string bytes;
    std::string utf8;
  };
  // A surrogate pair decodes to one four-byte character. An unpaired surrogate and a trailing odd
  // byte each become the same three bytes. For example, "ab" + "c" is five bytes: two whole units,
  // then one byte left over. Empty input gives empty output.
  const std::vector<Case> cases = {
      {utf16le(u"{\"name\":\"Bruh\"}"), "{\"name\":\"Bruh\"}"},
      {utf16le(u"é“★”"), "é“★”"},
      {utf16le(u"\U0001F3BA horn"), "\xF0\x9F\x8E\xBA horn"},       // a pair of surrogates
      {utf16le(u"a") + std::string("\x00\xD8", 2) + utf16le(u"b"), "a\xEF\xBF\xBD" "b"},  // a lone high surrogate
      {std::string("\x00\xDC", 2), "\xEF\xBF\xBD"},                                    // a lone low surrogate
      {utf16le(u"ab") + "c", "ab\xEF\xBF\xBD"},                        // an odd byte at the end
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_from_utf16le(c.bytes), c.utf8);
}

TEST(StoredRecord, ReadsTheItemWithoutWritingBesideTheFile) {
  Folder folder;
  const fs::path profile = folder.path / "my data" / "webview";
  fs::create_directories(profile / "localstorage");
  const fs::path file = local_storage_file(profile, "tamberlync");
  EXPECT_EQ(file, profile / "localstorage" / "tamberlync_localhost_0.localstorage");
  write_storage(file, {{"other", utf16le(u"1")}, {"tamberlync", utf16le(u"{\"sounds\":[{\"name\":\"Air horn ★\"}]}")}});

  // The folder read-only, as on a read-only or full disk: nothing may be made beside the file.
  fs::permissions(profile / "localstorage", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto stored = read_stored_item(file, "tamberlync");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, "{\"sounds\":[{\"name\":\"Air horn ★\"}]}");
  // Exactly one entry, the storage file itself, must remain, so reading created no journal or
  // other file.
  EXPECT_EQ(std::distance(fs::directory_iterator(profile / "localstorage"), fs::directory_iterator()), 1);

  auto missing = read_stored_item(file, "nothing here");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // An absent key is success with an empty optional, not an error.
  EXPECT_FALSE(missing->has_value());
}

TEST(StoredRecord, ALargeRecordIsReadWhole) {
  Folder folder;
  const fs::path file = folder.path / "big.localstorage";
  // This is 25 << 20 = 26,214,400 x's plus the 12 wrapping units, 26,214,412 in all, stored as
  // about 52 MB of UTF-16.
  std::u16string record = u"{\"notes\":\"" + std::u16string(25 << 20, u'x') + u"\"}";
  write_storage(file, {{"tamberlync", utf16le(record)}});
  const auto start = std::chrono::steady_clock::now();
  auto stored = read_stored_item(file, "tamberlync");
  // The time is only printed, never asserted.
  std::printf("read %zu characters in %.0f ms\n", record.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->has_value());
  // UTF-8 bytes are compared with UTF-16 units; the counts match because every character is ASCII.
  EXPECT_EQ((*stored)->size(), record.size());
  EXPECT_EQ((*stored)->substr(0, 10), "{\"notes\":\"");
}

TEST(StoredRecord, NoFileIsNothingStoredAndAFileThatIsNoDatabaseIsAnError) {
  Folder folder;
  auto none = read_stored_item(folder.path / "absent.localstorage", "tamberlync");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  const fs::path junk = folder.path / "junk.localstorage";
  // Writes 4096 'j' bytes, which are not an sqlite database, so reading must fail with a non-empty
  // error text.
  std::ofstream(junk) << std::string(4096, 'j');
  auto bad = read_stored_item(junk, "tamberlync");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
}

}  // namespace
}  // namespace tamberlync::app
