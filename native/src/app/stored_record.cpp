/*
 * Reads one value from a web engine's per-origin local-storage SQLite file and returns it as
 * UTF-8. local_storage_file builds the file's path from the profile folder and a scheme.
 * read_stored_item opens that path read-only through an escaped URI, looks the key up in ItemTable
 * and passes the value's raw bytes to utf8_from_utf16le, which pairs surrogates and hands each
 * code point to append_utf8. A missing file or key gives an empty optional; an open, prepare or
 * step failure gives SQLite's message as the error.
 */
#include "app/stored_record.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>

namespace tamberlync::app {
namespace {

// Deleters, so the handle and the statement are released on every early return of
// read_stored_item.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Encodes one to four bytes by range; e.g. U+00E9 is below 0x800, so it becomes 0xC3 (0xC0|0x3)
// then 0xA9 (0x80|0x29).
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A file name as an SQLite URI path: every byte outside the unreserved set is %-escaped.
std::string uri_path(const std::string& path) {
  // Escaping keeps '?' and '#' in a file name from starting the URI's query or fragment; a space
  // (0x20) becomes "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// Profile "/p" and scheme "app" give "/p/localstorage/app_localhost_0.localstorage".
std::filesystem::path local_storage_file(const std::filesystem::path& profile, std::string_view scheme) {
  return profile / "localstorage" / (std::string(scheme) + "_localhost_0.localstorage");
}

std::string utf8_from_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t code = unit(i);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // E.g. 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    append_utf8(out, code);
  }
  // A trailing odd byte is no whole unit and adds one U+FFFD.
  if (bytes.size() % 2 != 0) append_utf8(out, 0xFFFD);
  return out;
}

std::expected<std::optional<std::string>, std::string> read_stored_item(const std::filesystem::path& file,
                                                                        std::string_view key) {
  std::error_code error;
  // A file that is absent or cannot be checked counts as no value, not as an error.
  if (!std::filesystem::is_regular_file(file, error)) return std::optional<std::string>{};
  // immutable: the file is read as it is, with no lock, journal or shared-memory file made beside
  // it. The web engine does not have it open in a run that reads it this way.
  const std::string uri = "file:" + uri_path(file.string()) + "?mode=ro&immutable=1";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Owned before rc is checked: SQLite may return a handle even when opening fails, and it must
  // still be closed.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return std::unexpected(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_stmt* prepared = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT value FROM ItemTable WHERE key = ?1", -1, &prepared, nullptr);
  std::unique_ptr<sqlite3_stmt, Finalize> statement(prepared);
  if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db.get())));
  // SQLITE_STATIC is enough because `key` outlives the statement, which is finalized on return.
  sqlite3_bind_text(statement.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>{};
  if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db.get())));
  // The blob is fetched before its size so the byte count matches that form; a NULL value gives an
  // empty string.
  const void* value = sqlite3_column_blob(statement.get(), 0);
  const int size = sqlite3_column_bytes(statement.get(), 0);
  return std::optional<std::string>(utf8_from_utf16le(std::string_view(static_cast<const char*>(value), size)));
}

}  // namespace tamberlync::app
