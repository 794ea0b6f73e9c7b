#pragma once

#include <expected>
#include <string>

namespace tamberlync::audio {

// What a look at a file says about it, without keeping its samples.
enum class ProbeOutcome {
  Clip,       // it decodes to at least one sample and lasts at most MAX_CLIP_SECONDS
  NotAClip,   // the decoder refuses it, finds no sound in it or finds it too long; the reason says why
  Unknown,    // the decoder itself could not be loaded: nothing can be said of the file
};

struct Probe {
  ProbeOutcome outcome;
  std::string reason;
};

// Tells whether the file at `path` is a clip a pad would play, in memory and time that do not grow
// with the clip's length. The decoder opens the file as a pad would and decodes its first samples;
// the length is then counted from the container's packets, whose durations the frame headers (or
// the container's index) tell, without decoding them. A stream whose packets do not all tell
// their duration is decoded to the end instead, each block dropped once counted.
// The reason of a refusal is the decoder's own text ("unrecognised format", "no streams", ...),
// "too long: ..." for a clip that goes on past MAX_CLIP_SECONDS, or "no sound in it" for a file that
// holds a stream but no samples.
Probe probe_clip(const std::string& path);

}  // namespace tamberlync::audio
