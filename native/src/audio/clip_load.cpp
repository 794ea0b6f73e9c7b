/*
 * Loads a clip for a list of output formats, using the cache when it can and otherwise opening a
 * decoder. load_clip identifies the file by device, inode, size and modification time, then asks
 * the ClipCache for a store per target. It uses cached stores only when every target is found.
 * Otherwise one opened decoder goes either to load_whole, which decodes into one shared
 * ClipStream, or to load_long, which gives each target its own ClipFeed and reopens the file for
 * every target after the first. ClipCache keeps weak entries by file and format, plus a
 * byte-bounded list of strong recent ones, under one mutex.
 */
#include "audio/clip_load.h"

#include <sys/stat.h>

#include <algorithm>

namespace tamberlync::audio {

std::optional<FileIdentity> identify_file(const std::string& path) {
  // A path with an embedded NUL would be cut short by c_str() and name another file, so it is
  // refused.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::shared_ptr<const ClipStore> ClipCache::find(const FileIdentity& file, const ClipTarget& target) {
  std::lock_guard guard(mutex_);
  auto it = held_.find(Key{file, target.rate, target.channels});
  if (it == held_.end()) return nullptr;
  auto store = it->second.lock();
  // An expired entry is erased as soon as it is found; the caller gets nullptr either way.
  if (!store) held_.erase(it);
  return store;
}

void ClipCache::keep(const FileIdentity& file, const std::vector<std::shared_ptr<const ClipStore>>& stores) {
  std::lock_guard guard(mutex_);
  for (const auto& store : stores) {
    if (!store || !store->complete()) continue;
    held_[Key{file, store->rate(), store->channels()}] = store;
    const size_t bytes = store->available() * store->channels() * sizeof(float);
    // A store larger than the whole recent budget is held only weakly: its entry lasts only while
    // something else keeps the store alive.
    if (bytes > RECENT_BYTES) continue;
    recent_.push_front(store);
    recent_bytes_ += bytes;
    while (recent_bytes_ > RECENT_BYTES) {
      const auto& last = recent_.back();
      recent_bytes_ -= last->available() * last->channels() * sizeof(float);
      recent_.pop_back();
    }
  }
  // Entries of clips gone for good.
  std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
}

void ClipCache::clear() {
  std::lock_guard guard(mutex_);
  recent_.clear();
  recent_bytes_ = 0;
  held_.clear();
}

namespace {

bool held_whole(const ClipDecoder& decoder, bool any_target) {
  // With no target, the clip counts as held whole, and prime alone decides whether it plays.
  if (!any_target) return true;
  auto frames = decoder.header_frames();
  // For example, at 48000 Hz a header may promise at most 1,440,000 frames; an unknown or
  // estimated length goes the long way.
  return frames && !decoder.length_estimated() && *frames <= uint64_t{WHOLE_CLIP_SECONDS} * decoder.rate();
}

LoadedClip load_whole(ClipDecoder decoder, const std::vector<ClipTarget>& targets, LoadedClip loaded) {
  std::shared_ptr<ClipStream> stream = ClipStream::from(std::move(decoder));
  for (const ClipTarget& target : targets) {
    auto buffer = stream->add_rate(target.rate, target.channels);
    if (!buffer) {
      loaded.failures.push_back(buffer.error());
      // An empty entry keeps targets aligned with the order of the request.
      loaded.targets.emplace_back();
      continue;
    }
    loaded.targets.push_back(LoadedTarget{std::move(*buffer), std::nullopt, nullptr});
  }
  // A file that fails before its first moments decode (no audio at all, junk after the header)
  // starts nothing.
  if (auto primed = stream->prime(); !primed) {
    loaded.refused = primed.error();
    return loaded;
  }
  for (size_t i = 0; i < targets.size(); ++i)
    if (loaded.targets[i]) loaded.targets[i]->length = stream->length_at(targets[i].rate);
  loaded.stream = std::move(stream);
  return loaded;
}

LoadedClip load_long(const std::string& path, ClipDecoder decoder, const std::vector<ClipTarget>& targets,
                     LoadedClip loaded) {
  // The decoder already opened serves the first target; every later target reopens the path, since
  // each feed owns its decoder.
  std::optional<ClipDecoder> first(std::move(decoder));
  for (const ClipTarget& target : targets) {
    std::optional<ClipDecoder> own;
    if (first) {
      own = std::move(first);
      first.reset();
    } else {
      auto opened = ClipDecoder::open(path);
      if (!opened) {
        loaded.failures.push_back(opened.error());
        loaded.targets.emplace_back();
        continue;
      }
      own.emplace(std::move(*opened));
    }
    auto feed = ClipFeed::create(std::move(*own), target.channels, target.rate);
    if (!feed) {
      loaded.failures.push_back(feed.error());
      loaded.targets.emplace_back();
      continue;
    }
    // A failed prime refuses the whole clip and returns at once with refused set.
    if (auto primed = (*feed)->prime(); !primed) {
      loaded.refused = primed.error();
      return loaded;
    }
    std::shared_ptr<ClipFeed> shared = std::move(*feed);
    loaded.targets.push_back(LoadedTarget{shared->buffer(), shared->length(), shared});
  }
  return loaded;
}

}  // namespace

LoadedClip load_clip(const std::string& path, const std::vector<ClipTarget>& targets, ClipCache& cache) {
  LoadedClip loaded;
  loaded.file = identify_file(path);
  if (loaded.file && !targets.empty()) {
    std::vector<std::shared_ptr<const ClipStore>> found;
    for (const ClipTarget& target : targets) {
      auto store = cache.find(*loaded.file, target);
      // Stops at the first miss; a partial hit falls through to decoding every target again.
      if (!store) break;
      found.push_back(std::move(store));
    }
    if (found.size() == targets.size()) {
      for (auto& store : found) {
        ClipBuffer buffer(store);
        Duration length = buffer.duration();
        loaded.targets.push_back(LoadedTarget{std::move(buffer), length, nullptr});
      }
      return loaded;
    }
  }
  auto decoder = ClipDecoder::open(path);
  if (!decoder) {
    loaded.refused = decoder.error();
    return loaded;
  }
  if (held_whole(*decoder, !targets.empty())) return load_whole(std::move(*decoder), targets, std::move(loaded));
  return load_long(path, std::move(*decoder), targets, std::move(loaded));
}

}  // namespace tamberlync::audio
