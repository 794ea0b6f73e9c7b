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

// The slowest transfer we wait for: at this average speed the largest body search or download
// accepts (BODY_LIMIT) takes about eleven minutes, longer than anyone waits for a pad or a result
// page. A trickle below it would hold its task for hours without ever being of use.
inline constexpr std::size_t MIN_SPEED = 16'384;

// Knobs that release code leaves at their defaults.
struct HttpOptions {
  // Extra trust anchor (a PEM file) used instead of the system store; tests hand their
  // self-signed certificate here. Empty: the system's trust store.
  std::string ca_file;
  // Name resolution, TCP connect, proxy tunnel and TLS handshake together.
  std::chrono::seconds connect_timeout{30};
  // A transfer whose speed stays below `min_speed` bytes per second for this long is aborted. A
  // minute leaves a server time to think before it answers and rides out a short drop-out; a body
  // of up to min_speed × 60 bytes (960 KiB) arrives at any speed that gets it there in that minute.
  std::chrono::seconds stall_timeout{60};
  std::size_t min_speed = MIN_SPEED;
  // The largest body a read of the response accepts; a body of exactly this size is fine. Known
  // before the body starts, so that no more than this is ever held, not even what arrives with the
  // headers.
  std::size_t body_limit = BODY_LIMIT;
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
  friend std::expected<std::vector<std::uint8_t>, std::string> read_body_bytes(Response response);
  friend std::expected<std::string, std::string> read_body_text(Response response);
  std::unique_ptr<Transfer> transfer_;
};

// Sends GET for an absolute http(s) address and waits for the final response's headers (after at
// most 10 redirects). A final status of 400 to 599 is an error: "http status: <code>". An address
// or setting that libcurl refuses (an address of more than 8,000,000 bytes, say) is an error too:
// "the HTTP client refused <what> (<size> bytes): <libcurl's reason>". So is a libcurl that cannot be
// loaded: "the HTTP client library libcurl.so.4 could not be loaded: <the loader's reason>".
std::expected<Response, std::string> http_get(std::string_view url, const HttpOptions& options = {});

// Reads the whole (decoded) body. More than the options' `body_limit` bytes fail with
// "the response body is larger than request limit: <limit>"; nothing past that byte is read.
std::expected<std::vector<std::uint8_t>, std::string> read_body_bytes(Response response);

// As read_body_bytes, then as UTF-8 text: under a "text/" media type every byte of an invalid
// sequence becomes "?"; otherwise invalid UTF-8 fails with
// "io: stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_body_text(Response response);

// Proxy choice from the process environment, as http_get makes it on every call; an error only when
// libcurl, which reads the addresses, cannot be loaded.
struct ProxyChoice {
  std::string proxy;     // empty: go direct
  std::string no_proxy;  // comma-separated bypass list, possibly empty
};
std::expected<ProxyChoice, std::string> proxy_from_environment();

}  // namespace tamberlync::online
