// Clip download into a real folder from a local stand-in of the file store.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "local_server.h"
#include "online/download.h"

namespace tamberlync::online {
namespace {

namespace fs = std::filesystem;
using testing::LibraryServer;
using testing::ProxyEnvironment;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string pattern_text(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i % (251 * 64)) * 7 + 3) % 251);
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  std::string store() const { return server.url("/sounds"); }
  fs::path sounds() const { return data.path() / "app" / "sounds"; }
  std::expected<std::string, std::string> fetch(std::string_view slug) { return fetch_clip(sounds(), slug, store()); }

  ProxyEnvironment env;
  LibraryServer server;
  TempDir data;
};

TEST_F(DownloadTest, BadSlugsAreRefusedBeforeAnythingElse) {
  for (const std::string& slug : std::vector<std::string>{"", "Air-Horn", "air_horn", "a.b", "../x", "%41", "air horn", "caf\xC3\xA9", "a/b",
                                 "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(fetch(slug), std::unexpected("bad slug: " + slug)) << slug;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(sounds().parent_path()));
}

TEST_F(DownloadTest, FetchedClipIsSavedWholeAndFoldersAreCreated) {
  server.route("/sounds/air-horn.mp3", 200, "audio/mpeg", "ID3 not really audio");
  server.route("/sounds/-.mp3", 200, "text/html", "<html>an error page is saved unchanged</html>");
  server.route("/sounds/nothing.mp3", 204, "", "");
  struct Case {
    std::string slug;
    std::string content;
  };
  for (const Case& c : {Case{"air-horn", "ID3 not really audio"},
                        Case{"-", "<html>an error page is saved unchanged</html>"}, Case{"nothing", ""}}) {
    const auto path = fetch(c.slug);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (sounds() / (c.slug + ".mp3")).string());
    EXPECT_EQ(read_file(*path), c.content) << c.slug;
  }
  EXPECT_EQ(folder_entries(sounds()), (std::vector<std::string>{"-.mp3", "air-horn.mp3", "nothing.mp3"}));
  // A second call finds the clip and asks nobody, even with the store gone.
  const std::size_t requests = server.requests().size();
  EXPECT_EQ(fetch_clip(sounds(), "air-horn", "http://127.0.0.1:1/sounds"), (sounds() / "air-horn.mp3").string());
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(DownloadTest, AnythingAtTheClipPathCountsAsPresent) {
  fs::create_directories(sounds() / "folder.mp3");
  std::ofstream(sounds() / "empty.mp3").close();
  for (const std::string slug : {"folder", "empty"}) {
    EXPECT_EQ(fetch(slug), (sounds() / (slug + ".mp3")).string());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, FailedFetchesLeaveNothingOnDisk) {
  EXPECT_EQ(fetch("missing"), std::unexpected(std::string("http status: 404")));
  EXPECT_EQ(fetch_clip(sounds(), "big", server.url("/sized/" + std::to_string(BODY_LIMIT + 1) + "/sounds")),
            std::unexpected(std::string("the response body is larger than request limit: 10485760")));
  const auto cut = fetch_clip(sounds(), "cut", server.url("/truncated/sounds"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("io: ")) << cut.error();
  EXPECT_FALSE(fs::exists(sounds().parent_path()));
}

TEST_F(DownloadTest, ClipOfExactlyTheLimitIsSaved) {
  const auto path = fetch_clip(sounds(), "big", server.url("/sized/" + std::to_string(BODY_LIMIT) + "/sounds"));
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(read_file(*path) == pattern_text(BODY_LIMIT));
}

// What stands at a partial file's name, a symbolic link to a file of the user above all, is never
// followed, truncated, renamed or removed: each download writes a name of its own, made fresh.
TEST_F(DownloadTest, NothingAtAPartialNameIsFollowedOrTouched) {
  fs::create_directories(sounds());
  const fs::path outside = data.path() / "outside.txt";
  std::ofstream(outside) << "the user's own file";
  std::ofstream(sounds() / "horn.part") << std::string(5000, 'x');  // left by an older version
  fs::create_symlink(outside, sounds() / "siren.part");
  fs::create_directories(sounds() / "bell.part");
  // A link at the clip's name that leads nowhere: the clip takes the link's place, and nothing is
  // made where it points.
  fs::create_symlink(data.path() / "made-through-link.mp3", sounds() / "gong.mp3");
  for (const std::string slug : {"horn", "siren", "bell", "gong"}) {
    server.route("/sounds/" + slug + ".mp3", 200, "audio/mpeg", "fresh " + slug);
    EXPECT_EQ(fetch(slug), (sounds() / (slug + ".mp3")).string()) << slug;
    EXPECT_EQ(read_file(sounds() / (slug + ".mp3")), "fresh " + slug) << slug;
    EXPECT_FALSE(fs::is_symlink(sounds() / (slug + ".mp3"))) << slug;
  }
  EXPECT_EQ(read_file(outside), "the user's own file");
  EXPECT_EQ(read_file(sounds() / "horn.part"), std::string(5000, 'x'));
  EXPECT_EQ(fs::read_symlink(sounds() / "siren.part"), outside);
  EXPECT_TRUE(fs::is_directory(sounds() / "bell.part"));
  EXPECT_FALSE(fs::exists(data.path() / "made-through-link.mp3"));
  EXPECT_EQ(folder_entries(sounds()), (std::vector<std::string>{"bell.mp3", "bell.part", "gong.mp3", "horn.mp3",
                                                                "horn.part", "siren.mp3", "siren.part"}));
  EXPECT_EQ(folder_entries(data.path()), (std::vector<std::string>{"app", "outside.txt"}));
}

// A partial file swapped for something else while it is checked is neither renamed into the clip
// nor removed: only the file the download made is.
TEST_F(DownloadTest, APartialFileSwappedForALinkIsNeitherKeptNorRemoved) {
  const fs::path outside = data.path() / "outside.txt";
  std::ofstream(outside) << "the user's own file";
  server.route("/sounds/swapped.mp3", 200, "audio/mpeg", "clip bytes");
  server.route("/sounds/refused.mp3", 200, "audio/mpeg", "not a clip");
  std::vector<fs::path> swapped;
  const ClipCheck swap = [&](const fs::path& part) {
    swapped.push_back(part);
    fs::remove(part);
    fs::create_symlink(outside, part);
    if (part.filename().string().starts_with("refused")) return ClipVerdict{ClipVerdict::NotAClip, "unrecognised format"};
    return ClipVerdict{ClipVerdict::Clip, {}};
  };
  EXPECT_EQ(fetch_clip(sounds(), "swapped", store(), {}, swap),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_EQ(fetch_clip(sounds(), "refused", store(), {}, swap),
            std::unexpected(std::string(kNotAClip) + "unrecognised format"));
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(read_file(outside), "the user's own file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sounds() / "swapped.mp3")));
  for (const fs::path& part : swapped) EXPECT_TRUE(fs::is_symlink(part)) << part;
}

// A sounds folder that is a link is where the user keeps the clips: they go where it leads.
TEST_F(DownloadTest, ASoundsFolderThatIsALinkIsFollowed) {
  const fs::path real = data.path() / "clips-on-another-disk";
  fs::create_directories(real);
  fs::create_directories(sounds().parent_path());
  fs::create_directory_symlink(real, sounds());
  server.route("/sounds/horn.mp3", 200, "audio/mpeg", "horn bytes");
  EXPECT_EQ(fetch("horn"), (sounds() / "horn.mp3").string());
  EXPECT_EQ(folder_entries(real), std::vector<std::string>{"horn.mp3"});
  EXPECT_EQ(read_file(real / "horn.mp3"), "horn bytes");
}

TEST_F(DownloadTest, OverlappingCallsForOneSlugLeaveOneWholeClip) {
  constexpr int callers = 6;
  constexpr std::size_t size = 300'000;
  const std::string slow_store = server.url("/slow/" + std::to_string(size) + "/sounds");
  std::vector<std::expected<std::string, std::string>> answers(callers);
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] { answers[i] = fetch_clip(sounds(), "busy", slow_store); });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, (sounds() / "busy.mp3").string());
  EXPECT_TRUE(read_file(sounds() / "busy.mp3") == pattern_text(size));
  EXPECT_EQ(folder_entries(sounds()), std::vector<std::string>{"busy.mp3"});
  // The later callers waited for the first fetch and then found the clip.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, CallForAClipBeingFetchedReturnsAtOnceAndTheFetchAnswersIt) {
  HttpOptions quick;
  quick.stall_timeout = std::chrono::seconds(3);
  // The store sends the first bytes of the clip and then nothing, until the stall bound ends the fetch.
  const std::string stalling_store = server.url("/stall-body/sounds");
  std::thread::id fetching;
  ClipAnswer first;
  std::thread fetcher([&] {
    fetching = std::this_thread::get_id();
    fetch_clip(sounds(), "held", stalling_store, quick, [&](ClipAnswer answer) { first = std::move(answer); });
  });
  for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);

  std::atomic<bool> answered = false;
  std::thread::id answered_on;
  ClipAnswer second;
  fetch_clip(sounds(), "held", stalling_store, quick, [&](ClipAnswer answer) {
    answered_on = std::this_thread::get_id();
    second = std::move(answer);
    answered = true;
  });
  // Back at once, with the fetch still waiting for the store.
  EXPECT_FALSE(answered);
  fetcher.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered_on, fetching);
  EXPECT_EQ(first, std::unexpected(std::string("transfer stalled: nothing received for 3 s")));
  EXPECT_EQ(second, first);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, DifferentSlugsDownloadSideBySide) {
  constexpr int callers = 4;
  const std::string slow_store = server.url("/slow/100000/sounds");
  std::vector<std::thread> threads;
  std::vector<std::expected<std::string, std::string>> answers(callers);
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] { answers[i] = fetch_clip(sounds(), "clip-" + std::to_string(i), slow_store); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < callers; ++i) {
    ASSERT_TRUE(answers[i]) << answers[i].error();
    EXPECT_TRUE(read_file(*answers[i]) == pattern_text(100000));
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(callers));
}

