/*
 * Helpers for the audio bench tests: running shell commands, recording a sound-server source
 * through parec and measuring it, driving an audio engine on its own thread and waiting for its
 * page events, and rebuilding the bench's devices through pactl. run() underlies most of them and
 * turns a failed command into a non-fatal test failure. EngineRunner's sender feeds the engine
 * thread, its events sink collects what the thread emits, and the wait methods drain that sink
 * into seen_.
 */
#include "support/bench.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>

#include "app/page_events.h"

namespace tamberlync::test {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

std::vector<float> Recording::channel(int c, size_t from_frame) const {
  std::vector<float> out;
  // Samples are interleaved: with 2 channels, channel 1 of frame 3 is samples[7].
  for (size_t f = from_frame; f < frames(); ++f) out.push_back(samples[f * channels + c]);
  return out;
}

Recording record(const std::string& source, double seconds, int channels, int rate) {
  Recording rec;
  rec.channels = channels;
  rec.rate = rate;
  // Counted in samples: 0.2 s at 48000 Hz on one channel is 9600 floats. seconds*rate is truncated
  // before the multiplication, so the count is always whole frames.
  size_t wanted = static_cast<size_t>(seconds * rate) * channels;
  // Recording from a null sink's monitor arrives in large chunks unless the fragment is small.
  std::string command = "parec --device=" + source + " --format=float32le --channels=" + std::to_string(channels) +
                        " --rate=" + std::to_string(rate) + " --latency-msec=20 --raw 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run parec";
    return rec;
  }
  rec.samples.resize(wanted);
  size_t got = 0;
  while (got < wanted) {
    size_t n = fread(rec.samples.data() + got, sizeof(float), wanted - got, pipe);
    // fread can return part of the count while parec is still writing; only end of stream stops
    // the loop early.
    if (n == 0) break;
    got += n;
  }
  rec.samples.resize(got);
  // parec records until its next write finds the pipe closed.
  pclose(pipe);
  EXPECT_EQ(got, wanted) << "recording from " << source << " ended early";
  return rec;
}

double rms(const std::vector<float>& x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / x.size());
}

double frequency(const std::vector<float>& x, int rate) {
  size_t crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    // A sine changes sign twice per period, zero counting as positive: 0.1 s at 48000 Hz of a 440
    // Hz tone has about 88 changes, and 88/2/0.1 = 440.
    if ((x[i - 1] < 0.0f) != (x[i] < 0.0f)) ++crossings;
  }
  if (x.empty()) return 0.0;
  return crossings / 2.0 / (static_cast<double>(x.size()) / rate);
}

double tone(const std::vector<float>& x, double freq, int rate) {
  if (x.empty()) return 0.0;
  // Goertzel filter: a second-order recursion tuned to freq, whose last two states give the power
  // of that one frequency.
  double w = 2.0 * M_PI * freq / rate;
  double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // 2*sqrt(power)/N is the sine's amplitude, about 1.0 for a full-scale sine at freq; the clamp
  // covers rounding below zero.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / x.size();
}

long onset(const std::vector<float>& x, float threshold) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) >= threshold) return static_cast<long>(i);
  }
  return -1;
}

void RecordingSink::emit(const audio::EngineEvent& event) {
  auto [name, payload] = app::page_event(event);
  // The event is converted before the lock, so only the append is guarded against take().
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(name), std::move(payload));
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingSink::take() {
  std::lock_guard lock(mutex_);
  // The list is emptied in the same locked step, so no event is taken twice or lost.
  return std::exchange(events_, {});
}

audio::DevicesResult set_devices(audio::Engine& engine, const std::string& mic, const std::string& cable,
                                 const std::string& monitor) {
  auto [reply, answer] = audio::OneShot<audio::DevicesResult>::make();
  engine.handle(audio::SetDevices{mic, cable, monitor, std::move(reply)});
  auto got = answer.receive();
  // An empty receive, meaning no reply came, becomes an error.
  if (!got) return std::unexpected("no answer");
  return *got;
}

EngineRunner::EngineRunner() {
  auto [sender, receiver] = audio::EngineChannel::make();
  sender_.emplace(std::move(sender));
  thread_ = std::thread([receiver = std::move(receiver), sink = events]() mutable {
    audio::audio_thread(std::move(receiver), sink);
  });
}

EngineRunner::~EngineRunner() {
  sender_.reset();
  thread_.join();
}

