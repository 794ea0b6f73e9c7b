/*
 * Checks a JSON manifest for a newer version of the program and replaces its executable with a
 * signed package. check fetches the manifest under a size limit, validates it with
 * parse_update_manifest and compares semantic versions. download_and_install takes the returned
 * Update, verifies the minisign signature and confirms an ELF header. It then hands the bytes to
 * replace_file_atomically. Each step checks what it can before using the network, and failures
 * come back as error text.
 */
#include "plugins/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "config/semantic_version.h"
#include "plugins/minisign.h"

namespace shell::plugins {
namespace {

std::string os_error(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Update traffic goes over https; plain http only to this machine (local test servers). The
// signature guards the package either way, but the manifest and its version have no signature.
std::expected<void, std::string> require_secure(std::string_view url, std::string_view what) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://")) {
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host keeps its brackets so that it compares equal to "[::1]"; splitting at
    // ':' would cut it inside the address.
    if (host.starts_with("[")) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return std::unexpected(std::string(what) + " must be an https address: " + std::string(url));
}

std::expected<std::string, std::string> text_member(const nlohmann::json& object, const char* key, bool required) {
  const auto found = object.find(key);
  // An explicit null counts as absent, so an optional member written as null reads as an empty
  // text.
  if (found == object.end() || found->is_null()) {
    if (required) return std::unexpected(std::string("the update manifest has no `") + key + "`");
    return std::string();
  }
  if (!found->is_string()) return std::unexpected(std::string("the update manifest's `") + key + "` is not a text");
  return found->get<std::string>();
}

}  // namespace

std::string_view current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

std::expected<Update, std::string> parse_update_manifest(std::string_view json, std::string_view platform,
                                                         bool require_platform) {
  const auto manifest = nlohmann::json::parse(json, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected("the update manifest is not a JSON object");
  }
  Update update;
  auto version = text_member(manifest, "version", true);
  if (!version) return std::unexpected(version.error());
  // The version is only validated here and stored as written; check parses the stored text again
  // to compare it.
  if (auto parsed = tamberlync::config::parse_semantic_version(*version); !parsed) {
    return std::unexpected("the update manifest's version is not a semantic version: " + parsed.error());
  }
  update.version = *version;
  auto notes = text_member(manifest, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  update.notes = *notes;
  auto date = text_member(manifest, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  update.date = *date;

  const auto platforms = manifest.find("platforms");
  const nlohmann::json* entry = nullptr;
  // A missing or non-object "platforms" is treated like a manifest without this platform.
  if (platforms != manifest.end() && platforms->is_object()) {
    const auto found = platforms->find(std::string(platform));
    if (found != platforms->end()) entry = &*found;
  }
  if (entry == nullptr) {
    if (!require_platform) return update;
    return std::unexpected("the update manifest has no package for " + std::string(platform));
  }
  if (!entry->is_object()) return std::unexpected("the update manifest's package for " + std::string(platform) + " is not an object");
  auto url = text_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_member(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  update.url = *url;
  update.signature = *signature;
  return update;
}

std::expected<std::optional<Update>, std::string> check(std::string_view current_version, std::string_view endpoint,
                                                        std::string_view pubkey, const UpdaterOptions& options) {
  // The parsed key is discarded; this only makes a bad key fail before any network traffic.
  if (auto key = parse_minisign_public_key_base64(pubkey); !key) return std::unexpected(key.error());
  const auto current = tamberlync::config::parse_semantic_version(current_version);
  if (!current) return std::unexpected("the program's own version is not a semantic version: " + current.error());
  if (auto secure = require_secure(endpoint, "the update manifest's address"); !secure) {
    return std::unexpected(secure.error());
  }
  auto http = options.http;
  // A copy of the caller's HTTP options whose body limit is the manifest limit, 1 MiB by default.
  http.body_limit = options.manifest_limit;
  auto response = tamberlync::online::http_get(endpoint, http);
  if (!response) return std::unexpected(response.error());
  auto body = tamberlync::online::read_body_text(std::move(*response));
  if (!body) return std::unexpected(body.error());

  // The version decides first: a manifest without our platform is fine as long as it offers nothing.
  auto offered = parse_update_manifest(*body, current_platform(), false);
  if (!offered) return std::unexpected(offered.error());
  // Dereferencing is sound because parse_update_manifest has already rejected a version that does
  // not parse.
  const auto version = *tamberlync::config::parse_semantic_version(offered->version);
  // Only a strictly newer version continues: 1.2.3 against a current 1.2.3 returns an empty
  // optional.
  if (tamberlync::config::compare_precedence(version, *current) != std::strong_ordering::greater) {
    return std::optional<Update>();
  }
  // The same body is parsed again, now requiring this platform, so a newer version with no package
  // for it is an error rather than no update.
  auto update = parse_update_manifest(*body, current_platform(), true);
  if (!update) return std::unexpected(update.error());
  return std::optional<Update>(std::move(*update));
}

std::expected<void, std::string> download_and_install(const Update& update, std::string_view pubkey,
                                                      const std::filesystem::path& target_executable,
                                                      const UpdaterOptions& options) {
  // Everything that can be checked without the network first.
  const auto key = parse_minisign_public_key_base64(pubkey);
  if (!key) return std::unexpected(key.error());
  // The manifest holds the signature file Base64-encoded, so it is decoded to text before it is
  // parsed.
  const auto signature_file = decode_base64(update.signature);
  if (!signature_file) return std::unexpected("the update's signature is not Base64 text");
  const auto signature = parse_minisign_signature_file(*signature_file);
  // substr(4) drops the leading "the " that each error of parse_minisign_signature_file starts
  // with, giving, for example, "the update's signature line is not a minisign signature".
  if (!signature) return std::unexpected("the update's " + signature.error().substr(4));
  if (auto secure = require_secure(update.url, "the update package's address"); !secure) {
    return std::unexpected(secure.error());
  }
  struct stat target_status{};
  // Checking the target before the download makes a missing executable fail without fetching up to
  // the package limit.
  if (::stat(target_executable.c_str(), &target_status) != 0) {
    return std::unexpected("cannot read " + target_executable.string() + ": " + os_error(errno));
  }

  auto http = options.http;
  http.body_limit = options.package_limit;
  auto response = tamberlync::online::http_get(update.url, http);
  if (!response) return std::unexpected(response.error());
  auto package = tamberlync::online::read_body_bytes(std::move(*response));
  if (!package) return std::unexpected(package.error());

  if (auto verified = verify_minisign(*package, *signature, *key); !verified) {
    return std::unexpected("the update package failed verification: " + verified.error());
  }
  // A correctly signed file of the wrong kind (an archive, a page) must not become the program.
  static constexpr std::uint8_t ELF_MAGIC[] = {0x7f, 'E', 'L', 'F'};
  if (package->size() < sizeof ELF_MAGIC || !std::equal(std::begin(ELF_MAGIC), std::end(ELF_MAGIC), package->begin())) {
    return std::unexpected("the update package is not an executable program");
  }
  return replace_file_atomically(target_executable, *package);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> content) {
  struct stat status{};
  if (::stat(target.c_str(), &status) != 0) {
    return std::unexpected("cannot read " + target.string() + ": " + os_error(errno));
  }
  // Only a regular file is replaced; a directory or a device fails before any temporary file
  // exists.
  if (!S_ISREG(status.st_mode)) return std::unexpected(target.string() + " is not a regular file");

  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The temporary file sits in the target's folder so that the rename below stays within one file
  // system. For "/opt/app/prog" it is "/opt/app/.prog.update-XXXXXX", whose X's mkostemp replaces;
  // a bare "prog" uses ".".
  std::string temporary = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot write beside " + target.string() + ": " + os_error(errno));

  // errno is passed in as an argument, so it is read before close and unlink can change it.
  const auto fail = [&](std::string what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(what) + ": " + os_error(error));
  };
  // The mask keeps the permission bits, set-id and sticky bits included, and drops the file-type
  // bits.
  if (::fchmod(fd, status.st_mode & 07777) != 0) return fail("cannot set the mode of " + temporary, errno);
  // Keeps the owner when we may (as root); otherwise the file is ours, which changes no access.
  [[maybe_unused]] const int owned = ::fchown(fd, status.st_uid, status.st_gid);
  std::size_t written = 0;
  // write may store fewer bytes than asked or be interrupted, so the loop resumes where it stopped
  // and retries on EINTR.
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + temporary, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so the target's name never points at a partly
  // written file.
  if (::fsync(fd) != 0) return fail("cannot flush " + temporary, errno);
  if (::close(fd) != 0) {
    // fail is not used here because it would close the descriptor a second time.
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + temporary + ": " + os_error(error));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot replace " + target.string() + ": " + os_error(error));
  }
  // The rename itself reaches the disk with the folder's entry.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // A failure to open or flush the folder is not reported, because the new file is already in
  // place.
  return {};
}

}  // namespace shell::plugins
