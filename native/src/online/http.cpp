#include "online/http.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <system_error>
#include <utility>

#include <brotli/decode.h>
#include <zlib.h>

#include "fatal.h"
#include "online/libcurl.h"
#include "online/utf8.h"

namespace tamberlync::online {

namespace {

// The response header section of one response may hold at most this many bytes.
constexpr std::size_t HEADER_LIMIT = 65'536;
constexpr long MAX_REDIRECTS = 10;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string os_error_text(long error) {
  return std::generic_category().message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

struct UrlHandle {
  CURLU* url = libcurl().curl_url();
  ~UrlHandle() { libcurl().curl_url_cleanup(url); }
  std::string part(CURLUPart which) const {
    char* value = nullptr;
    if (libcurl().curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out = value;
    libcurl().curl_free(value);
    return out;
  }
};

// The proxy address as libcurl should get it, or empty when the value is no usable proxy
// address: not UTF-8, no host, or a scheme we cannot speak to a proxy.
std::string parse_proxy(std::string_view value) {
  if (value.empty() || !is_valid_utf8(value)) return {};
  std::string address(value);
  // Without a scheme the value names an HTTP proxy.
  if (address.find("://") == std::string::npos) address = "http://" + address;
  UrlHandle url;
  if (url.url == nullptr) fatal("out of memory");
  if (libcurl().curl_url_set(url.url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  static constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  const std::string scheme = url.part(CURLUPART_SCHEME);
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return {};
  if (url.part(CURLUPART_HOST).empty()) return {};
  return address;
}

// Host and port of a proxy address, without any credentials, for error texts.
std::string proxy_display(const std::string& proxy) {
  UrlHandle url;
  if (url.url == nullptr || libcurl().curl_url_set(url.url, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "the proxy";
  }
  std::string host = url.part(CURLUPART_HOST);
  const std::string port = url.part(CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  return host;
}

// The content codings the program undoes itself, as the request offers them. libcurl's own decoding
// is off: it decodes a body cut off by a closed connection as far as it goes and calls it whole,
// while a decoder of our own knows whether the coded stream came to its end.
constexpr const char* ACCEPTED_CODINGS = "gzip, deflate, br";

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && iequals_prefix(a, b); }

// Undoes one content coding as the body arrives, in pieces of at most 64 KiB, and tells whether the
// coded stream has ended. Bytes after its end are ignored, as libcurl does.
class BodyDecoder {
 public:
  // `out` takes each decoded piece; false stops the decoding.
  using Out = bool (*)(void* user, const char* data, std::size_t length);

  // A decoder for `coding` (as the server named it), or an error text.
  static std::expected<std::unique_ptr<BodyDecoder>, std::string> make(std::string_view coding) {
    auto decoder = std::unique_ptr<BodyDecoder>(new BodyDecoder(coding));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      if (!decoder->start_zlib(15 + 16)) return std::unexpected(decoder->failure());
    } else if (iequals(coding, "deflate")) {
      // The zlib format, as the name means; many servers send raw deflate data instead.
      decoder->raw_fallback_ = true;
      if (!decoder->start_zlib(15)) return std::unexpected(decoder->failure());
    } else if (iequals(coding, "br")) {
      decoder->brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      if (decoder->brotli_ == nullptr) fatal("out of memory");
    } else {
      return std::unexpected(lossy_utf8(coding) + " decompression failed: this content coding is not supported");
    }
    return decoder;
  }

  ~BodyDecoder() {
    if (zlib_ready_) inflateEnd(&zlib_);
    if (brotli_ != nullptr) BrotliDecoderDestroyInstance(brotli_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes `data`; false when the data is not of this coding (see error()) or `out` said stop.
  bool feed(const char* data, std::size_t length, Out out, void* user) {
    if (ended_) return true;
    const bool first = !fed_;
    fed_ = true;
    return brotli_ != nullptr ? feed_brotli(data, length, out, user) : feed_zlib(data, length, first, out, user);
  }

  bool ended() const { return ended_; }
  const std::string& error() const { return error_; }
  const std::string& coding() const { return coding_; }

 private:
  explicit BodyDecoder(std::string_view coding) : coding_(lossy_utf8(coding)) {}

  bool start_zlib(int window_bits) {
    if (zlib_ready_) inflateEnd(&zlib_);
    zlib_ = z_stream{};
    zlib_ready_ = inflateInit2(&zlib_, window_bits) == Z_OK;
    return zlib_ready_;
  }

  std::string failure(const char* why = nullptr) {
    error_ = coding_ + " decompression failed: " + (why != nullptr ? why : zlib_.msg != nullptr ? zlib_.msg : "invalid data");
    return error_;
  }

  bool feed_zlib(const char* data, std::size_t length, bool first, Out out, void* user) {
    zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zlib_.avail_in = static_cast<uInt>(length);
    for (;;) {
      zlib_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      zlib_.avail_out = static_cast<uInt>(buffer_.size());
      const int code = inflate(&zlib_, Z_NO_FLUSH);
      const std::size_t produced = buffer_.size() - zlib_.avail_out;
      if (code == Z_DATA_ERROR && first && raw_fallback_ && zlib_.total_out == 0) {
        // Not the zlib format: raw deflate data, from the start of the body.
        raw_fallback_ = false;
        if (!start_zlib(-15)) {
          failure();
          return false;
        }
        return feed_zlib(data, length, false, out, user);
      }
      if (produced > 0 && !out(user, buffer_.data(), produced)) return false;
      if (code == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (code == Z_BUF_ERROR || (code == Z_OK && zlib_.avail_in == 0 && zlib_.avail_out != 0)) return true;
      if (code != Z_OK) {
        failure();
        return false;
      }
    }
  }

  bool feed_brotli(const char* data, std::size_t length, Out out, void* user) {
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t available_in = length;
    for (;;) {
      auto* next_out = reinterpret_cast<std::uint8_t*>(buffer_.data());
      std::size_t available_out = buffer_.size();
      const BrotliDecoderResult result =
          BrotliDecoderDecompressStream(brotli_, &available_in, &next_in, &available_out, &next_out, nullptr);
      const std::size_t produced = buffer_.size() - available_out;
      if (produced > 0 && !out(user, buffer_.data(), produced)) return false;
      switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          ended_ = true;
          return true;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return true;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          continue;
        default:
          failure(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(brotli_)));
          return false;
      }
    }
  }

  std::string coding_;
  z_stream zlib_{};
  bool zlib_ready_ = false;
  bool raw_fallback_ = false;
  BrotliDecoderState* brotli_ = nullptr;
  bool fed_ = false;
  bool ended_ = false;
  std::string error_;
  std::array<char, 65'536> buffer_{};
};

}  // namespace

std::expected<ProxyChoice, std::string> proxy_from_environment() {
  // The addresses are read with libcurl's own parser, so that what is chosen here is what it takes.
  if (auto loaded = load_libcurl(); !loaded) return std::unexpected(std::move(loaded.error()));
  ProxyChoice choice;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    choice.proxy = parse_proxy(value);
    if (!choice.proxy.empty()) break;
  }
  if (const char* value = std::getenv("NO_PROXY")) {
    choice.no_proxy = value;
  } else if (const char* lower = std::getenv("no_proxy")) {
    choice.no_proxy = lower;
  }
  return choice;
}

struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errors{};
  HttpOptions options;
  ProxyChoice route;
  std::size_t address_size = 0;

  // Header section of the response being received.
  std::size_t header_bytes = 0;
  std::string header_error;
  std::string content_encoding;
  std::string content_type;
  // Undoes the final response's content coding, made when its body starts.
  std::unique_ptr<BodyDecoder> decoder;
  std::string decode_error;

  // The body of the final response, never more than options.body_limit bytes in all. Until a
  // reader asks for it, an unencoded body waits in libcurl (the transfer is paused) and a decoded
  // one is held here; then it goes straight into the reader's container.
  bool body_started = false;
  bool paused = false;
  std::string held;
  void* sink = nullptr;
  void (*append)(void* sink, const char* data, std::size_t length) = nullptr;
  std::size_t received = 0;
  bool over_limit = false;

  // When the last header or body bytes arrived, to tell a stalled transfer from a trickling one.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();

  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) libcurl().curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) libcurl().curl_easy_cleanup(easy);
    if (multi != nullptr) libcurl().curl_multi_cleanup(multi);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.last_data = std::chrono::steady_clock::now();
    const std::string_view line(data, length);
    // A status line opens a new section: a redirect hop, an interim answer or the proxy's answer.
    if (line.starts_with("HTTP/")) {
      t.header_bytes = 0;
      t.content_encoding.clear();
    }
    t.header_bytes += length;
    if (t.header_bytes > HEADER_LIMIT) {
      t.header_error = "response header is too big: " + std::to_string(t.header_bytes) + " > " + std::to_string(HEADER_LIMIT);
      return 0;
    }
    if (iequals_prefix(line, "content-encoding:")) {
      t.content_encoding = trim(line.substr(17));
      if (iequals(t.content_encoding, "identity")) t.content_encoding.clear();
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    t.last_data = std::chrono::steady_clock::now();
    t.body_started = true;
    if (t.sink == nullptr && t.content_encoding.empty()) {
      // libcurl keeps what it has received and hands this same data again on resuming: at most
      // one receive buffer, since it reads nothing more while paused.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.content_encoding.empty()) return t.take(data, length) ? length : 0;
    // A coded body is never paused: decoding all that has arrived would fill a buffer of its own,
    // and a small compressed answer decodes to gigabytes. Ending the transfer at the limit is what
    // keeps it.
    if (!t.decoder) {
      auto made = BodyDecoder::make(t.content_encoding);
      if (!made) {
        t.decode_error = std::move(made.error());
        return 0;
      }
      t.decoder = std::move(*made);
    }
    const auto take = [](void* user, const char* piece, std::size_t n) { return static_cast<Transfer*>(user)->take(piece, n); };
    if (!t.decoder->feed(data, length, take, &t)) {
      if (!t.over_limit) t.decode_error = t.decoder->error();
      return 0;
    }
    return length;
  }

  // Keeps decoded body bytes; false once they would pass the limit.
  bool take(const char* data, std::size_t length) {
    if (length > options.body_limit - received) {
      over_limit = true;
      return false;
    }
    // No exception may cross libcurl's C frames; running out of memory ends the process anyway.
    try {
      if (sink == nullptr) {
        // Reserved whole at once: pages never written cost nothing, and no regrowth copies what
        // has arrived, so no more than the limit is ever resident.
        if (held.empty()) held.reserve(options.body_limit);
        held.append(data, length);
      } else {
        append(sink, data, length);
      }
    } catch (...) {
      fatal("out of memory while reading a response body");
    }
    received += length;
    return true;
  }

  // Runs the transfer until it finishes or `stop` says the caller has what it waits for.
  template <typename Stop>
  void run(Stop stop) {
    while (!finished) {
      int running = 0;
      const CURLMcode code = libcurl().curl_multi_perform(multi, &running);
      ensure(code == CURLM_OK, libcurl().curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = libcurl().curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || stop()) return;
      if (running == 0) {
        finished = true;
        return;
      }
      ensure(libcurl().curl_multi_poll(multi, nullptr, 0, 1000, nullptr) == CURLM_OK, "curl_multi_poll");
    }
  }

  long info_long(CURLINFO what) const {
    long value = 0;
    libcurl().curl_easy_getinfo(easy, what, &value);
    return value;
  }

  curl_off_t info_time(CURLINFO what) const {
    curl_off_t value = 0;
    libcurl().curl_easy_getinfo(easy, what, &value);
    return value;
  }

  std::string detail(CURLcode code) const {
    std::string text = errors[0] != '\0' ? std::string(errors.data()) : std::string(libcurl().curl_easy_strerror(code));
    return lossy_utf8(trim(text));
  }

  // libcurl only tells that the speed stayed below the floor for the whole window; whether anything
  // arrived in that window tells a stalled transfer from a trickling one. libcurl's clock reading
  // for its check may come a moment before our stamp of the same data, hence the small allowance.
  std::string too_slow() const {
    const auto quiet = std::chrono::steady_clock::now() - last_data;
    const std::string window = std::to_string(options.stall_timeout.count()) + " s";
    if (quiet >= options.stall_timeout - std::chrono::milliseconds(100)) return "transfer stalled: nothing received for " + window;
    return "transfer too slow: less than " + std::to_string(options.min_speed) + " bytes/s for " + window;
  }

  // libcurl takes addresses of up to 8,000,000 bytes and builds each request in a buffer of 1 MiB;
  // an address past either bound comes from input (a long search text or slug).
  std::string address_too_long() const {
    return "the HTTP client cannot send an address this long: " + std::to_string(address_size) + " bytes";
  }

  // The error text of a failed transfer, in the words the pages show.
  std::string describe(CURLcode code) const {
    if (auto text = response_failure()) return *text;
    if (auto text = request_failure(code)) return *text;
    if (auto text = proxy_failure(code)) return *text;
    return connection_failure(code);
  }

  // What this side refused in the response: its headers, its decoding or its size.
  std::optional<std::string> response_failure() const {
    if (!header_error.empty()) return header_error;
    if (!decode_error.empty()) return decode_error;
    if (over_limit) return "the response body is larger than request limit: " + std::to_string(options.body_limit);
    return std::nullopt;
  }

  // Failures told by libcurl's code alone, or by the code and what the transfer reached.
  std::optional<std::string> request_failure(CURLcode code) const {
    switch (code) {
      case CURLE_TOO_MANY_REDIRECTS:
        return "too many redirects";
      case CURLE_COULDNT_RESOLVE_HOST:
        return "host not found";
      case CURLE_COULDNT_RESOLVE_PROXY:
        return "proxy host not found: " + proxy_display(route.proxy);
      case CURLE_OPERATION_TIMEDOUT:
        // libcurl's own message tells the low-speed abort from a connect time-out, also on a
        // later hop of a redirect chain.
        if (detail(code).find("too slow") == std::string::npos) return "connection timed out after " + std::to_string(options.connect_timeout.count()) + " s";
        return too_slow();
      case CURLE_BAD_CONTENT_ENCODING:
        return (content_encoding.empty() ? std::string("content") : lossy_utf8(content_encoding)) +
               " decompression failed: " + detail(code);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: {
        // Only http and https are followed: a redirect elsewhere fails as a redirect.
        long redirects = 0;
        libcurl().curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        if (redirects > 0 || info_time(CURLINFO_REDIRECT_TIME_T) > 0) return "redirect failed: " + detail(code);
        return std::nullopt;
      }
      case CURLE_OUT_OF_MEMORY:
        // The request did not fit libcurl's request buffer, so nothing was sent.
        if (info_long(CURLINFO_REQUEST_SIZE) == 0) return address_too_long();
        return std::nullopt;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return "protocol: " + detail(code);
      default:
        return std::nullopt;
    }
  }

  // A failure before the proxy connected through to the target. libcurl only ever talks to the
  // proxy then, so a refused or broken connection is the proxy's failure, not the target's.
  std::optional<std::string> proxy_failure(CURLcode code) const {
    const bool via_proxy = !route.proxy.empty();
    const bool connected = info_time(CURLINFO_PRETRANSFER_TIME_T) > 0;
    if (!via_proxy || connected) return std::nullopt;
    long connect_code = 0;
    libcurl().curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
      return "CONNECT proxy failed: status " + std::to_string(connect_code);
    }
    if (code == CURLE_COULDNT_CONNECT && info_time(CURLINFO_CONNECT_TIME_T) == 0) {
      return "proxy connection failed: " + proxy_display(route.proxy);
    }
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
        code == CURLE_PROXY || code == CURLE_GOT_NOTHING) {
      return "CONNECT proxy failed: " + detail(code);
    }
    return std::nullopt;
  }

