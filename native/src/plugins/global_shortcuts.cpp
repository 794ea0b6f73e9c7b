#include "plugins/global_shortcuts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a member "explicit"; C++ keeps that word to itself.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "plugins/accelerator.h"

// XCB rather than Xlib: each grab's error comes back with its own request, with no process-wide
// error handler to swap (GDK keeps its own there), and the connection may be used from two threads.

namespace shell::plugins {
namespace {

constexpr std::uint32_t XK_NUM_LOCK = 0xff7f;
constexpr std::uint32_t XK_ALT_L = 0xffe9;
constexpr std::uint32_t XK_ALT_R = 0xffea;
constexpr std::uint32_t XK_SUPER_L = 0xffeb;
constexpr std::uint32_t XK_SUPER_R = 0xffec;
constexpr std::uint8_t X_BAD_ACCESS = 10;

// Which X modifier bits stand for Alt, Super and NumLock on this server's current keymap.
struct ModifierMasks {
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
};

ModifierMasks read_modifier_masks(xcb_connection_t* connection) {
  ModifierMasks masks;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const auto first = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
  auto* keymap = xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
  auto* modmap = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
  if (keymap != nullptr && modmap != nullptr) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keymap);
    const int per_keycode = keymap->keysyms_per_keycode;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modmap);
    const int per_modifier = modmap->keycodes_per_modifier;
    bool found_alt = false, found_super = false, found_num = false;
    // Modifier rows 3..7 are Mod1..Mod5; Shift, Lock and Control are fixed.
    for (int row = 3; row < 8; ++row) {
      const auto bit = static_cast<std::uint16_t>(1u << row);
      for (int k = 0; k < per_modifier; ++k) {
        const xcb_keycode_t code = codes[row * per_modifier + k];
        if (code < first || code > setup->max_keycode) continue;
        for (int s = 0; s < per_keycode; ++s) {
          const xcb_keysym_t sym = syms[(code - first) * per_keycode + s];
          if (sym == XK_NUM_LOCK && !found_num) masks.num_lock = bit, found_num = true;
          if ((sym == XK_ALT_L || sym == XK_ALT_R) && !found_alt) masks.alt = bit, found_alt = true;
          if ((sym == XK_SUPER_L || sym == XK_SUPER_R) && !found_super) masks.super = bit, found_super = true;
        }
      }
    }
  }
  std::free(keymap);
  std::free(modmap);
  return masks;
}

}  // namespace

std::string_view state_name(ShortcutState state) {
  return state == ShortcutState::Pressed ? "Pressed" : "Released";
}

struct GlobalShortcuts::Impl {
  struct Registration {
    std::string text;
    xcb_keycode_t keycode;
    std::uint16_t mask;  // X modifier bits, without the lock bits
    std::array<std::uint16_t, 4> variants;  // the lock bits grabbed with it
    ShortcutHandler handler;
    bool down = false;
  };

  Dispatcher dispatch;
  std::string display_name;

  std::mutex mutex;  // guards everything below
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  ModifierMasks masks;
  std::vector<Registration> registrations;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread events;

  ~Impl() {
    if (connection == nullptr) return;
    stopping = true;
    nudge();
    events.join();
    {
      std::lock_guard lock(mutex);
      ungrab_all_locked();
    }
    xcb_disconnect(connection);
    ::close(wake_fd);
  }

