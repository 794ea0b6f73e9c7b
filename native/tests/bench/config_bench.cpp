// Start-up cost of the compiled-in configuration: building the application context (window icon
// decode included) and serving assets from the table.
#include <benchmark/benchmark.h>

#include "config/app_context.h"

namespace {

using tamberlync::config::build_app_context;
using tamberlync::config::embedded_asset_table;

// As start-up runs it: asks the desktop for its icon size (none here without a display).
void BM_build_app_context(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_app_context(embedded_asset_table()));
}
BENCHMARK(BM_build_app_context)->Unit(benchmark::kMicrosecond);

void BM_build_app_context_icon_32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_app_context(embedded_asset_table(), 32));
}
BENCHMARK(BM_build_app_context_icon_32)->Unit(benchmark::kMicrosecond);

void BM_load_default_window_icon(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tamberlync::config::load_default_window_icon(size));
}
BENCHMARK(BM_load_default_window_icon)->Arg(32)->Arg(40)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_get_asset(benchmark::State& state, const char* key) {
  const auto table = embedded_asset_table();
  for (auto _ : state) benchmark::DoNotOptimize(table.get(key));
}
BENCHMARK_CAPTURE(BM_get_asset, font, "/fonts/archivo.woff2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_get_asset, logo, "/logo.png")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_get_asset, missing, "/missing.html")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
