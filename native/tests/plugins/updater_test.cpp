/*
 * Tests the updater end to end against a local HTTP server: checking a manifest, downloading and
 * verifying a minisign-signed package, replacing the installed program, and parsing minisign
 * files. Each test gets a fresh fixture: a temporary folder, two password-less key pairs made with
 * the minisign tool, a static server over `www`, the 0.2.0 helper as the package, and the 0.1.0
 * helper as the installed program with mode 0750. Check tests publish `latest.json` and call
 * `check`. Install tests call `download_and_install` directly through `install`, and
 * `expect_untouched` confirms that a refusal left the program's bytes, its mode and its folder as
 * they were. Three tests instead run a helper binary as its own process.
 */
#include "plugins/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugins/minisign.h"
#include "test_support.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;
using namespace plugins_testing;

// A publisher with a throwaway minisign key pair, an update server and a copy of the installed
// program (version 0.1.0 of a small helper); the packages are version 0.2.0 of the same helper.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // the unprivileged run below must reach its files
    fs::create_directories(www_);
    fs::create_directories(install_);
    // `-W` makes keys without a password. The second pair, "other", supplies a valid signature
    // from an untrusted key.
    run("cd " + quote(dir_.path()) + " && minisign -G -W -p key.pub -s key.sec && minisign -G -W -p other.pub -s other.sec");
    // The public key is passed as Base64 of the whole key.pub file (comment line and key line);
    // `-w0` keeps it on one line.
    pubkey_ = output("base64 -w0 " + quote(dir_.path() / "key.pub"));
    server_ = std::make_unique<StaticServer>(www_);
    fs::copy_file(HELPER_V2, www_ / "app-0.2.0");
    fs::copy_file(HELPER_V1, target_);
    // An unusual mode, so the tests can see that installing keeps it.
    fs::permissions(target_, fs::perms(0750));
    original_ = read_file(target_);
  }

  // Signs a file of the update server; answers the Base64 text of the signature file.
  std::string sign(const std::string& name, const std::string& flags = "", const std::string& key = "key.sec") {
    // Writes the signature beside the file as `<name>.minisig`, so tests can also edit it or serve
    // it. Extra flags such as "-l" select the legacy signature form.
    const fs::path file = www_ / name;
    run("minisign -S " + flags + " -s " + quote(dir_.path() / key) + " -m " + quote(file) + " -x " +
        quote(file.string() + ".minisig"));
    return output("base64 -w0 " + quote(file.string() + ".minisig"));
  }

  // The manifest lists only the linux-x86_64 platform, and its package address points at the local
  // server.
  nlohmann::json manifest(const std::string& version, const std::string& package, const std::string& signature) {
    return {{"version", version},
            {"notes", "Faster pads"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", server_->url(package)}, {"signature", signature}}}}}};
  }

  void publish(const nlohmann::json& manifest) { write_file(www_ / "latest.json", manifest.dump()); }
  std::string endpoint() const { return server_->url("latest.json"); }

  std::expected<void, std::string> install(const std::string& package, const std::string& signature,
                                           const UpdaterOptions& options = {}) {
    // The notes and date are left empty; only the version, package address and signature are
    // filled in for installing.
    Update update{"0.2.0", "", "", server_->url(package), signature};
    return download_and_install(update, pubkey_, target_, options);
  }

  // The installed program is as it was and nothing was left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), original_);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_)) names.push_back(entry.path().filename());
    // Exactly one entry, "app", means no temporary or backup file was left in the install folder.
    EXPECT_EQ(names, std::vector<std::string>{"app"});
  }

  TempDir dir_;
  fs::path www_ = dir_.path() / "www";
  fs::path install_ = dir_.path() / "install";
  fs::path target_ = install_ / "app";
  std::string pubkey_;
  std::string original_;
  std::unique_ptr<StaticServer> server_;
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  const std::string signature = sign("app-0.2.0");
  publish(manifest("0.2.0", "app-0.2.0", signature));
  struct Case {
    const char* current;
    bool offered;
  };
  // A pre-release of 0.2.0 is older than 0.2.0, so the update is offered. Build metadata does not
  // count, so "0.2.0+build.7" equals 0.2.0 and nothing is offered.
  const Case cases[] = {{"0.1.0", true},  {"0.1.9", true},  {"0.2.0-beta.1", true}, {"0.2.0", false},
                        {"0.2.0+build.7", false}, {"0.2.1", false}, {"1.0.0", false}};
  for (const auto& c : cases) {
    const auto answer = check(c.current, endpoint(), pubkey_);
    ASSERT_TRUE(answer.has_value()) << c.current << ": " << answer.error();
    // `check` answers an error, no update, or an update: the outer level is success or failure,
    // the inner level whether anything is offered.
    ASSERT_EQ(answer->has_value(), c.offered) << c.current;
    if (!c.offered) continue;
    const Update& update = **answer;
    EXPECT_EQ(update.version, "0.2.0");
    EXPECT_EQ(update.notes, "Faster pads");
    EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(update.url, server_->url("app-0.2.0"));
    EXPECT_EQ(update.signature, signature);
  }
}

