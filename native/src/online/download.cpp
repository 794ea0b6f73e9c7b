#include "online/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "online/sites.h"
#include "online/utf8.h"

namespace tamberlync::online {

namespace {

std::string os_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// One mutex per clip path that some call is working on; entries go when their last user leaves.
class ClipLocks {
 public:
  class Hold {
   public:
    Hold(ClipLocks& owner, std::map<std::string, std::pair<std::mutex, int>>::iterator entry)
        : owner_(owner), entry_(entry) {
      entry_->second.first.lock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      entry_->second.first.unlock();
      std::lock_guard guard(owner_.mutex_);
      if (--entry_->second.second == 0) owner_.entries_.erase(entry_);
    }

   private:
    ClipLocks& owner_;
    std::map<std::string, std::pair<std::mutex, int>>::iterator entry_;
  };

  Hold hold(const std::string& key) {
    std::unique_lock guard(mutex_);
    auto entry = entries_.try_emplace(key).first;
    ++entry->second.second;
    guard.unlock();
    return Hold(*this, entry);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::mutex, int>> entries_;
};

ClipLocks& clip_locks() {
  static ClipLocks locks;
  return locks;
}

// Writes all bytes to `path`, creating the file or truncating it.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

bool valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (const char c : slug) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::expected<std::string, std::string> fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug,
                                                   std::string_view file_store_base, const HttpOptions& options) {
  if (!valid_slug(slug)) return std::unexpected("bad slug: " + lossy_utf8(slug));
  const std::filesystem::path clip = sounds_folder / (std::string(slug) + ".mp3");
  const std::string answer = lossy_utf8(clip.native());
  const auto present = [&] {
    // Anything at all standing there (even an empty file or a folder) counts as the clip.
    struct stat info;
    return ::stat(clip.c_str(), &info) == 0;
  };
  if (present()) return answer;

  // Overlapping calls for one clip must not write the same temporary file at once: the later
  // one waits here and then finds the clip the earlier one saved.
  const auto hold = clip_locks().hold(clip.native());
  if (present()) return answer;

  std::string address(file_store_base);
  address += '/';
  address += slug;
  address += ".mp3";
  auto response = http_get(address, options);
  if (!response) return std::unexpected(std::move(response.error()));
  auto bytes = read_body_bytes(std::move(*response));
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  std::error_code error;
  std::filesystem::create_directories(sounds_folder, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  std::filesystem::path part = clip;
  part.replace_extension("part");
  if (auto written = write_whole_file(part, *bytes); !written) return std::unexpected(std::move(written.error()));
  // The clip only ever comes into being whole, through this rename.
  if (::rename(part.c_str(), clip.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return answer;
}

std::expected<std::string, std::string> fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug) {
  return fetch_clip(sounds_folder, slug, FILE_STORE_BASE);
}

std::expected<std::string, std::string> download_clip(const std::expected<std::filesystem::path, std::string>& data_dir,
                                                      std::string_view slug) {
  if (!data_dir) return std::unexpected(data_dir.error());
  return fetch_clip(*data_dir / "sounds", slug);
}

}  // namespace tamberlync::online
