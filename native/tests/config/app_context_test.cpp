/*
 * Checks the application context built from the embedded asset table: product and package
 * identity, the two window configurations, the updater plugin settings and the default window
 * icon. One context is built lazily by context() and shared by most tests, while the icon test
 * also builds a second context with DISPLAY cleared. The updater key tests decode the Base64
 * public key with OpenSSL and check its two-line minisign layout, first for the built-in key and
 * then for a key that a script converts from a freshly generated minisign pair.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>

#include "config/app_context.h"
#include "config/build_settings.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using tamberlync::config::AppContext;
using tamberlync::config::build_app_context;
using tamberlync::config::WindowSettings;

// A function-local static, so the context is built once, on first use, and every test reads the
// same instance; the 0 is the asked icon size, which the icon test expects to fall back to 32.
const AppContext& context() {
  static const AppContext built = build_app_context(tamberlync::config::embedded_asset_table(), 0);
  return built;
}

TEST(AppContext, IdentityAndPackage) {
  const auto& config = context().config;
  EXPECT_EQ(config.product_name, "tamberlync");
  EXPECT_EQ(config.version, "0.1.3");
  EXPECT_EQ(config.identifier, "com.tamberlync.app");
  EXPECT_EQ(config.frontend_dist, "../src");
  EXPECT_TRUE(config.with_global_api);
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  // Each configured icon path is resolved under PROJECT_DIR/native, so any listed icon missing
  // from the source tree fails here, and the streamed name shows which one.
  for (const std::string& icon : config.bundle_icons) EXPECT_TRUE(fs::is_regular_file(fs::path(PROJECT_DIR) / "native" / icon)) << icon;

  const auto& package = context().package_info;
  EXPECT_EQ(package.name, "tamberlync");
  EXPECT_EQ(package.version.major, 0u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 3u);
  EXPECT_TRUE(package.version.pre_release.empty());
  EXPECT_TRUE(package.version.build.empty());
  EXPECT_EQ(package.authors, "you");
  EXPECT_EQ(package.description, "Desktop soundboard that plays clips into a virtual microphone");
  EXPECT_EQ(package.build_package_name, "tamberlync");
}

TEST(AppContext, TakesTheAssetTableAndDecodesTheIcon) {
  EXPECT_NE(context().assets.find("/logo.png"), nullptr);
  EXPECT_NE(context().assets.find("/fonts/archivo.woff2"), nullptr);
  ASSERT_TRUE(context().default_window_icon.has_value());
  EXPECT_EQ(context().default_window_icon->width, 32u);  // asked with 0: the fallback size
  EXPECT_EQ(context().default_window_icon->height, 32u);
  EXPECT_FALSE(context().tray_icon.has_value());
  // Without a display the desktop names no size, so the plain builder also falls back to 32.
  const char* display = std::getenv("DISPLAY");
  // DISPLAY is copied into a string before unsetenv, because the pointer from getenv need not stay
  // valid once the environment changes.
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  // An empty AssetTable and the builder's default icon size; the miss on /logo.png below shows the
  // context keeps the table it was given rather than the embedded one.
  const AppContext plain = build_app_context(tamberlync::config::AssetTable{});
  // Restored before the assertions, so a failing ASSERT cannot leave DISPLAY cleared for the tests
  // that run after this one.
  if (display != nullptr) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(plain.default_window_icon.has_value());
  EXPECT_EQ(plain.default_window_icon->width, 32u);
  EXPECT_EQ(plain.assets.find("/logo.png"), nullptr);
}

TEST(AppContext, TheTwoWindows) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 2u);
  const WindowSettings& main = windows[0];
  const WindowSettings& overlay = windows[1];

  // The main window differs from the shell's defaults only in title and size.
  WindowSettings expected_main;
  expected_main.title = "tamberlync";
  expected_main.width = 720;
  expected_main.height = 640;
  const WindowSettings defaults;
  // Each row pairs one flag's value in both windows with the shell default stated here, so the
  // single loop below checks all 25 flags.
  struct Field {
    const char* name;
    bool main, overlay, shell_default;
  };
  const Field flags[] = {
      {"create", main.create, overlay.create, true},
      {"center", main.center, overlay.center, false},
      {"resizable", main.resizable, overlay.resizable, true},
      {"focus", main.focus, overlay.focus, true},
      {"focusable", main.focusable, overlay.focusable, true},
      {"transparent", main.transparent, overlay.transparent, false},
      {"visible", main.visible, overlay.visible, true},
      {"decorations", main.decorations, overlay.decorations, true},
      {"always_on_top", main.always_on_top, overlay.always_on_top, false},
      {"skip_taskbar", main.skip_taskbar, overlay.skip_taskbar, false},
      {"shadow", main.shadow, overlay.shadow, true},
      {"maximizable", main.maximizable, overlay.maximizable, true},
      {"minimizable", main.minimizable, overlay.minimizable, true},
      {"closable", main.closable, overlay.closable, true},
      {"drag_drop_enabled", main.drag_drop_enabled, overlay.drag_drop_enabled, true},
      {"fullscreen", main.fullscreen, overlay.fullscreen, false},
      {"maximized", main.maximized, overlay.maximized, false},
      {"always_on_bottom", main.always_on_bottom, overlay.always_on_bottom, false},
      {"visible_on_all_workspaces", main.visible_on_all_workspaces, overlay.visible_on_all_workspaces, false},
      {"content_protected", main.content_protected, overlay.content_protected, false},
      {"no_redirection_bitmap", main.no_redirection_bitmap, overlay.no_redirection_bitmap, false},
      {"hidden_title", main.hidden_title, overlay.hidden_title, false},
      {"accept_first_mouse", main.accept_first_mouse, overlay.accept_first_mouse, false},
      {"incognito", main.incognito, overlay.incognito, false},
      {"use_https_scheme", main.use_https_scheme, overlay.use_https_scheme, false},
  };
  // The overlay inverts exactly these ten defaults: transparent defaults to false, so the overlay
  // must be true; resizable defaults to true, so it must be false.
  const std::set<std::string> overlay_differs = {"center", "resizable", "focus", "focusable", "transparent", "visible",
                                                 "decorations", "always_on_top", "skip_taskbar", "shadow"};
  for (const Field& f : flags) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.main, f.shell_default);
    // Every flag outside the set must equal the default in the overlay as well, so a newly set
    // flag on either window fails here.
    EXPECT_EQ(f.overlay, overlay_differs.contains(f.name) ? !f.shell_default : f.shell_default);
  }
  EXPECT_EQ(defaults.width, 800);
  EXPECT_EQ(defaults.height, 600);
  EXPECT_FALSE(defaults.title.has_value());

  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "tamberlync");
  EXPECT_EQ(main.width, 720);
  EXPECT_EQ(main.height, 640);
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.url, "overlay.html");
  EXPECT_EQ(overlay.title, "tamberlync overlay");
  EXPECT_EQ(overlay.width, 640);
  EXPECT_EQ(overlay.height, 420);
  for (const WindowSettings* w : {&main, &overlay}) {
    SCOPED_TRACE(w->label);
    // These are tested as truth values, so any position or size limit that is set fails; the ||
    // chain names no single field, only the window through SCOPED_TRACE.
    EXPECT_FALSE(w->x || w->y || w->min_width || w->min_height || w->max_width || w->max_height);
    EXPECT_FALSE(w->user_agent || w->theme || w->background_color || w->parent || w->proxy_url ||
                 w->data_directory || w->additional_browser_args || w->devtools);
  }
}

TEST(AppContext, UpdaterSettingsAreTheOnePluginEntry) {
  const auto& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_TRUE(plugins.contains("updater"));
  const nlohmann::json& updater = plugins.at("updater");
  const nlohmann::json expected = {
      {"endpoints", {std::string(tamberlync::config::build_settings::update_endpoint)}},
      {"pubkey", std::string(tamberlync::config::build_settings::updater_public_key)},
      {"windows", {{"installMode", "passive"}}},
  };
  // Compares against values read from build_settings, so the test follows whatever endpoint and
  // key the build was configured with.
  EXPECT_EQ(updater, expected);
  // Members in name order, nothing else set.
  const std::string endpoint(tamberlync::config::build_settings::update_endpoint);
  // dump() writes compact JSON with object members sorted by name, so this exact string also
  // proves no further member is present; pubkey is read back from the JSON itself, as its value
  // was already compared above.
  EXPECT_EQ(updater.dump(), "{\"endpoints\":[\"" + endpoint + "\"],\"pubkey\":\"" + updater["pubkey"].get<std::string>() +
                                "\",\"windows\":{\"installMode\":\"passive\"}}");
  // Plain http only for a server on this machine (test builds); anywhere else the manifest is
  // fetched over https.
  EXPECT_TRUE(endpoint.starts_with("https://") || endpoint.starts_with("http://127.0.0.1:") ||
              endpoint.starts_with("http://localhost:"))
      << endpoint;
  // The manifest path is fixed whatever host the endpoint names.
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));
}

std::string base64_decode(const std::string& text) {
  // Decoding shrinks every four characters to three bytes, so a buffer as long as the text always
  // has room.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock answers -1 for text that is not Base64; that becomes an empty string, which
  // the size checks in check_key_form then reject.
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Checks the updater's key form: Base64 of the two-line public-key file. Answers the key id.
std::string check_key_form(const std::string& pubkey) {
  // 152 characters decode to 114 bytes: the 40-character prefix, 16 id digits and a newline make
  // 57, and the 56-character key line with its newline makes the other 57.
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  EXPECT_EQ(file.size(), 114u);
  const std::string prefix = "untrusted comment: minisign public key: ";
  EXPECT_TRUE(file.starts_with(prefix)) << file;
  const std::size_t first_end = file.find('\n');
  EXPECT_EQ(first_end, prefix.size() + 16);
  // Only this guard and the one on the key size return early; the other checks are non-fatal, so
  // later checks still run and report their own failures.
  if (first_end == std::string::npos) return {};
  const std::string id = file.substr(prefix.size(), 16);
  const std::string key_line = file.substr(first_end + 1);
  EXPECT_EQ(key_line.size(), 57u);
  EXPECT_TRUE(key_line.ends_with("\n"));
  // The 56 characters decode to 42 bytes, the minisign layout of a 2-byte algorithm tag, an 8-byte
  // key id and a 32-byte Ed25519 public key.
  const std::string key = base64_decode(key_line.substr(0, 56));
  EXPECT_EQ(key.size(), 42u);
  // Guards the indexing of bytes 2 to 9 below.
  if (key.size() != 42) return {};
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id stored in the key: 8 bytes, little-endian, upper-case hex.
  std::string named;
  // Walking from byte 9 down to byte 2 puts the most significant byte first; for example, byte 9 =
  // 0x01 and byte 2 = 0xAB give a name that starts "01" and ends "AB", two digits per byte, 16 in
  // all.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    named += hex;
  }
  EXPECT_EQ(id, named);
  return id;
}

TEST(UpdaterKey, TheBuiltInKeyHasTheUpdatersForm) {
  // An empty answer means the id could not be read; the other failures are reported inside
  // check_key_form.
  EXPECT_FALSE(check_key_form(context().config.plugins.at("updater")["pubkey"].get<std::string>()).empty());
}

TEST(UpdaterKey, ScriptTurnsAFreshMinisignKeyIntoThatForm) {
  config_test::TempDir dir;
  const std::string pub = (dir.path() / "throwaway.pub").string();
  // Generates a throwaway key pair without a password into the temporary directory, so the test
  // needs the minisign tool on PATH.
  const auto made = config_test::run_command("minisign -G -W -p " + pub + " -s " + (dir.path() / "throwaway.key").string());
  ASSERT_EQ(made.status, 0) << made.output;
  // PROJECT_DIR is a string literal joined at compile time with the ones around it.
  const auto converted = config_test::run_command("bash " PROJECT_DIR "/scripts/updater-pubkey " + pub);
  ASSERT_EQ(converted.status, 0) << converted.output;
  // Trailing newlines from the script's output are stripped, since the 152-character form has
  // none.
  std::string form = converted.output;
  while (!form.empty() && form.back() == '\n') form.pop_back();
  const std::string id = check_key_form(form);
  // minisign names the same id in its own file.
  std::ifstream in(pub);
  std::string comment;
  std::getline(in, comment);
  // minisign prints the id as a number, without leading zeros; the updater's form keeps all 16 digits.
  const std::string unpadded = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_TRUE(comment.ends_with(" " + unpadded)) << comment;

  // A file with a comment line but no key line, which the script must refuse with exit code 1 and
  // its message.
  std::ofstream(dir.path() / "bad.pub") << "untrusted comment: nothing\nnot a key\n";
  const auto refused = config_test::run_command("bash " PROJECT_DIR "/scripts/updater-pubkey " + (dir.path() / "bad.pub").string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("is not a minisign public key file"), std::string::npos);
}

}  // namespace
