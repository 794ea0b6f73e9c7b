#include "online/download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "online/sites.h"
#include "online/utf8.h"

namespace tamberlync::online {

namespace {

std::string os_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The clips being fetched, each with the calls waiting for its outcome. Overlapping calls for one
// clip must not write the same temporary file at once, and a waiting call must not hold a thread:
// it leaves its `done` here and the fetching call answers it.
class Fetches {
 public:
  // Whether the caller is to fetch `clip`; when another call already is, `done` joins its waiters.
  bool start_or_wait(const std::string& clip, ClipDone& done) {
    std::lock_guard guard(mutex_);
    auto [entry, fresh] = waiting_.try_emplace(clip);
    if (!fresh) entry->second.push_back(std::move(done));
    return fresh;
  }
  // Whether `clip` was found to be a clip earlier in this run; `mark` records that it was.
  bool checked(const std::string& clip) {
    std::lock_guard guard(mutex_);
    return checked_.contains(clip);
  }
  void mark_checked(const std::string& clip) {
    std::lock_guard guard(mutex_);
    checked_.insert(clip);
  }
  // Ends the fetch of `clip` and hands over its waiters.
  std::vector<ClipDone> finish(const std::string& clip) {
    std::lock_guard guard(mutex_);
    auto entry = waiting_.find(clip);
    std::vector<ClipDone> waiters = std::move(entry->second);
    waiting_.erase(entry);
    return waiters;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ClipDone>> waiting_;
  std::set<std::string> checked_;
};

Fetches& fetches() {
  static Fetches all;
  return all;
}

// Waits for what a call hands to its `done`.
template <typename Call>
ClipAnswer wait_for(Call call) {
  auto answer = std::make_shared<std::promise<ClipAnswer>>();
  auto future = answer->get_future();
  call([answer](ClipAnswer outcome) { answer->set_value(std::move(outcome)); });
  return future.get();
}

// Writes all bytes to `fd`.
std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Six letters or digits that no other download is likely to pick at the same moment.
std::string random_tag() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  ssize_t got;
  do got = ::getrandom(bytes.data(), bytes.size(), 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(bytes.size())) {
    // getrandom cannot fail once the kernel's pool is ready; should it anyway, the time serves.
    std::uint64_t t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : bytes) b = static_cast<unsigned char>(t >> 8 * (&b - bytes.data()));
  }
  std::string tag;
  for (unsigned char b : bytes) tag += alphabet[b % (sizeof alphabet - 1)];
  return tag;
}

// The partial file of one download: a name made fresh inside the sounds folder, created by this
// program alone (O_EXCL: nothing that stood there is reused; O_NOFOLLOW: a symbolic link is never
// followed). It is renamed or removed only while that name still holds the file it created.
class PartFile {
 public:
  // Creates `<slug>.<random>.part` in the folder open at `folder`.
  static std::expected<PartFile, std::string> create(int folder, std::string_view slug) {
    for (int attempt = 0;; ++attempt) {
      std::string name = std::string(slug) + "." + random_tag() + ".part";
      int fd;
      do fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      while (fd < 0 && errno == EINTR);
      if (fd >= 0) return PartFile(folder, std::move(name), fd);
      if (errno != EEXIST || attempt == 16) return std::unexpected(os_error_text(errno));
    }
  }
  PartFile(PartFile&& other) noexcept
      : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)), ours_(other.ours_),
        made_(other.made_) {
    other.ours_ = false;
  }
  PartFile& operator=(PartFile&&) = delete;
  // A partial file that was neither kept nor removed (a failed write) goes.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (ours_) remove();
  }

  const std::string& name() const { return name_; }

  // Writes the bytes and closes the file.
  std::expected<void, std::string> write(const std::vector<std::uint8_t>& bytes) {
    if (auto written = write_all(fd_, bytes); !written) return written;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
  }
  // Gives the file the name `target` in the same folder.
  std::expected<void, std::string> rename_to(const std::string& target) {
    if (!still_ours()) return std::unexpected(os_error_text(ENOENT));
    if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    ours_ = false;
    return {};
  }
  void remove() {
    if (still_ours()) ::unlinkat(folder_, name_.c_str(), 0);
    ours_ = false;
  }

 private:
  PartFile(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), fd_(fd) {
    ::fstat(fd_, &made_);
  }
  // Whether the name still holds the very file created here, not something put in its place.
  bool still_ours() const {
    struct stat now;
    return ours_ && ::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == made_.st_dev && now.st_ino == made_.st_ino;
  }

  int folder_;
  std::string name_;
  int fd_;
  bool ours_ = true;
  struct stat made_{};
};

}  // namespace

bool valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  for (const char c : slug) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