TEST_F(DownloadTest, FileSystemFailuresReadAsOsErrors) {
  server.route("/sounds/clip.mp3", 200, "audio/mpeg", "bytes");
  // The data directory is a file, so the sounds folder cannot be made.
  std::ofstream(data.path() / "app").close();
  EXPECT_EQ(fetch("clip"), std::unexpected(std::string("Not a directory (os error 20)")));
  fs::remove(data.path() / "app");

  // The sounds folder's name is taken by a file.
  fs::create_directories(sounds().parent_path());
  std::ofstream(sounds()).close();
  EXPECT_EQ(fetch("clip"), std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_FALSE(fs::exists(sounds().parent_path() / "clip.mp3"));
}

TEST_F(DownloadTest, PathThatIsNotUnicodeIsAnsweredWithReplacementCharacters) {
  server.route("/sounds/clip.mp3", 200, "audio/mpeg", "bytes");
  const fs::path odd = data.path() / "d\xFF" / "sounds";
  const auto path = fetch_clip(odd, "clip", store());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (data.path() / "d\xEF\xBF\xBD" / "sounds" / "clip.mp3").string());
  EXPECT_EQ(read_file(odd / "clip.mp3"), "bytes");
}

// A stand-in for the decoder: bytes that begin with "clip" are a clip, "?" cannot be judged, and
// anything else (a portal's page, an empty body) is not one. Counts the files it looked at.
struct CheckStandIn {
  std::vector<std::string> looked_at;
  ClipCheck check() {
    return [this](const fs::path& file) {
      looked_at.push_back(file.filename().string());
      const std::string content = read_file(file);
      if (content.starts_with("clip")) return ClipVerdict{ClipVerdict::Clip, {}};
      if (content.starts_with("?")) return ClipVerdict{ClipVerdict::Unknown, "no decoder"};
      return ClipVerdict{ClipVerdict::NotAClip, content.empty() ? "empty" : "unrecognised format"};
    };
  }
};

