// Build-time generator of the embedded asset table and the embedded window icons.
//
//   asset_gen table --output FILE --function NAME --root DIR [--add KEY=FILE]...
//       Every regular file below DIR becomes an entry under "/" + its relative path; each --add
//       puts one more file under KEY. Writes C++ defining `config::AssetTable NAME()`.
//   asset_gen icons --output FILE --function NAME SIZE=FILE...
//       Writes C++ defining `std::span<const config::IconPng> NAME()` over the PNG files.
//
// NAME may be qualified ("tamberlync::config::embedded_asset_table"). Every failure prints one
// line to standard error and exits with status 1, which fails the build.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "perfect_hash.h"
#include "uncompressed_stream.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset_gen: " << message << '\n';
  std::exit(1);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string());
  return bytes;
}

std::string media_type_for(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> by_extension = {
      {".html", "text/html"}, {".css", "text/css"},   {".js", "text/javascript"},
      {".png", "image/png"},  {".woff2", "font/woff2"},
  };
  const std::string extension = fs::path(std::string(key)).extension().string();
  const auto found = by_extension.find(extension);
  return found == by_extension.end() ? "application/octet-stream" : found->second;
}

constexpr int window_bits = tamberlync::tools::brotli_window_bits;

Bytes compress(const Bytes& data, std::string_view media_type) {
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (media_type.starts_with("text/")) mode = BROTLI_MODE_TEXT;
  if (media_type == "font/woff2") mode = BROTLI_MODE_FONT;
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), data.size() + 1024);
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits, mode, data.size(), data.data(), &size, out.data()))
    fail("brotli could not compress a file");
  out.resize(size);
  return out;
}

bool decodes_to(const Bytes& stream, const Bytes& expected) {
  Bytes out(expected.size() + 1);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
    return false;
  return size == expected.size() && std::equal(expected.begin(), expected.end(), out.begin());
}

// The hash of a script as a content security policy names it. Line ends are normalised to LF
// first, so that a checkout with CRLF line ends hashes the same as one with LF.
std::string script_hash(const Bytes& script) {
  Bytes text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    text.push_back(script[i]);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, text.data(), text.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

// A C++ string literal for any bytes; octal escapes never swallow a following digit beyond three.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("/._-+ '=").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

void write_array(std::ostream& out, const std::string& name, const Bytes& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 24 == 0 ? "\n  " : "") << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

struct QualifiedName {
  std::string space;  // empty for the global namespace
  std::string name;
};

QualifiedName split_name(const std::string& qualified) {
  const auto colon = qualified.rfind("::");
  if (colon == std::string::npos) return {"", qualified};
  return {qualified.substr(0, colon), qualified.substr(colon + 2)};
}

void write_output(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + temporary.string());
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) fail("cannot write " + path.string() + ": " + error.message());
}

struct Options {
  std::string output;
  std::string function;
  std::string root;
  std::vector<std::pair<std::string, std::string>> pairs;  // --add KEY=FILE, or SIZE=FILE
};

std::pair<std::string, std::string> split_pair(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
    fail("expected NAME=FILE, got \"" + text + "\"");
  return {text.substr(0, equals), text.substr(equals + 1)};
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--output") options.output = value();
    else if (arg == "--function") options.function = value();
    else if (arg == "--root") options.root = value();
    else if (arg == "--add") options.pairs.push_back(split_pair(value()));
    else if (arg.starts_with("--")) fail("unknown option " + arg);
    else options.pairs.push_back(split_pair(arg));
  }
  if (options.output.empty() || options.function.empty()) fail("--output and --function are required");
  return options;
}

struct Asset {
  std::string key;
  fs::path source;
  Bytes content;
};