  void nudge() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
  }

  std::expected<void, std::string> connect_locked() {
    if (connection != nullptr) {
      if (xcb_connection_has_error(connection)) return std::unexpected("the connection to the X display was lost");
      return {};
    }
    const char* name = display_name.empty() ? nullptr : display_name.c_str();
    int screen = 0;
    xcb_connection_t* candidate = xcb_connect(name, &screen);
    if (xcb_connection_has_error(candidate)) {
      xcb_disconnect(candidate);
      const char* shown = name != nullptr ? name : std::getenv("DISPLAY");
      return std::unexpected("cannot connect to the X display `" + std::string(shown ? shown : "") +
                             "`: global shortcuts need an X11 session (or XWayland)");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(candidate));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    root = it.data->root;
    connection = candidate;
    ask_for_detectable_repeat();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    events = std::thread([this] { run_events(); });
    return {};
  }

  // A held key repeats; by default the server reports each repeat as a release and a press. With
  // this flag it sends presses only, so a release is always the user letting go. Without XKB,
  // a held shortcut fires again with each repeat.
  void ask_for_detectable_repeat() {
    std::free(xcb_xkb_use_extension_reply(connection, xcb_xkb_use_extension(connection, 1, 0), nullptr));
    std::free(xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr));
  }

  std::array<std::uint16_t, 4> lock_variants() const {
    return {0, masks.num_lock, XCB_MOD_MASK_LOCK, static_cast<std::uint16_t>(masks.num_lock | XCB_MOD_MASK_LOCK)};
  }

  void ungrab_locked(xcb_keycode_t keycode, std::uint16_t mask, const std::array<std::uint16_t, 4>& variants) {
    for (auto variant : variants) xcb_ungrab_key(connection, keycode, root, mask | variant);
  }

  void ungrab_all_locked() {
    // With the lock bits of each grab's own time: the keymap may have moved NumLock since.
    for (auto& r : registrations) ungrab_locked(r.keycode, r.mask, r.variants);
    registrations.clear();
    // A round trip, so the grabs are gone on the server when we return.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }

  std::uint16_t x_mask(std::uint8_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & MODIFIER_CTRL) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & MODIFIER_ALT) mask |= masks.alt;
    if (modifiers & MODIFIER_SHIFT) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & MODIFIER_SUPER) mask |= masks.super;
    return mask;
  }

  std::expected<void, std::string> register_shortcut(std::string_view text, ShortcutHandler handler) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return std::unexpected(accelerator.error());
    std::lock_guard lock(mutex);
    if (auto connected = connect_locked(); !connected) return connected;
    masks = read_modifier_masks(connection);
    const auto mask = x_mask(accelerator->modifiers);
    const auto keycode = accelerator->x_keycode;
    const std::string name = accelerator->text();
    for (const auto& r : registrations) {
      if (r.keycode == keycode && r.mask == mask) {
        return std::unexpected("the shortcut " + name + " is already registered by this program");
      }
    }
    const auto variants = lock_variants();
    std::vector<xcb_void_cookie_t> cookies;
    for (auto variant : variants) {
      cookies.push_back(xcb_grab_key_checked(connection, 1, root, mask | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
    }
    std::uint8_t failure = 0;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
        if (failure == 0) failure = error->error_code;
        std::free(error);
      }
    }
    nudge();  // the checks may have read events off the socket: let the event thread look
    if (failure != 0) {
      // Releases only what we got; grabs of other clients are not ours to release.
      ungrab_locked(keycode, mask, variants);
      xcb_flush(connection);
      if (failure == X_BAD_ACCESS) {
        return std::unexpected("the shortcut " + name + " is already taken by another program");
      }
      return std::unexpected("the shortcut " + name + " cannot be grabbed (X error " + std::to_string(failure) + ")");
    }
    registrations.push_back({name, keycode, mask, variants, std::move(handler)});
    return {};
  }

  std::expected<void, std::string> unregister_all() {
    std::lock_guard lock(mutex);
    if (connection == nullptr) return {};
    if (xcb_connection_has_error(connection)) {
      registrations.clear();
      return std::unexpected("the connection to the X display was lost");
    }
    ungrab_all_locked();
    nudge();
    return {};
  }

  void deliver(const Registration& r, ShortcutState state) {
    dispatch([handler = r.handler, event = ShortcutEvent{r.text, state}] { handler(event); });
  }

  void on_key(std::uint8_t type, xcb_keycode_t keycode, std::uint16_t state) {
    std::lock_guard lock(mutex);
    if (type == XCB_KEY_PRESS) {
      const auto wanted = static_cast<std::uint16_t>(state & 0xff & ~(masks.num_lock | XCB_MOD_MASK_LOCK));
      for (auto& r : registrations) {
        if (r.keycode != keycode || r.mask != wanted) continue;
        if (r.down) return;  // held down: the key repeats
        r.down = true;
        deliver(r, ShortcutState::Pressed);
        return;
      }
      return;
    }
    // The release goes to the shortcut that was pressed, whatever modifiers are still held.
    for (auto& r : registrations) {
      if (r.keycode != keycode || !r.down) continue;
      r.down = false;
      deliver(r, ShortcutState::Released);
      return;
    }
  }

  void run_events() {
    const int x_fd = xcb_get_file_descriptor(connection);
    while (!stopping) {
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      std::uint64_t count;
      [[maybe_unused]] const auto drained = ::read(wake_fd, &count, sizeof count);
      if (stopping) break;
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          // Press and release events share one layout.
          const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
          on_key(type, key->detail, key->state);
        }
        std::free(event);
      }
      if (xcb_connection_has_error(connection)) break;
    }
  }
};

GlobalShortcuts::GlobalShortcuts(Dispatcher dispatch, std::string display_name) : impl_(std::make_unique<Impl>()) {
  impl_->dispatch = std::move(dispatch);
  impl_->display_name = std::move(display_name);
}

GlobalShortcuts::~GlobalShortcuts() = default;

std::expected<void, std::string> GlobalShortcuts::register_shortcut(std::string_view accelerator,
                                                                    ShortcutHandler handler) {
  return impl_->register_shortcut(accelerator, std::move(handler));
}

std::expected<void, std::string> GlobalShortcuts::unregister_all() { return impl_->unregister_all(); }

}  // namespace shell::plugins
