#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/clip_buffer.h"
#include "audio/clip_feed.h"
#include "audio/clip_stream.h"
#include "audio/duration.h"

namespace tamberlync::audio {

// A clip up to this long is held whole, in the output's format, and shared by every press of it
// while it is held: it replays and seeks at once. A longer one (or one whose length the header
// does not tell for sure) is played from its file by a feed per voice, which holds a few seconds.
inline constexpr uint32_t WHOLE_CLIP_SECONDS = 30;

// The format of one output a clip plays on.
struct ClipTarget {
  uint32_t rate = 0;
  uint16_t channels = 0;
};

// Which file, as the system knows it: a file rewritten or replaced is another one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identify_file(const std::string& path);

// Whole short clips already decoded, by file and format: a press of a clip held here decodes
// nothing. Entries live while a voice plays them, and the most recent ones a while longer, within
// a share of the memory budget. Safe to use from any thread.
class ClipCache {
 public:
  static constexpr size_t RECENT_BYTES = size_t{64} << 20;

  std::shared_ptr<const ClipStore> find(const FileIdentity& file, const ClipTarget& target);
  // Keeps `stores`, each whole and complete, as the clip of `file`.
  void keep(const FileIdentity& file, const std::vector<std::shared_ptr<const ClipStore>>& stores);
  void clear();

 private:
  using Key = std::tuple<FileIdentity, uint32_t, uint16_t>;
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<const ClipStore>> held_;
  std::deque<std::shared_ptr<const ClipStore>> recent_;  // newest first
  size_t recent_bytes_ = 0;
};

// One output's part of a loaded clip.
struct LoadedTarget {
  ClipBuffer buffer;
  std::optional<Duration> length;
  std::shared_ptr<ClipFeed> feed;  // the long clip's feed, to start once its voice plays
};

// A clip made ready to play on its outputs, off the engine's thread.
struct LoadedClip {
  // Why nothing starts (the file cannot be opened or has no audio), if so.
  std::optional<std::string> refused;
  // One per target, in the targets' order; nothing where that output could not take the clip.
  std::vector<std::optional<LoadedTarget>> targets;
  // Why an output could not take it, one line per such output.
  std::vector<std::string> failures;
  // A short clip still being decoded: its decoding goes on once its voices play.
  std::shared_ptr<ClipStream> stream;
  std::optional<FileIdentity> file;
};

// Opens the clip at `path` and decodes its first moments for every target (or, with no target, to
// tell whether it plays at all), short clips from the cache when they are there. Takes time in
// proportion to nothing but the file's header and first moments.
LoadedClip load_clip(const std::string& path, const std::vector<ClipTarget>& targets, ClipCache& cache);

}  // namespace tamberlync::audio
