#pragma once

// Verification of minisign signatures with libsodium: Ed25519 over the BLAKE2b-512 hash of the
// data ("ED", what minisign makes by default) or over the data itself (legacy "Ed"), and the
// global signature that binds the trusted comment to the signature.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell::plugins {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The text of a public-key file: an untrusted comment line, then the Base64 key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_file(std::string_view text);

// The Base64 text of a whole public-key file (the form in which the updater is configured).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64);

// The text of a signature file: untrusted comment, signature line, trusted comment, global signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view text);

// Checks the key id, the signature of `data` and the global signature over the trusted comment.
std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key);

// Standard Base64 with padding; an error for malformed text.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace shell::plugins
