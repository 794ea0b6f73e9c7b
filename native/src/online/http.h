#pragma once

// One GET request per call over libcurl, with the body read whole under a size limit.
// Every call builds its own client: no connection, cache or proxy choice outlives it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlync::online {

// The largest body that search or download accepts; a body of exactly this size is fine.
inline constexpr std::size_t BODY_LIMIT = 10'485'760;

// The only header we set ourselves.
inline constexpr std::string_view USER_AGENT = "Tamberlync/0.1.0";

// Knobs that release code leaves at their defaults.
struct HttpOptions {
  // Extra trust anchor (a PEM file) used instead of the system store; tests hand their
  // self-signed certificate here. Empty: the system's trust store.
  std::string ca_file;
  // Name resolution, TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::seconds connect_timeout{30};
  // A transfer that receives less than one byte per second for this long is aborted.
  std::chrono::seconds stall_timeout{60};
};

// A response whose headers have arrived and whose body has not been read yet.
// Move-only; consumed by one body read.
class Response {
 public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The Content-Type header of the final response, or empty.
  const std::string& content_type() const;

 private:
  friend std::expected<std::vector<std::uint8_t>, std::string> read_body_bytes(Response response,
                                                                             std::size_t limit);
  friend std::expected<std::string, std::string> read_body_text(Response response, std::size_t limit);
  std::unique_ptr<Transfer> transfer_;
};

// Sends GET for an absolute http(s) address and waits for the final response's headers (after at
// most 10 redirects). A final status of 400 to 599 is an error: "http status: <code>".
std::expected<Response, std::string> http_get(std::string_view url, const HttpOptions& options = {});

// Reads the whole (decoded) body. More than `limit` bytes fail with
// "the response body is larger than request limit: <limit>"; nothing past that byte is read.
std::expected<std::vector<std::uint8_t>, std::string> read_body_bytes(Response response,
                                                                      std::size_t limit);

// As read_body_bytes, then as UTF-8 text: under a "text/" media type every byte of an invalid
// sequence becomes "?"; otherwise invalid UTF-8 fails with
// "io: stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_body_text(Response response, std::size_t limit);

// Proxy choice from the process environment, as http_get makes it on every call.
struct ProxyChoice {
  std::string proxy;     // empty: go direct
  std::string no_proxy;  // comma-separated bypass list, possibly empty
};
ProxyChoice proxy_from_environment();

}  // namespace tamberlync::online
