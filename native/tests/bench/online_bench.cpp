// Online library: scraping a 10 MiB result page, crafted pages next to ordinary ones of the same
// size, and downloading a 10 MiB clip next to `curl -o` of the same file from the same local server
// (scripts/bench-online prints the ratios).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../online/local_server.h"
#include "online/download.h"
#include "online/http.h"
#include "online/search.h"
#include "online/utf8.h"

namespace {

using namespace tamberlync::online;
namespace fs = std::filesystem;

constexpr std::size_t PAGE_SIZE = 10 * 1024 * 1024;

// A result page shaped like the site's: markup with a clip link every few hundred bytes.
std::string result_page(std::size_t size = PAGE_SIZE) {
  std::string page = "<!doctype html><html><head><title>results</title></head><body>\n";
  for (int i = 0; page.size() < size - 1024; ++i) {
    page += "<div class=\"instant\"><button class=\"small-button\" onclick=\"play('/media/sounds/clip-" +
            std::to_string(i) + ".mp3')\" title=\"Play\"></button>\n<a href=\"/sound/clip-" + std::to_string(i) +
            "\" class=\"instant-link\" aria-label=\"Clip &amp; number " + std::to_string(i) +
            "\">Clip number</a></div>\n";
  }
  page.append(size - page.size(), ' ');
  return page;
}

// A page made to be slow to scan: link starts without a label and without any ">" to end the tag.
std::string crafted_page(std::size_t size) {
  constexpr std::string_view piece = R"(href="/sound/a" )";
  std::string page;
  page.reserve(size);
  while (page.size() + piece.size() <= size) page += piece;
  page.append(size - page.size(), ' ');
  return page;
}

struct Site {
  testing::ProxyEnvironment env;
  testing::LibraryServer server;
  testing::TempDir scratch;
  Site() {
    server.route("/sounds/clip&page=1", 200, "text/html; charset=utf-8", result_page());
    std::string clip(PAGE_SIZE, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>((i * 7 + 3) % 251);
    server.route("/sounds/clip.mp3", 200, "audio/mpeg", clip);
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_ScrapeResultPage(benchmark::State& state) {
  const std::string page = result_page();
  std::size_t hits = 0;
  for (auto _ : state) {
    std::string text = page;
    replace_invalid_utf8_bytes(text);
    hits = scrape_hits(text).size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_ScrapeResultPage)->Unit(benchmark::kMillisecond);

// The two halves of the above: the text check and the pattern scan.
void BM_TextCheckResultPage(benchmark::State& state) {
  std::string page = result_page();
  for (auto _ : state) {
    replace_invalid_utf8_bytes(page);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_TextCheckResultPage)->Unit(benchmark::kMillisecond);

void BM_PatternScanResultPage(benchmark::State& state) {
  const std::string page = result_page();
  for (auto _ : state) benchmark::DoNotOptimize(scrape_hits(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PatternScanResultPage)->Unit(benchmark::kMillisecond);

// The pattern scan over an ordinary page and over a crafted one of the same size (the argument, in
// KiB): a hostile page must cost about what an ordinary one does (scripts/bench-online prints the ratio).
void BM_ScanOrdinaryPage(benchmark::State& state) {
  const std::string page = result_page(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(scrape_hits(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ScanOrdinaryPage)->Unit(benchmark::kMillisecond)->Arg(256)->Arg(1024)->Arg(10240);

void BM_ScanCraftedPage(benchmark::State& state) {
  const std::string page = crafted_page(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(scrape_hits(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ScanCraftedPage)->Unit(benchmark::kMillisecond)->Arg(256)->Arg(1024)->Arg(10240);

void BM_SearchSiteLocal(benchmark::State& state) {
  Site& s = site();
  const std::string base = s.server.url("/sounds/");
  for (auto _ : state) {
    auto hits = search_site("clip", 1, base);
    if (!hits) state.SkipWithError(hits.error().c_str());
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE_SIZE));
}
BENCHMARK(BM_SearchSiteLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchClipLocal(benchmark::State& state) {
  Site& s = site();
  const fs::path folder = s.scratch.path() / "ours";
  const std::string store = s.server.url("/sounds");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    auto path = fetch_clip(folder, "clip", store);
    if (!path) state.SkipWithError(path.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE_SIZE));
}
BENCHMARK(BM_FetchClipLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the curl tool writing the same file, a whole process per download. The counter
// curl_transfer_ms is curl's own time for the transfer, without its process start-up.
// Runs a program and answers the first line it prints, or nothing when it fails.
std::optional<std::string> first_line_of(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  char reply[256] = {};
  const ssize_t got = ::read(pipe_fds[0], reply, sizeof reply - 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0) return std::nullopt;
  return std::string(reply, static_cast<std::size_t>(got));
}

void BM_CurlToolLocal(benchmark::State& state) {
  Site& s = site();
  const std::string out = (s.scratch.path() / "curl.mp3").string();
  double transfer_seconds = 0;
  for (auto _ : state) {
    const auto reply = first_line_of({"curl", "-s", "-f", "--noproxy", "*", "-w", "%{time_total}", "-o", out,
                                      s.server.url("/sounds/clip.mp3")});
    if (!reply) {
      state.SkipWithError("curl failed");
      break;
    }
    transfer_seconds += std::strtod(reply->c_str(), nullptr);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAGE_SIZE));
  state.counters["curl_transfer_ms"] = 1000.0 * transfer_seconds / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_CurlToolLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// One GET and body read in this same program started afresh (`--read-once URL`), so that nothing
// the other benchmarks allocated counts: prints how far the peak resident size rose above the
// start, in KiB, then the read's outcome.
int read_once(const char* url) {
  const auto kib = [](std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(name)) return std::strtol(line.c_str() + name.size(), nullptr, 10);
    }
    return 0L;
  };
  const long start = kib("VmRSS:");
  auto response = http_get(url);
  auto body = response ? read_body_bytes(std::move(*response)) : std::unexpected(response.error());
  std::printf("%ld %s\n", kib("VmHWM:") - start, body ? "read" : body.error().c_str());
  return 0;
}

// A gzip answer of a few hundred kilobytes that decodes to 256 MiB: refused at the limit, holding no
// more than the limit meanwhile. The counter is the peak growth of the reading process.
void BM_GzipBombLocal(benchmark::State& state) {
  Site& s = site();
  double growth_kib = 0;
  for (auto _ : state) {
    const auto reply = first_line_of({"/proc/self/exe", "--read-once", s.server.url("/gzip-bomb/268435456")});
    if (!reply || reply->find("larger than request limit") == std::string::npos) {
      state.SkipWithError(reply ? reply->c_str() : "the reading process failed");
      break;
    }
    growth_kib = std::max(growth_kib, std::strtod(reply->c_str(), nullptr));
  }
  state.counters["peak_rss_growth_mib"] = growth_kib / 1024.0;
}
BENCHMARK(BM_GzipBombLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--read-once") return read_once(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
