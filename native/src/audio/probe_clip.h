#pragma once

#include <expected>
#include <string>

namespace tamberlync::audio {

// What decoding a file says about it, without keeping its samples.
enum class ProbeOutcome {
  Clip,       // it decodes to at least one sample
  NotAClip,   // the decoder refuses it or finds no sound in it; the reason says why
  Unknown,    // the decoder itself could not be loaded: nothing can be said of the file
};

struct Probe {
  ProbeOutcome outcome;
  std::string reason;
};

// Decodes the file at `path` as a pad would play it and tells whether it is a clip. The reason of
// a refusal is the decoder's own text ("unrecognised format", "no streams", ...), or "no sound in
// it" for a file that holds a stream but no samples.
Probe probe_clip(const std::string& path);

}  // namespace tamberlync::audio