TEST_F(UpdaterTest, CheckReportsBadManifestsAndAddresses) {
  // A valid version with an empty platforms object.
  const auto platformless = nlohmann::json{{"version", "0.2.0"}, {"platforms", nlohmann::json::object()}};
  const std::pair<std::string, std::string> manifests[] = {
      {"{not json", "the update manifest is not a JSON object"},
      {R"({"notes": "x"})", "the update manifest has no `version`"},
      {R"({"version": 2})", "the update manifest's `version` is not a text"},
      {R"({"version": "2.0"})", "the update manifest's version is not a semantic version"},
      {platformless.dump(), "the update manifest has no package for linux-x86_64"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "http://127.0.0.1/x"}}})",
       "the update manifest has no `signature`"},
  };
  for (const auto& [text, expected] : manifests) {
    write_file(www_ / "latest.json", text);
    const auto answer = check("0.1.0", endpoint(), pubkey_);
    ASSERT_FALSE(answer.has_value()) << text;
    // Compared by prefix, since details may follow.
    EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
  }

  // A manifest that offers nothing new need not list this platform.
  write_file(www_ / "latest.json", platformless.dump());
  const auto same = check("0.2.0", endpoint(), pubkey_);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_FALSE(same->has_value());

  EXPECT_EQ(check("0.1.0", server_->url("missing.json"), pubkey_).error(), "http status: 404");
  EXPECT_EQ(check("0.1.0", "http://updates.example/latest.json", pubkey_).error(),
            "the update manifest's address must be an https address: http://updates.example/latest.json");
  // The key argument is valid Base64, but its content is not in key-file form.
  EXPECT_EQ(check("0.1.0", endpoint(), "bm90IGEga2V5").error(),
            "the public key is not a minisign public-key file (a comment line and a key line)");
  EXPECT_TRUE(check("zero", endpoint(), pubkey_).error().starts_with("the program's own version is not a semantic"));
}

TEST_F(UpdaterTest, GoodPackageReplacesTheProgramKeepingItsMode) {
  for (const char* flags : {"", "-l"}) {  // prehashed "ED", then legacy "Ed"
    SCOPED_TRACE(flags);
    // Each pass restores the old program and its mode, because the previous pass replaced it.
    fs::copy_file(HELPER_V1, target_, fs::copy_options::overwrite_existing);
    fs::permissions(target_, fs::perms(0750));
    const auto installed = install("app-0.2.0", sign("app-0.2.0", flags));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(target_), read_file(HELPER_V2));
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    // A single entry in the folder: the replacement left nothing beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
  const std::string good = sign("app-0.2.0");

  // The same bytes but one, under the good signature.
  std::string tampered = read_file(www_ / "app-0.2.0");
  // Flips the lowest bit of the middle byte, keeping the size the same.
  tampered[tampered.size() / 2] ^= 0x01;
  write_file(www_ / "tampered", tampered);

  // The good signature with its trusted comment changed.
  std::string minisig = read_file(www_ / "app-0.2.0.minisig");
  // 18 is the length of "\ntrusted comment: ", so the insertion lands at the start of the comment
  // text.
  const auto comment = minisig.find("\ntrusted comment: ") + 18;
  minisig.insert(comment, "version 9.9.9 ");
  write_file(www_ / "comment.minisig", minisig);
  const std::string altered_comment = output("base64 -w0 " + quote(www_ / "comment.minisig"));

  // Correctly signed, but not a program.
  write_file(www_ / "page.html", "<html>hello</html>");
  fs::copy_file(www_ / "app-0.2.0", www_ / "other-key");

  struct Case {
    std::string what, package, signature, error;
  };
  // Each case is refused with the program left as it was: a changed package, a changed trusted
  // comment, a signature from the other key, a signed file that is not a program, a package the
  // server does not have, and signature text that is empty or not Base64.
  const Case cases[] = {
      {"tampered package", "tampered", good,
       "the update package failed verification: the signature does not match the data"},
      {"tampered trusted comment", "app-0.2.0", altered_comment,
       "the update package failed verification: the signature's trusted comment does not match its global signature"},
      {"another key", "other-key", sign("other-key", "", "other.sec"),
       "the update package failed verification: the signature was made with another key"},
      {"not a program", "page.html", sign("page.html"), "the update package is not an executable program"},
      {"missing package", "nothing-here", good, "http status: 404"},
      {"no signature", "app-0.2.0", "", "the update's signature is not a minisign signature file"},
      {"garbage signature", "app-0.2.0", "%%%", "the update's signature is not Base64 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto installed = install(c.package, c.signature);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    expect_untouched();
  }

  UpdaterOptions small;
  // 1000 bytes is below the package's size, so the download is cut off by the limit before any
  // verification.
  small.package_limit = 1000;
  const auto too_big = install("app-0.2.0", good, small);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "the response body is larger than request limit: 1000");
  expect_untouched();
}