audio::DevicesResult EngineRunner::set_devices(const std::string& mic, const std::string& cable,
                                               const std::string& monitor) {
  auto [reply, answer] = audio::OneShot<audio::DevicesResult>::make();
  send(audio::SetDevices{mic, cable, monitor, std::move(reply)});
  auto got = answer.receive();
  if (!got) return std::unexpected("no answer");
  return *got;
}

std::optional<nlohmann::json> EngineRunner::wait_for(const std::string& name, const nlohmann::json& payload,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& e : events->take()) seen_.push_back(std::move(e));
    for (size_t i = 0; i < seen_.size(); ++i) {
      // The earliest match wins, a null payload matching any. It and everything before it leave
      // seen_, so the next wait sees only later events: with seen_ = [a, b, a], waiting for b
      // returns b and leaves [a]. The scan comes before the deadline test, so a zero timeout still
      // looks once.
      if (seen_[i].first == name && (payload.is_null() || seen_[i].second == payload)) {
        nlohmann::json found = seen_[i].second;
        seen_.erase(seen_.begin(), seen_.begin() + static_cast<long>(i) + 1);
        return found;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<nlohmann::json> EngineRunner::wait_for_each(const std::string& name, std::vector<nlohmann::json> payloads,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& e : events->take()) seen_.push_back(std::move(e));
    std::vector<nlohmann::json> missing = payloads;
    size_t last = 0;
    for (size_t i = 0; i < seen_.size() && !missing.empty(); ++i) {
      if (seen_[i].first != name) continue;
      // Each payload needs an event of its own, in any order, so one listed twice needs two
      // events. On success seen_ is cut after the last event used, dropping unmatched ones before
      // it; on timeout the unmatched payloads return and seen_ is kept.
      auto it = std::find(missing.begin(), missing.end(), seen_[i].second);
      if (it == missing.end()) continue;
      missing.erase(it);
      last = i;
    }
    if (missing.empty()) {
      seen_.erase(seen_.begin(), seen_.begin() + static_cast<long>(last) + 1);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<nlohmann::json> EngineRunner::next(const std::string& name, std::chrono::milliseconds timeout) {
  // Dropping pending and remembered events means only an event emitted after this call answers.
  events->take();
  seen_.clear();
  return wait_for(name, nullptr, timeout);
}

ToneFile::ToneFile(double freq, double seconds, int rate, int channels, double amplitude) {
  path_ = (dir_.path() / "tone.wav").string();
  // sox makes a 16-bit sine from no input; vol scales its amplitude.
  run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + path_ + " synth " +
      std::to_string(seconds) + " sine " + std::to_string(freq) + " vol " + std::to_string(amplitude));
}

std::vector<std::string> server_names(const std::string& kind) {
  auto list = nlohmann::json::parse(run("pactl -f json list " + kind));
  std::vector<std::string> out;
  for (const auto& item : list) {
    // pactl names a monitor's sink under "monitor_source" in its source list.
    if (kind == "sources" && !item.value("monitor_source", std::string()).empty()) continue;
    out.push_back(item["description"].get<std::string>());
  }
  return out;
}

std::vector<PlaybackStream> program_playback_streams() {
  std::map<uint32_t, std::string> sinks;
  for (const auto& sink : nlohmann::json::parse(run("pactl -f json list short sinks"))) {
    // Sink inputs name their sink by index, hence this map from index to name.
    sinks[sink["index"].get<uint32_t>()] = sink["name"].get<std::string>();
  }
  std::vector<PlaybackStream> out;
  for (const auto& input : nlohmann::json::parse(run("pactl -f json list sink-inputs"))) {
    const auto& props = input["properties"];
    if (props.value("application.name", std::string()) != "Tamberlync") continue;
    PlaybackStream stream;
    stream.index = input["index"].get<uint32_t>();
    auto sink = sinks.find(input["sink"].get<uint32_t>());
    if (sink != sinks.end()) stream.sink = sink->second;
    stream.name = props.value("media.name", std::string());
    stream.corked = input["corked"].get<bool>();
    out.push_back(std::move(stream));
  }
  return out;
}

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The bench's device commands, one a line.
std::vector<std::string> device_commands() {
  std::vector<std::string> lines;
  const char* devices = std::getenv("TAMBERLYNC_BENCH_DEVICES");
  EXPECT_NE(devices, nullptr) << "no audio bench";
  if (!devices) return lines;
  std::ifstream script(devices);
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The module a device command loads, or nothing.
std::string loaded_module(const std::string& line) {
  if (!line.starts_with("load-module ")) return "";
  // 12 is the length of "load-module "; the name runs to the next space or the end.
  auto name = line.substr(12);
  return name.substr(0, name.find(' '));
}

// Runs a device command through pactl, which both servers understand: the text after the module's
// name is its one argument.
void run_device_command(const std::string& line) {
  std::string module = loaded_module(line);
  if (module.empty()) {
    run("pactl " + line + " >/dev/null");
    return;
  }
  std::string arguments = line.substr(12 + module.size());
  // substr(1) drops the space after the name, and the rest goes quoted as one word: "load-module m
  // a=1 b=2" runs pactl load-module m 'a=1 b=2'.
  run("pactl load-module " + module + " " + shell_quote(arguments.empty() ? "" : arguments.substr(1)) + " >/dev/null");
}

}  // namespace

bool on_pipewire() {
  const char* server = std::getenv("TAMBERLYNC_BENCH_SERVER");
  return server && std::string(server) == "pipewire";
}

std::vector<std::string> device_names(audio::DeviceHost& host, audio::DataFlow flow) {
  std::vector<std::string> out;
  auto devices = host.devices();
  EXPECT_TRUE(devices) << devices.error().text();
  if (!devices) return out;
  for (const auto& d : *devices) {
    if (d.flow == flow && d.name) out.push_back(*d.name);
  }
  return out;
}

void restore_cable() {
  auto modules = nlohmann::json::parse(run("pactl -f json list modules"));
  auto has = [&](const std::string& argument) {
    return std::any_of(modules.begin(), modules.end(), [&](const nlohmann::json& m) {
      return m.value("argument", std::string()).find(argument) != std::string::npos;
    });
  };
  // Either text may appear anywhere in any module's argument; missing either one rebuilds the
  // whole bench.
  if (has("sink_name=cable_in") && has("source_name=cable_out")) return;
  rebuild_bench();
}

void rebuild_bench(const std::vector<std::pair<std::string, std::string>>& descriptions) {
  auto commands = device_commands();
  ASSERT_FALSE(commands.empty());
  // Endpoints are listed in the order they were made, so every device is made again in the
  // bench's own order: later tests see the bench exactly as the script left it. Only the modules
  // the bench loads are unloaded: the server's own (its protocols; PipeWire's modules, which it
  // refuses to unload) stay.
  std::vector<std::string> bench_modules;
  for (const auto& line : commands) {
    if (auto module = loaded_module(line); !module.empty()) bench_modules.push_back(module);
  }
  // One module a line, "index<TAB>name<TAB>argument"; PipeWire's own modules spread their
  // arguments over several lines, which start with no index.
  std::istringstream listed(run("pactl list short modules"));
  std::vector<std::string> ids;
  std::string line;
  while (std::getline(listed, line)) {
    auto tab = line.find('\t');
    // "12\tmodule-x\t..." counts; a continuation line, with no digits running up to its first tab,
    // does not.
    if (tab == std::string::npos || tab == 0 || line.find_first_not_of("0123456789") != tab) continue;
    std::string name = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    if (std::find(bench_modules.begin(), bench_modules.end(), name) != bench_modules.end()) {
      ids.push_back(line.substr(0, tab));
    }
  }
  // Later modules first. One that went with an earlier one (a remap source with its master) is
  // gone already.
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) run("pactl unload-module " + *id + " 2>/dev/null || true");
  for (auto line : commands) {
    for (const auto& [from, to] : descriptions) {
      // line is a copy, and the search resumes past the inserted text, so a replacement containing
      // its own search text cannot loop.
      for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
        line.replace(at, from.size(), to);
      }
    }
    run_device_command(line);
  }
  settle_bench();
}

void settle_bench() {
  if (!on_pipewire()) {
    // New null sinks of PulseAudio render in two-second blocks until the bench's small recordings
    // find them again.
    for (int i = 0; i < 50; ++i) {
      std::string sinks = run("pactl list sinks");
      size_t low = 0;
      for (size_t at = sinks.find("configured "); at != std::string::npos; at = sinks.find("configured ", at + 1)) {
        // Reads the number after "configured " (11 characters) with stoul, which stops at the
        // first non-digit.
        if (std::stoul(sinks.substr(at + 11)) <= 20000) ++low;
      }
      // Three such sinks end the wait early; otherwise it ends after 50 tries 100 ms apart, and
      // 2.1 s follows either way.
      if (low >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  // The test microphone is live again once it is heard at its level.
  for (int i = 0; i < 20; ++i) {
    auto mic = record("test_mic", 0.2, 1);
    // Up to 20 recordings of 0.2 s each before the failure below.
    if (steady_tone(mic.samples, 440.0, mic.rate) > 0.45) return;
  }
  ADD_FAILURE() << "the bench's test microphone did not come back";
}

}  // namespace tamberlync::test
