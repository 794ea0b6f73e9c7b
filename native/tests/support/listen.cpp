#include "support/listen.h"

#include <algorithm>
#include <iostream>
#include <thread>

namespace tamberlync::test {

namespace {

// Where a playback stream had not written in time the sink plays exact silence in its place; no
// tone the tests play holds a run this long of exact zeros.
constexpr size_t kDropoutRun = 16;

// Whether each sample of x lies in a dropout.
std::vector<bool> dropouts(const std::vector<float>& x) {
  std::vector<bool> out(x.size(), false);
  size_t run = 0;
  for (size_t i = 0; i <= x.size(); ++i) {
    if (i < x.size() && x[i] == 0.0f) {
      ++run;
      continue;
    }
    if (run >= kDropoutRun) std::fill(out.begin() + static_cast<long>(i - run), out.begin() + static_cast<long>(i), true);
    run = 0;
  }
  return out;
}

}  // namespace

double steady_tone(const std::vector<float>& x, double freq, int rate) {
  // 50 ms windows hold a whole number of periods of every tone the tests play, so one tone does
  // not leak into the level of another. A window is placed only where no dropout falls in it.
  const size_t window = static_cast<size_t>(rate) / 20;
  const auto gaps = dropouts(x);
  std::vector<double> levels;
  size_t at = 0;
  while (at + window <= x.size()) {
    auto gap = std::find(gaps.begin() + static_cast<long>(at), gaps.begin() + static_cast<long>(at + window), true);
    if (gap == gaps.begin() + static_cast<long>(at + window)) {
      levels.push_back(tone(std::vector<float>(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + window)), freq, rate));
      at += window;
    } else {
      at = static_cast<size_t>(std::find(gap, gaps.end(), false) - gaps.begin());
    }
  }
  if (levels.empty()) return x.size() < window ? tone(x, freq, rate) : 0.0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<long>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

double median_over_windows(const std::vector<float>& x, size_t window,
                           const std::function<double(const std::vector<float>&)>& measure) {
  std::vector<double> values;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    values.push_back(measure(std::vector<float>(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + window))));
  }
  if (values.empty()) return measure(x);
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

Recording listen(const std::string& source, double seconds, const std::function<bool(const Recording&)>& heard_all,
                 int channels) {
  Recording rec;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    rec = record(source, seconds, channels);
    if (heard_all(rec)) break;
    // Said in the test's output, so that a machine that keeps the tests listening again is noticed.
    std::cout << "heard too little on " << source << " (recording " << attempt + 1 << "); listening again\n";
  }
  return rec;
}

double tone_heard_on_cable(const std::string& sink) {
  ToneFile tone(1000.0, 3.0);
  double loudest = 0.0;
  for (int attempt = 0; attempt < 3 && loudest <= 0.45; ++attempt) {
    std::thread player([&] { run("paplay --device=" + sink + " " + tone.path()); });
    auto cable = record("cable_out", 3.0);
    player.join();
    auto left = cable.channel(0);
    long arrived = onset(left, 0.2f);
    if (arrived < 0 || left.size() < static_cast<size_t>(arrived) + cable.rate / 2) continue;
    std::vector<float> heard(left.begin() + arrived, left.begin() + arrived + cable.rate / 2);
    loudest = std::max(loudest, steady_tone(heard, 1000.0, cable.rate));
  }
  return loudest;
}

}  // namespace tamberlync::test