  // Everything else: the connection to the target, or libcurl's own words.
  std::string connection_failure(CURLcode code) const {
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        return "connection failed";
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: {
        long os_error = 0;
        libcurl().curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
        if (os_error != 0) return "io: " + os_error_text(os_error);
        return "io: " + detail(code);
      }
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
        return "io: " + detail(code);
      default:
        return detail(code);
    }
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const {
  long code = 0;
  libcurl().curl_easy_getinfo(transfer_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

const std::string& Response::content_type() const { return transfer_->content_type; }

std::expected<Response, std::string> http_get(std::string_view url, const HttpOptions& options) {
  // The proxy choice opens libcurl: without it the request fails like any other, and the rest of
  // the program goes on.
  auto route = proxy_from_environment();
  if (!route) return std::unexpected(std::move(route.error()));
  auto t = std::make_unique<Response::Transfer>();
  t->options = options;
  t->route = std::move(*route);
  t->multi = libcurl().curl_multi_init();
  t->easy = libcurl().curl_easy_init();
  ensure(t->multi != nullptr && t->easy != nullptr, "curl handles");
  CURL* easy = t->easy;
  const std::string address(url);

  // The address and the proxy settings come from input (a search text, a slug, the environment),
  // and libcurl refuses texts longer than it takes: that is an answer, not a reason to stop.
  t->address_size = address.size();
  if (libcurl().curl_easy_setopt(easy, CURLOPT_URL, address.c_str()) != CURLE_OK) return std::unexpected(t->address_too_long());
  std::string refused;
  const auto set = [&](CURLoption option, auto value, std::string_view what = "a setting") {
    if (!refused.empty()) return;
    const CURLcode code = libcurl().curl_easy_setopt(easy, option, value);
    if (code == CURLE_OK) return;
    refused = "the HTTP client refused " + std::string(what);
    if constexpr (std::is_same_v<decltype(value), const char*>) {
      if (value != nullptr) refused += " (" + std::to_string(std::strlen(value)) + " bytes)";
    }
    refused += ": ";
    refused += libcurl().curl_easy_strerror(code);
  };
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t->errors.data());
  set(CURLOPT_USERAGENT, USER_AGENT.data());
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The body limit counts the decoded bytes.
  set(CURLOPT_ACCEPT_ENCODING, ACCEPTED_CODINGS);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Always set both, so libcurl never consults a proxy variable of its own.
  set(CURLOPT_PROXY, t->route.proxy.c_str(), "the proxy address");
  set(CURLOPT_NOPROXY, t->route.no_proxy.c_str(), "the proxy bypass list");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(options.connect_timeout).count()));
  set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.min_speed));
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  set(CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str(), "the trust anchor file name");
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (!refused.empty()) return std::unexpected(std::move(refused));
  ensure(libcurl().curl_multi_add_handle(t->multi, easy) == CURLM_OK, "curl_multi_add_handle");

  t->run([&] { return t->body_started; });
  // A body over the limit is the reader's error, told once the status has had its say.
  if (t->finished && t->result != CURLE_OK && !t->over_limit) return std::unexpected(t->describe(t->result));

  const char* type = nullptr;
  if (libcurl().curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) t->content_type = type;
  Response response(std::move(t));
  const long status = response.status();
  if (status >= 400 && status <= 599) return std::unexpected("http status: " + std::to_string(status));
  return response;
}