TEST_F(UpdaterTest, UnwritableFolderIsRefusedAndChangesNothing) {
  publish(manifest("0.2.0", "app-0.2.0", sign("app-0.2.0")));
  const fs::path helper = dir_.path() / "helper";
  fs::copy_file(HELPER_V1, helper);
  const fs::path log = dir_.path() / "log";
  write_file(log, "");
  // World-writable, so the helper can still log when it runs as an unprivileged user.
  fs::permissions(log, fs::perms(0666));
  std::string command = quote(helper) + " install " + quote(log) + " " + quote(endpoint()) + " " + pubkey_ + " " +
                        quote(target_);
  // Root ignores permission bits, so when run as root the helper is started as uid and gid 65534.
  // Otherwise the install folder is made read-only.
  if (::geteuid() == 0) {
    // Root writes anywhere; the run that must fail is an ordinary user's.
    command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
  } else {
    fs::permissions(install_, fs::perms(0555));
  }
  EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
  // Restored before the checks so they can read the folder again.
  fs::permissions(install_, fs::perms(0755));
  // The helper logs a refusal that comes from being unable to create a file in the target's
  // folder.
  EXPECT_EQ(read_file(log), "install failed: cannot write beside " + target_.string() +
                                ": Permission denied (os error 13)\n");
  expect_untouched();
}

TEST_F(UpdaterTest, UpdatedProgramRelaunchesAsTheNewVersion) {
  publish(manifest("0.2.0", "app-0.2.0", sign("app-0.2.0")));
  // The installed copy must be executable, because here it runs itself.
  fs::permissions(target_, fs::perms(0755));
  const fs::path log = dir_.path() / "log";
  const int status = std::system((quote(target_) + " update " + quote(log) + " " + quote(endpoint()) + " " + pubkey_).c_str());
  EXPECT_EQ(status, 0);
  // The installed 0.1.0 program checks, installs 0.2.0, starts again as 0.2.0, and that run finds
  // nothing newer.
  EXPECT_EQ(read_file(log), "0.1.0 started\n0.1.0 installed 0.2.0\n0.2.0 started\n0.2.0 up to date\n");
  EXPECT_EQ(read_file(target_), read_file(HELPER_V2));
}

TEST(Minisign, ReadsKeysAndSignaturesAndRefusesMalformedOnes) {
  TempDir dir;
  // `-t` sets the trusted comment to "hello"; default signing produces the prehashed form.
  run("cd " + quote(dir.path()) + " && minisign -G -W -p k.pub -s k.sec && printf data > f && minisign -S -s k.sec -m f -t hello");
  const auto key = parse_minisign_public_key_file(read_file(dir.path() / "k.pub"));
  ASSERT_TRUE(key.has_value()) << key.error();
  // minisign names the key id in the comment line of its public-key file, as a number without
  // leading zeros.
  const std::string id = key_id_text(key->key_id);
  // Drops leading zeros but keeps at least one character: "0012" gives "12", and an all-zero id
  // keeps its last "0", because `find_first_not_of` returns npos there and `min` caps it at size -
  // 1.
  const std::string unpadded = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
  const std::string comment = read_file(dir.path() / "k.pub").substr(0, read_file(dir.path() / "k.pub").find('\n'));
  EXPECT_TRUE(comment.ends_with(" " + unpadded)) << comment << " / " << id;
  const auto signature = parse_minisign_signature_file(read_file(dir.path() / "f.minisig"));
  ASSERT_TRUE(signature.has_value()) << signature.error();
  EXPECT_TRUE(signature->prehashed);
  EXPECT_EQ(signature->trusted_comment, "hello");
  const std::string data = "data";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  EXPECT_TRUE(verify_minisign(bytes, *signature, *key).has_value());
  // The first three bytes alone do not verify.
  EXPECT_FALSE(verify_minisign(bytes.first(3), *signature, *key).has_value());

  // Malformed key files: empty, a comment line only, a key line too short to be a key, and a first
  // line lacking the "untrusted comment:" header.
  for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\n", "comment\nRWQ=\n"}) {
    EXPECT_FALSE(parse_minisign_public_key_file(bad).has_value()) << bad;
  }
  std::string lines = read_file(dir.path() / "f.minisig");
  // Searching back from size - 2 skips the final newline, so the cut drops the whole last line,
  // which is the global signature.
  EXPECT_FALSE(parse_minisign_signature_file(lines.substr(0, lines.rfind('\n', lines.size() - 2))).has_value());
  // Overwrites the 7 characters "trusted" with "unsafe ", so the trusted-comment line is no longer
  // recognised.
  lines.replace(lines.find("trusted comment:"), 7, "unsafe ");
  EXPECT_FALSE(parse_minisign_signature_file(lines).has_value());
}

}  // namespace
}  // namespace shell::plugins
