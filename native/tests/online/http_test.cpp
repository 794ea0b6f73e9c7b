// The HTTP fetch helper against real local servers: statuses, redirects, limits, text reads,
// proxies, TLS and the time bounds.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local_server.h"
#include "online/http.h"
#include "online/utf8.h"

namespace tamberlync::online {
namespace {

using testing::Certificate;
using testing::closed_port;
using testing::LibraryServer;
using testing::ProxyEnvironment;
using testing::ProxyServer;
using testing::TempDir;

// The repeating pattern the library stand-in sends for /sized and /slow.
std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(((i % (251 * 64)) * 7 + 3) % 251);
  return out;
}

std::expected<std::string, std::string> get_text(const std::string& url, const HttpOptions& options = {}) {
  auto response = http_get(url, options);
  if (!response) return std::unexpected(response.error());
  return read_body_text(std::move(*response));
}

std::expected<std::vector<std::uint8_t>, std::string> get_bytes(const std::string& url, std::size_t limit = BODY_LIMIT,
                                                                HttpOptions options = {}) {
  options.body_limit = limit;
  auto response = http_get(url, options);
  if (!response) return std::unexpected(response.error());
  return read_body_bytes(std::move(*response));
}

// `data` in a content coding: "gzip", "zlib" or "raw" deflate data, or "br".
std::string compressed(std::string_view format, std::string_view data) {
  if (format == "br") {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
  }
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, format == "gzip" ? 15 + 16 : format == "raw" ? -15 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class HttpTest : public ::testing::Test {
 protected:
  ProxyEnvironment env;  // no proxy variable of the test's environment leaks in
  LibraryServer server;
};

TEST_F(HttpTest, FinalStatusDecidesSuccessAfterAtMostTenRedirects) {
  server.route("/missing", 404, "text/html", "<h1>gone</h1>");
  server.route("/broken", 503, "text/html", "down");
  server.route("/error-page", 200, "text/html", "<h1>error</h1>");
  server.route("/nothing", 204, "", "");
  server.route("/moved-nowhere", 302, "text/plain", "no location");
  struct Case {
    std::string target;
    std::expected<std::string, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"/missing", std::unexpected("http status: 404")},
      {"/broken", std::unexpected("http status: 503")},
      {"/error-page", "<h1>error</h1>"},
      {"/nothing", ""},
      {"/moved-nowhere", "no location"},
      {"/redirect/1", "arrived"},
      {"/redirect/10", "arrived"},
      {"/redirect/11", std::unexpected("too many redirects")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_text(server.url(c.target)), c.answer) << c.target;
  }
  // Ten redirects then the answer: the eleventh request is the last one made.
  const auto targets = server.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/redirect/0"), 2);
}

TEST_F(HttpTest, StatusAndContentTypeOfTheFinalResponse) {
  server.route("/page", 200, "text/html; charset=utf-8", "x");
  auto response = http_get(server.url("/page"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->content_type(), "text/html; charset=utf-8");
}

TEST_F(HttpTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  const std::string too_big = "the response body is larger than request limit: 10485760";
  for (const std::string encoding : {"length", "chunked", "gzip"}) {
    SCOPED_TRACE(encoding);
    const auto exact = get_bytes(server.url("/sized/" + std::to_string(BODY_LIMIT) + "?enc=" + encoding));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_TRUE(*exact == pattern_bytes(BODY_LIMIT));
    EXPECT_EQ(get_bytes(server.url("/sized/" + std::to_string(BODY_LIMIT + 1) + "?enc=" + encoding)),
              std::unexpected(too_big));
  }
  // The limit counts decoded bytes: 50 MB of one letter is a few kilobytes on the wire.
  EXPECT_EQ(get_bytes(server.url("/sized/50000000?enc=gzip&fill=a")), std::unexpected(too_big));
  EXPECT_EQ(get_bytes(server.url("/sized/11?fill=a"), 10),
            std::unexpected(std::string("the response body is larger than request limit: 10")));
  EXPECT_EQ(get_bytes(server.url("/sized/10?fill=a"), 10), std::vector<std::uint8_t>(10, 'a'));
}

TEST_F(HttpTest, CompressedBodyThatDecodesFarPastTheLimitStopsAtTheLimit) {
  // A few hundred kilobytes on the wire that decode to 65 MiB and 256 MiB of zeros.
  for (const std::size_t decoded : {std::size_t{65} << 20, std::size_t{256} << 20}) {
    const std::string bomb = server.url("/gzip-bomb/" + std::to_string(decoded));
    SCOPED_TRACE(bomb);
    EXPECT_EQ(get_bytes(bomb), std::unexpected(std::string("the response body is larger than request limit: 10485760")));
    EXPECT_EQ(get_text(bomb), std::unexpected(std::string("the response body is larger than request limit: 10485760")));
    EXPECT_EQ(get_bytes(bomb, 10), std::unexpected(std::string("the response body is larger than request limit: 10")));
  }
}

TEST_F(HttpTest, InputThatTheClientRefusesIsAnsweredWithAText) {
  // libcurl builds a request in 1 MiB and takes texts of up to 8,000,000 bytes.
  const std::string base = server.url("/long/");
  const auto address = [&](std::size_t size) { return base + std::string(size - base.size(), 'a'); };
  const auto too_long = [](std::size_t size) {
    return std::unexpected("the HTTP client cannot send an address this long: " + std::to_string(size) + " bytes");
  };
  struct Case {
    std::string url;
    std::string no_proxy;
    std::expected<std::vector<std::uint8_t>, std::string> answer;
  };
  const std::vector<Case> cases = {
      // Sent; the stand-in refuses so long a request line.
      {address(100'000), "", std::unexpected(std::string("http status: 414"))},
      {address(2'000'000), "", too_long(2'000'000)},
      {address(8'000'000), "", too_long(8'000'000)},
      {address(8'000'001), "", too_long(8'000'001)},
      {address(10 << 20), "", too_long(10 << 20)},
      {server.url("/sized/3"), std::string(8'000'001, 'x'),
       std::unexpected(std::string("the HTTP client refused the proxy bypass list (8000001 bytes): "
                                   "A libcurl function was given a bad argument"))},
  };
  for (const auto& c : cases) {
    env.set("NO_PROXY", c.no_proxy);
    EXPECT_EQ(get_bytes(c.url), c.answer) << c.url.size() << " bytes, bypass list of " << c.no_proxy.size();
  }
}

TEST_F(HttpTest, HeaderSectionOverSixtyFourKibibytesIsRefused) {
  EXPECT_EQ(get_text(server.url("/headers/65536")), "ok");
  EXPECT_EQ(get_text(server.url("/headers/65537")), std::unexpected(std::string("response header is too big: 65537 > 65536")));
  EXPECT_EQ(get_text(server.url("/headers/200000")).error().substr(0, 28), "response header is too big: ");
}

TEST_F(HttpTest, TextReadsReplaceInvalidBytesOnlyUnderTextTypes) {
  const std::string body = "ab\xFF" "cd \xE2\x82";  // a stray byte and a cut-short sequence at the end
  const std::string utf8_error = "io: stream did not contain valid UTF-8";
  struct Case {
    std::string content_type;
    std::string body;
    std::expected<std::string, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"text/html", body, "ab?cd ??"},
      {"text/plain; charset=iso-8859-1", body, "ab?cd ??"},
      {"Text/HTML", body, "ab?cd ??"},
      {"application/octet-stream", body, std::unexpected(utf8_error)},
      {"", body, std::unexpected(utf8_error)},
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/html", "\xF0\x9F\x94\x8A horn", "\xF0\x9F\x94\x8A horn"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = "/text/" + std::to_string(n++);
    server.route(target, 200, c.content_type, c.body);
    EXPECT_EQ(get_text(server.url(target)), c.answer) << c.content_type;
  }
}

TEST_F(HttpTest, ServerSeesExactlyOneUserAgent) {
  ASSERT_TRUE(get_text(server.url("/redirect/1")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    std::vector<std::string> agents;
    for (const auto& header : request["headers"]) {
      std::string name = header[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "user-agent") agents.push_back(header[1]);
    }
    EXPECT_EQ(agents, std::vector<std::string>{"Tamberlync/0.1.0"});
  }
}

TEST_F(HttpTest, BrokenTransfersReadAsTheirCause) {
  // A connection that ends or is reset half-way through the body.
  for (const std::string target : {"/truncated", "/reset"}) {
    const auto cut = get_bytes(server.url(target));
    ASSERT_FALSE(cut) << target;
    EXPECT_TRUE(cut.error().starts_with("io: ")) << cut.error();
  }
  const auto bad_gzip = get_bytes(server.url("/bad-gzip"));
  ASSERT_FALSE(bad_gzip);
  EXPECT_TRUE(bad_gzip.error().starts_with("gzip decompression failed: ")) << bad_gzip.error();
  EXPECT_EQ(get_bytes("http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
            std::unexpected(std::string("connection failed")));
  EXPECT_EQ(get_bytes("http://no-such-host.invalid/"), std::unexpected(std::string("host not found")));
  // Only http and https are followed.
  server.route("/to-file", 302, "text/plain", "", {{"Location", "file:///etc/passwd"}});
  const auto elsewhere = get_bytes(server.url("/to-file"));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().starts_with("redirect failed: ")) << elsewhere.error();
  const auto ftp = get_bytes("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_FALSE(ftp.error().starts_with("redirect failed: ")) << ftp.error();
}

TEST_F(HttpTest, CompressedBodiesCutOffByAClosedConnectionFail) {
  // Bodies without a length end where the connection does: only the coded stream tells a whole
  // body from a cut one, whether half of it is missing or only its last bytes (the gzip and zlib
  // checks, the end of the last block).
  const std::vector<std::uint8_t> pattern = pattern_bytes(300'000);
  const std::string original(pattern.begin(), pattern.end());
  struct Case {
    std::string coding;  // as the server names it
    std::string format;
  };
  for (const Case& c : std::vector<Case>{{"gzip", "gzip"}, {"x-gzip", "gzip"}, {"deflate", "zlib"}, {"deflate", "raw"},
                                         {"br", "br"}}) {
    SCOPED_TRACE(c.coding + " as " + c.format);
    const std::string body = compressed(c.format, original);
    const std::vector<std::pair<std::string, std::string>> headers = {{"Content-Encoding", c.coding}};
    const std::string name = "/" + c.format + "-" + c.coding;
    server.route(name + "/whole", 200, "application/octet-stream", body, headers, true);
    EXPECT_EQ(get_bytes(server.url(name + "/whole")), pattern);
    const std::string cut_text = "io: transfer closed before the end of the " + c.coding + "-compressed body";
    for (const std::size_t kept : {body.size() / 2, body.size() - 4}) {
      SCOPED_TRACE(kept);
      const std::string target = name + "/cut-" + std::to_string(kept);
      server.route(target, 200, "text/html", body.substr(0, kept), headers, true);
      EXPECT_EQ(get_bytes(server.url(target)), std::unexpected(cut_text));
      EXPECT_EQ(get_text(server.url(target)), std::unexpected(cut_text));
    }
  }
}

TEST_F(HttpTest, TimeBoundsEndHangingConnectionsAndStalledTransfers) {
  HttpOptions quick;
  quick.connect_timeout = std::chrono::seconds(1);
  quick.stall_timeout = std::chrono::seconds(1);
  LibraryServer silent({.tls = std::nullopt, .silent = true});
  // TCP connects, but the TLS handshake never gets an answer.
  EXPECT_EQ(get_bytes("https://127.0.0.1:" + std::to_string(silent.port()) + "/", BODY_LIMIT, quick),
            std::unexpected(std::string("connection timed out after 1 s")));
  const std::string stalled = "transfer stalled: nothing received for 1 s";
  EXPECT_EQ(get_bytes(server.url("/stall"), BODY_LIMIT, quick), std::unexpected(stalled));
  auto response = http_get(server.url("/stall-body"), quick);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(read_body_bytes(std::move(*response)), std::unexpected(stalled));
}

TEST_F(HttpTest, TransferBelowTheSpeedFloorForTheWholeWindowEndsWithItsOwnText) {
  HttpOptions window;
  window.stall_timeout = std::chrono::seconds(2);
  // Twenty bytes a second would take hours over a clip.
  EXPECT_EQ(get_bytes(server.url("/trickle/20/100000"), BODY_LIMIT, window),
            std::unexpected(std::string("transfer too slow: less than 16384 bytes/s for 2 s")));
  // Far above the floor, a transfer longer than the window goes through.
  const auto brisk = get_bytes(server.url("/trickle/1048576/3145728"), BODY_LIMIT, window);
  ASSERT_TRUE(brisk) << brisk.error();
  EXPECT_TRUE(*brisk == pattern_bytes(3145728));
}

TEST_F(HttpTest, TlsUsesTheGivenTrustAnchorAndRefusesUnknownCertificates) {
  TempDir dir;
  const Certificate certificate = testing::make_certificate(dir.path());
  LibraryServer tls({.tls = certificate, .silent = false});
  tls.route("/secure", 200, "text/plain", "sealed");
  HttpOptions trusting;
  trusting.ca_file = certificate.cert.string();
  EXPECT_EQ(get_text(tls.url("/secure"), trusting), "sealed");
  const auto untrusted = get_text(tls.url("/secure"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

// --- proxies -------------------------------------------------------------------------------

TEST(ProxyChoice, FirstUsableVariableWinsAndTheBypassListComesFromOneVariable) {
  ProxyEnvironment env;
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;
    std::string proxy;
    std::string no_proxy;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{{"http_proxy", "proxy.lan:3128"}}, "http://proxy.lan:3128", ""},
      {{{"ALL_PROXY", "http://"}, {"HTTPS_PROXY", "http://good:1"}}, "http://good:1", ""},
      {{{"ALL_PROXY", "ftp://files:21"}, {"all_proxy", "socks5h://s:1080"}}, "socks5h://s:1080", ""},
      {{{"ALL_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1", ""},
      {{{"HTTPS_PROXY", "http://\xFF:1"}, {"HTTP_PROXY", "http://c:3"}}, "http://c:3", ""},
      {{{"https_proxy", ""}, {"HTTP_PROXY", "http://d:4"}}, "http://d:4", ""},
      {{{"NO_PROXY", "a.lan"}, {"no_proxy", "b.lan"}}, "", "a.lan"},
      {{{"NO_PROXY", ""}, {"no_proxy", "b.lan"}}, "", ""},
      {{{"no_proxy", "b.lan,c.lan"}}, "", "b.lan,c.lan"},
  };
  for (const auto& c : cases) {
    env.clear();
    std::string label;
    for (const auto& [name, value] : c.variables) {
      env.set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    const auto choice = proxy_from_environment();
    ASSERT_TRUE(choice.has_value()) << choice.error();
    EXPECT_EQ(choice->proxy, c.proxy) << label;
    EXPECT_EQ(choice->no_proxy, c.no_proxy) << label;
  }
}

class ProxyTest : public HttpTest {
 protected:
  ProxyServer proxy;
  bool went_through_proxy(std::size_t before) const { return proxy.requests().size() > before; }
};

TEST_F(ProxyTest, UnusableAllProxyIsPassedOverForAUsableHttpsProxy) {
  env.set("ALL_PROXY", "not a proxy address");
  env.set("HTTPS_PROXY", proxy.address());
  EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], server.url("/redirect/0"));
}

TEST_F(ProxyTest, HttpsTargetIsTunnelledThroughAnHttpProxy) {
  TempDir dir;
  const Certificate certificate = testing::make_certificate(dir.path());
  LibraryServer tls({.tls = certificate, .silent = false});
  tls.route("/secure", 200, "text/plain", "through the tunnel");
  env.set("http_proxy", proxy.address());
  HttpOptions trusting;
  trusting.ca_file = certificate.cert.string();
  EXPECT_EQ(get_text(tls.url("/secure"), trusting), "through the tunnel");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["target"], "127.0.0.1:" + std::to_string(tls.port()));
  EXPECT_EQ(tls.targets(), std::vector<std::string>{"/secure"});
}

TEST_F(ProxyTest, NoProxyBeatsLowerCaseNoProxy) {
  env.set("HTTP_PROXY", proxy.address());
  struct Case {
    std::string upper;
    std::string lower;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"elsewhere.lan", "127.0.0.1", true},
      {"127.0.0.1", "", false},
      {"", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    env.set("NO_PROXY", c.upper);
    env.set("no_proxy", c.lower);
    const std::size_t before = proxy.requests().size();
    EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
    EXPECT_EQ(went_through_proxy(before), c.proxied) << "NO_PROXY=" << c.upper << " no_proxy=" << c.lower;
  }
  ::unsetenv("NO_PROXY");
  const std::size_t before = proxy.requests().size();
  EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
  EXPECT_FALSE(went_through_proxy(before)) << "no_proxy alone names the host";
}

TEST_F(ProxyTest, ChangedVariablesChangeTheNextCallsRoute) {
  ProxyServer second;
  env.set("HTTP_PROXY", proxy.address());
  EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
  env.set("HTTP_PROXY", second.address());
  EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
  env.clear();
  EXPECT_EQ(get_text(server.url("/redirect/0")), "arrived");
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ProxyTest, ProxyFailuresReadAsProxyFailures) {
  const int dead = closed_port();
  env.set("HTTP_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(dead));
  EXPECT_EQ(get_text(server.url("/redirect/0")),
            std::unexpected("proxy connection failed: 127.0.0.1:" + std::to_string(dead)));
  EXPECT_EQ(get_text("https://127.0.0.1:" + std::to_string(server.port()) + "/"),
            std::unexpected("proxy connection failed: 127.0.0.1:" + std::to_string(dead)));

  ProxyServer refusing(ProxyServer::Mode::Deny);
  env.set("HTTP_PROXY", refusing.address());
  EXPECT_EQ(get_text("https://127.0.0.1:" + std::to_string(server.port()) + "/"),
            std::unexpected(std::string("CONNECT proxy failed: status 403")));
  env.set("HTTP_PROXY", "http://no-such-proxy.invalid:3128");
  EXPECT_EQ(get_text(server.url("/redirect/0")),
            std::unexpected(std::string("proxy host not found: no-such-proxy.invalid:3128")));
}

// --- text helpers --------------------------------------------------------------------------

TEST(Utf8, EveryByteOutsideAWellFormedSequenceIsReplaced) {
  struct Case {
    std::string in;
    std::string questioned;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", true},
      {"\xC0\xAF", "??", false},              // overlong "/"
      {"\xE0\x80\xAF", "???", false},         // overlong, three bytes
      {"\xED\xA0\x80", "???", false},         // a surrogate
      {"\xF4\x90\x80\x80", "????", false},    // past U+10FFFF
      {"\xF5\x80", "??", false},
      {"a\x80" "b", "a?b", false},            // stray continuation byte
      {"\xE2\x82" "A", "??A", false},         // cut short before an ASCII byte
      {"ok\xF0\x9F\x8E", "ok???", false},     // cut short at the end
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    replace_invalid_utf8_bytes(text);
    EXPECT_EQ(text, c.questioned);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.questioned;
  }
  EXPECT_EQ(lossy_utf8("/home/\xFFx"), "/home/\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace tamberlync::online
