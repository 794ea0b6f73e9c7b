#include "audio/probe_clip.h"

#include "audio/decode_clip.h"
#include "audio/libav.h"

namespace tamberlync::audio {

Probe probe_clip(const std::string& path) {
  // Without the decoder a good clip would look as bad as any other file.
  if (auto loaded = load_libav(); !loaded) return {ProbeOutcome::Unknown, loaded.error()};
  auto clip = decode_clip(path);
  if (!clip) return {ProbeOutcome::NotAClip, clip.error()};
  if (clip->samples.empty()) return {ProbeOutcome::NotAClip, "no sound in it"};
  return {ProbeOutcome::Clip, {}};
}

}  // namespace tamberlync::audio
