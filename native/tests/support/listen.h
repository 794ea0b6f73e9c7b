#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/bench.h"

namespace tamberlync::test {

// Listening to the bench on a busy machine.
//
// When a stream's thread or the sound server is late, the sink plays a few milliseconds of
// silence in place of what the stream had not yet written. Lateness only ever takes sound away:
// it cannot make a tone louder, nor put a sound where silence belongs. So a recording in which
// something expected is missing or too quiet is made again, a few times, before the test judges
// it; a sound that is too loud, or heard where none belongs, is judged on the first recording.
// A program that plays a tone too quietly, or not at all, is too quiet in every recording.
inline constexpr int kListenAttempts = 5;

// (steady_tone(), declared in bench.h, judges only the stretches between dropouts, and says
// nothing is heard when no 50 ms stretch is free of them.)

// The median of `measure` over the consecutive windows of `window` samples in x (the whole of x
// when it is shorter): a dropout that spoils a window or two does not move it.
double median_over_windows(const std::vector<float>& x, size_t window,
                           const std::function<double(const std::vector<float>&)>& measure);

// Records `seconds` from `source` as record() does until `heard_all` finds in the recording
// everything that should be heard, at most kListenAttempts times; answers the last recording.
Recording listen(const std::string& source, double seconds, const std::function<bool(const Recording&)>& heard_all,
                 int channels = 2);

// The level of a 1 kHz tone that paplay plays into `sink`, as the cable's recording side
// ("cable_out") hears it, measured from where it arrives (a sink made a moment ago may start late):
// the loudest of up to three listenings, so a late start on a busy machine is not taken for
// silence. (Silence is thus listened for three times.)
double tone_heard_on_cable(const std::string& sink);

// A recording that runs from its construction until stop(), read on a thread of its own. A test
// that acts while it listens waits until the recorder is running (a busy machine can take a second
// or more to start parec and give it its stream) and stops it once what it waits for has played
// out, so the recording covers the action however late either side runs.
class Recorder {
 public:
  explicit Recorder(const std::string& source, int channels = 2, int rate = 48000);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Seconds of audio recorded so far.
  double seconds() const;
  // Waits until `seconds` of audio have been recorded in all; false when they have not within the
  // tests' patience (or the recorder ended).
  bool wait_for(double seconds);
  // Ends the recording; answers what was recorded.
  Recording stop();

 private:
  Recording rec_;
  mutable std::mutex mutex_;
  std::atomic<bool> ended_{false};
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
};

}  // namespace tamberlync::test