int generate_table(const Options& options) {
  if (options.root.empty()) fail("--root is required");
  const fs::path root(options.root);
  std::error_code error;
  if (!fs::is_directory(root, error)) fail("frontend folder " + root.string() + " does not exist");

  std::map<std::string, Asset> assets;  // by key, so that duplicates are caught
  auto add = [&](std::string key, const fs::path& source) {
    if (!key.starts_with("/")) fail("key \"" + key + "\" must start with /");
    if (!fs::is_regular_file(source, error)) fail("file " + source.string() + " for " + key + " does not exist");
    Asset asset{key, source, read_file(source)};
    if (!assets.emplace(key, std::move(asset)).second) fail("two files for the key " + key);
  };
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    add("/" + fs::relative(it->path(), root).generic_string(), it->path());
  }
  if (error) fail("cannot list " + root.string() + ": " + error.message());
  for (const auto& [key, file] : options.pairs) add(key, file);

  std::vector<std::string> keys;
  for (const auto& [key, asset] : assets) keys.push_back(key);
  const auto hash = tamberlync::tools::build_perfect_hash(keys);
  if (!hash) fail("found no perfect hash for the keys");

  const QualifiedName function = split_name(options.function);
  std::ostringstream out;
  out << "// Generated by asset_gen from " << root.generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"config/asset_table.h\"\n\n"
      << "namespace {\n\nusing tamberlync::config::StoredAs;\n\n";

  std::vector<std::string> entries;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    const Asset& asset = assets.at(keys[hash->order[index]]);
    const std::string media_type = media_type_for(asset.key);
    Bytes stored = compress(asset.content, media_type);
    bool raw = stored.size() >= asset.content.size();
    if (raw) stored = tamberlync::tools::uncompressed_brotli_stream(asset.content);
    if (!decodes_to(stored, asset.content)) fail("the stored stream of " + asset.key + " does not decode to the file");
    const std::string array = "stored_" + std::to_string(index);
    write_array(out, array, stored);
    entries.push_back("  {" + literal(asset.key) + ", {" + array + ", " + std::to_string(stored.size()) + "}, " +
                      std::to_string(asset.content.size()) + "u, StoredAs::" + (raw ? "raw" : "compressed") + ", " +
                      literal(media_type) + "},\n");
  }

  out << "\nconstexpr tamberlync::config::AssetEntry entries[] = {\n";
  for (const std::string& entry : entries) out << entry;
  if (entries.empty()) out << "  {\"\", {}, 0u, StoredAs::compressed, \"\"}\n";  // an array cannot be empty; the span below excludes it
  out << "};\n\nconstexpr tamberlync::config::Displacement displacements[] = {\n";
  for (const auto& d : hash->displacements) out << "  {" << d.d1 << "u, " << d.d2 << "u},\n";
  if (hash->displacements.empty()) out << "  {0u, 0u}\n";
  out << "};\n\n// Hashes of the scripts (files ending in .js), in key order.\n"
      << "constexpr std::string_view script_hashes[] = {\n";
  std::size_t script_count = 0;
  for (const auto& [key, asset] : assets) {
    if (!key.ends_with(".js")) continue;
    out << "  " << literal(script_hash(asset.content)) << ",  // " << literal(key) << "\n";
    ++script_count;
  }
  if (script_count == 0) out << "  \"\"\n";
  out << "};\n\n}  // namespace\n\n";

  if (!function.space.empty()) out << "namespace " << function.space << " {\n\n";
  out << "tamberlync::config::AssetTable " << function.name << "() {\n"
      << "  // Pages carry no inline scripts, so the per-page hash map is empty.\n"
      << "  return tamberlync::config::AssetTable(" << hash->seed << "ull, {displacements, "
      << hash->displacements.size() << "}, {entries, " << entries.size() << "}, {script_hashes, "
      << script_count << "}, {});\n}\n";
  if (!function.space.empty()) out << "\n}  // namespace " << function.space << "\n";
  write_output(options.output, out.str());
  return 0;
}

int generate_icons(const Options& options) {
  if (options.pairs.empty()) fail("no icon files given");
  const QualifiedName function = split_name(options.function);
  std::ostringstream out;
  out << "// Generated by asset_gen; do not edit.\n#include <cstdint>\n#include <span>\n\n"
      << "#include \"config/default_icon.h\"\n\nnamespace {\n\n";
  std::string list;
  for (std::size_t i = 0; i < options.pairs.size(); ++i) {
    const auto& [size_text, file] = options.pairs[i];
    int size = 0;
    try { size = std::stoi(size_text); } catch (const std::exception&) { fail("icon size \"" + size_text + "\" is not a number"); }
    const std::string array = "png_" + std::to_string(i);
    write_array(out, array, read_file(file));
    list += "  {" + std::to_string(size) + ", " + array + "},\n";
  }
  out << "\nconstexpr tamberlync::config::IconPng icons[] = {\n" << list << "};\n\n}  // namespace\n\n";
  if (!function.space.empty()) out << "namespace " << function.space << " {\n\n";
  out << "std::span<const tamberlync::config::IconPng> " << function.name << "() { return icons; }\n";
  if (!function.space.empty()) out << "\n}  // namespace " << function.space << "\n";
  write_output(options.output, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium could not start");
  if (argc < 2) fail("usage: asset_gen table|icons --output FILE --function NAME ...");
  const std::string mode = argv[1];
  const Options options = parse_options(argc, argv);
  if (mode == "table") return generate_table(options);
  if (mode == "icons") return generate_icons(options);
  fail("unknown mode " + mode);
}