TEST_F(DownloadTest, WithACheckOnlyAClipIsKeptAndABadOneIsFetchedAgain) {
  CheckStandIn stand_in;
  const ClipCheck check = stand_in.check();
  struct Case {
    std::string slug;
    int status;
    std::string body;
    ClipAnswer want;
  };
  const std::vector<Case> cases{
      {"portal", 200, "<html>log in to the hotel's wifi</html>", std::unexpected(std::string(kNotAClip) + "unrecognised format")},
      {"empty", 200, "", std::unexpected(std::string(kNotAClip) + "empty")},
      {"no-content", 204, "", std::unexpected(std::string(kNotAClip) + "empty")},
      {"good", 200, "clip bytes", (sounds() / "good.mp3").string()},
      {"unjudged", 200, "? bytes", (sounds() / "unjudged.mp3").string()},
  };
  for (const Case& c : cases) {
    server.route("/sounds/" + c.slug + ".mp3", c.status, "audio/mpeg", c.body);
    EXPECT_EQ(fetch_clip(sounds(), c.slug, store(), {}, check), c.want) << c.slug;
  }
  // Neither the bad files nor their temporary files stay.
  EXPECT_EQ(folder_entries(sounds()), (std::vector<std::string>{"good.mp3", "unjudged.mp3"}));

  // The library mends its answer: the next call fetches again and keeps the clip.
  server.route("/sounds/portal.mp3", 200, "audio/mpeg", "clip at last");
  const std::size_t requests = server.requests().size();
  EXPECT_EQ(fetch_clip(sounds(), "portal", store(), {}, check), (sounds() / "portal.mp3").string());
  EXPECT_EQ(server.requests().size(), requests + 1);
  EXPECT_EQ(read_file(sounds() / "portal.mp3"), "clip at last");
}