namespace {

// Fetches and saves a clip known to be absent.
ClipAnswer fetch_absent_clip(const std::filesystem::path& sounds_folder, const std::filesystem::path& clip,
                             std::string_view slug, std::string_view file_store_base, const HttpOptions& options,
                             const ClipCheck& check) {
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
  // Everything below happens inside this one folder, named once: the partial file is made in it,
  // checked, and renamed or removed there, whatever is done to the path meanwhile. A sounds folder
  // that is itself a symbolic link is the user's choice of where clips live, and is followed.
  Fd folder(::open(sounds_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return std::unexpected(os_error_text(errno));
  auto part = PartFile::create(folder.fd, slug);
  if (!part) return std::unexpected(std::move(part.error()));
  if (auto written = part->write(*bytes); !written) return std::unexpected(std::move(written.error()));
  // A captive portal's page or an empty answer would otherwise stand as the clip for good, since a
  // clip that is present is never fetched again.
  if (check) {
    ClipVerdict verdict = check(sounds_folder / part->name());
    if (verdict.kind == ClipVerdict::NotAClip) {
      part->remove();
      return std::unexpected(std::string(kNotAClip) + verdict.reason);
    }
  }
  // The clip only ever comes into being whole, through this rename. A symbolic link standing at
  // the clip's name (one that leads nowhere, or the fetch would not have started) is replaced
  // itself: nothing is written where it points.
  if (auto renamed = part->rename_to(clip.filename().native()); !renamed) return std::unexpected(std::move(renamed.error()));
  return lossy_utf8(clip.native());
}

// A clip file found present: kept when it is a clip (or cannot be judged, or is no regular file);
// a regular file that is not a clip is removed and fetched again.
ClipAnswer present_clip(const std::filesystem::path& sounds_folder, const std::filesystem::path& clip,
                        std::string_view slug, std::string_view file_store_base, const HttpOptions& options,
                        const ClipCheck& check) {
  struct stat info;
  if (!check || fetches().checked(clip.native()) || ::lstat(clip.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return lossy_utf8(clip.native());
  }
  if (check(clip).kind != ClipVerdict::NotAClip) return lossy_utf8(clip.native());
  if (::unlink(clip.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return fetch_absent_clip(sounds_folder, clip, slug, file_store_base, options, check);
}

}  // namespace

void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, std::string_view file_store_base,
                const HttpOptions& options, const ClipCheck& check, ClipDone done) {
  if (!valid_slug(slug)) return done(std::unexpected("bad slug: " + lossy_utf8(slug)));
  const std::filesystem::path clip = sounds_folder / (std::string(slug) + ".mp3");
  const auto present = [&] {
    // Anything at all standing there (even an empty file or a folder) counts as the clip.
    struct stat info;
    return ::stat(clip.c_str(), &info) == 0;
  };
  // Without a check, or once the clip has passed it, a present clip costs one status query.
  if (present() && (!check || fetches().checked(clip.native()))) return done(lossy_utf8(clip.native()));
  if (!fetches().start_or_wait(clip.native(), done)) return;
  // A fetch that ended just before this one started may have saved the clip.
  ClipAnswer outcome = present() ? present_clip(sounds_folder, clip, slug, file_store_base, options, check)
                                 : fetch_absent_clip(sounds_folder, clip, slug, file_store_base, options, check);
  if (outcome && check) fetches().mark_checked(clip.native());
  std::vector<ClipDone> waiters = fetches().finish(clip.native());
  for (ClipDone& waiter : waiters) waiter(outcome);
  done(std::move(outcome));
}

void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, std::string_view file_store_base,
                const HttpOptions& options, ClipDone done) {
  fetch_clip(sounds_folder, slug, file_store_base, options, {}, std::move(done));
}

void fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug, ClipDone done) {
  fetch_clip(sounds_folder, slug, FILE_STORE_BASE, {}, {}, std::move(done));
}

ClipAnswer fetch_clip(const std::filesystem::path& sounds_folder, std::string_view slug,
                      std::string_view file_store_base, const HttpOptions& options, const ClipCheck& check) {
  return wait_for(
      [&](ClipDone done) { fetch_clip(sounds_folder, slug, file_store_base, options, check, std::move(done)); });
}

void download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                   const ClipCheck& check, ClipDone done) {
  if (!data_dir) return done(std::unexpected(data_dir.error()));
  fetch_clip(*data_dir / "sounds", slug, FILE_STORE_BASE, {}, check, std::move(done));
}

void download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                   ClipDone done) {
  download_clip(data_dir, slug, {}, std::move(done));
}

ClipAnswer download_clip(const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view slug,
                         const ClipCheck& check) {
  return wait_for([&](ClipDone done) { download_clip(data_dir, slug, check, std::move(done)); });
}

}  // namespace tamberlync::online
