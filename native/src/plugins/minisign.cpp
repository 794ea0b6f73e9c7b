/*
 * Parses minisign public-key and signature files into fixed-size fields and verifies data against
 * them with libsodium. Both parsers split the text with lines_of and check the line count and
 * comment prefixes. They then Base64-decode the key or signature line and slice its bytes at fixed
 * offsets: two algorithm bytes, eight key-id bytes, then the key or signature. verify_minisign
 * works on the parsed structs, so parsing comes first.
 */
#include "plugins/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "fatal.h"

namespace shell::plugins {
namespace {

// The static is initialised on the first call only, so sodium_init runs once per process and later
// calls just check the stored result.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  tamberlync::ensure(ready, "libsodium cannot be initialised");
}

// Splits into lines at "\n", dropping a "\r" before it; a last line without "\n" counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A trailing newline adds no empty last line, because the loop stops once the text is empty:
  // "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps an empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes per four characters, plus room for a partial last group: a 56-character key line
  // gets a 45-byte buffer, which is then trimmed to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // When an end pointer is supplied, libsodium stops at the first character it cannot use instead
  // of failing, so comparing `end` with the end of the text is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("it is not valid Base64");
  }
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {  // a little-endian number
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED)) {
    return std::unexpected("the public key is not a minisign public-key file (a comment line and a key line)");
  }
  const auto raw = decode_base64(lines[1]);
  // The 42 bytes are the two "Ed" bytes, the 8-byte key id and the 32-byte key, copied out below
  // from offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the public key's key line is not a minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64) {
  // The configured key is the whole key file encoded once more, so it is decoded twice: here to
  // the file text, then its key line inside parse_minisign_public_key_file.
  const auto file = decode_base64(base64);
  if (!file) return std::unexpected("the public key is not the Base64 text of a minisign public-key file");
  return parse_minisign_public_key_file(*file);
}

std::expected<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) {
    return std::unexpected(
        "the signature is not a minisign signature file (untrusted comment, signature, trusted comment, global "
        "signature)");
  }
  const auto raw = decode_base64(lines[1]);
  // The 74 bytes are two algorithm bytes, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74) return std::unexpected("the signature line is not a minisign signature");
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return std::unexpected("the signature uses an unknown algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the signature's global signature line is malformed");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key) {
  init_sodium();
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with another key (key id " + key_id_text(signature.key_id) +
                           ", expected " + key_id_text(key.key_id) + ")");
  }
  int verified;
  if (signature.prehashed) {
    // A prehashed signature covers the unkeyed BLAKE2b digest at libsodium's largest size, 64
    // bytes, not the data itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected("the signature does not match the data");

  // The global signature covers the 64 signature bytes followed by the trusted comment's text, so
  // neither can be swapped without this check failing; it runs only after the data signature has
  // passed.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace shell::plugins