TEST_F(DownloadTest, APresentFileIsCheckedOncePerRunAndOnlyARegularBadFileIsReplaced) {
  CheckStandIn stand_in;
  const ClipCheck check = stand_in.check();
  fs::create_directories(sounds() / "folder.mp3");
  std::ofstream(sounds() / "left-bad.mp3") << "<html>saved by an older version</html>";
  std::ofstream(sounds() / "left-good.mp3") << "clip already here";
  std::ofstream(data.path() / "elsewhere.mp3") << "<html>a file of the user</html>";
  fs::create_symlink(data.path() / "elsewhere.mp3", sounds() / "linked.mp3");
  server.route("/sounds/left-bad.mp3", 200, "audio/mpeg", "clip fetched anew");

  for (int round = 0; round < 2; ++round) {
    for (const std::string slug : {"folder", "left-bad", "left-good", "linked"}) {
      EXPECT_EQ(fetch_clip(sounds(), slug, store(), {}, check), (sounds() / (slug + ".mp3")).string()) << slug;
    }
  }
  EXPECT_EQ(read_file(sounds() / "left-bad.mp3"), "clip fetched anew");
  EXPECT_EQ(read_file(sounds() / "left-good.mp3"), "clip already here");
  // Only the bad clip file was fetched; the folder and the link (and what it points to) stay.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(fs::is_directory(sounds() / "folder.mp3"));
  EXPECT_EQ(read_file(data.path() / "elsewhere.mp3"), "<html>a file of the user</html>");
  EXPECT_TRUE(fs::is_symlink(sounds() / "linked.mp3"));
  // Each file was looked at once in the run (the bad one, and the fetched one before its rename).
  ASSERT_EQ(stand_in.looked_at.size(), 3u);
  EXPECT_EQ(stand_in.looked_at[0], "left-bad.mp3");
  EXPECT_TRUE(stand_in.looked_at[1].starts_with("left-bad.") && stand_in.looked_at[1].ends_with(".part") &&
              stand_in.looked_at[1].size() == std::string("left-bad.123456.part").size())
      << stand_in.looked_at[1];
  EXPECT_EQ(stand_in.looked_at[2], "left-good.mp3");

  // Without a check (or once checked) a present clip costs no look at all.
  EXPECT_EQ(fetch(std::string("left-good")), (sounds() / "left-good.mp3").string());
  EXPECT_EQ(stand_in.looked_at.size(), 3u);
}

TEST(DownloadClip, DataDirectoryIsResolvedBeforeTheSlugIsChecked) {
  ProxyEnvironment env;
  EXPECT_EQ(download_clip(std::unexpected(std::string("unknown path")), "Not A Slug"),
            std::unexpected(std::string("unknown path")));
  TempDir data;
  EXPECT_EQ(download_clip(data.path(), "Not A Slug"), std::unexpected(std::string("bad slug: Not A Slug")));
  fs::create_directories(data.path() / "sounds");
  std::ofstream(data.path() / "sounds" / "ready.mp3").close();
  EXPECT_EQ(download_clip(data.path(), "ready"), (data.path() / "sounds" / "ready.mp3").string());
}

}  // namespace
}  // namespace tamberlync::online