namespace {

// Reads the whole body into `body` (a byte container).
template <typename Container>
std::expected<void, std::string> read_body_into(Response::Transfer& t, Container& body) {
  if (t.over_limit) return std::unexpected(t.describe(CURLE_WRITE_ERROR));
  if (t.content_encoding.empty()) {
    curl_off_t length = -1;
    libcurl().curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) body.reserve(std::min(static_cast<std::size_t>(length), t.options.body_limit));
  } else if constexpr (std::is_same_v<Container, std::string>) {
    body = std::move(t.held);
  } else {
    body.insert(body.end(), t.held.begin(), t.held.end());
  }
  std::string().swap(t.held);

  t.sink = &body;
  t.append = [](void* sink, const char* data, std::size_t n) {
    auto& out = *static_cast<Container*>(sink);
    out.insert(out.end(), data, data + n);
  };
  if (t.paused) {
    // Resuming hands over the data libcurl kept at once.
    t.paused = false;
    const CURLcode resumed = libcurl().curl_easy_pause(t.easy, CURLPAUSE_CONT);
    if (t.over_limit) return std::unexpected(t.describe(CURLE_WRITE_ERROR));
    if (resumed != CURLE_OK) return std::unexpected(t.describe(resumed));
  }
  t.run([&] { return t.over_limit; });
  if (t.over_limit) return std::unexpected(t.describe(CURLE_WRITE_ERROR));
  if (t.result != CURLE_OK) return std::unexpected(t.describe(t.result));
  // A connection closed before the end of a body without a length looks like a whole body to
  // HTTP; a coded one still says where it ends.
  if (t.decoder && !t.decoder->ended()) {
    return std::unexpected("io: transfer closed before the end of the " + t.decoder->coding() + "-compressed body");
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_body_bytes(Response response) {
  std::vector<std::uint8_t> body;
  auto done = read_body_into(*response.transfer_, body);
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<std::string, std::string> read_body_text(Response response) {
  const bool text_type = iequals_prefix(trim(response.content_type()), "text/");
  std::string text;
  auto done = read_body_into(*response.transfer_, text);
  if (!done) return std::unexpected(std::move(done.error()));
  if (text_type) {
    replace_invalid_utf8_bytes(text);
  } else if (!is_valid_utf8(text)) {
    return std::unexpected("io: stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace tamberlync::online
