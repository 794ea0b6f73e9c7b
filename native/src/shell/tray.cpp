/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem object with a dbusmenu menu,
 * registers it with the watcher and tracks whether a host shows it. Tray owns one State, and its
 * raw pointer is the user data of every GDBus and dbusmenu callback. Clicks arrive as item method
 * calls and become press and release events for the program's handler. Menu activations are mapped
 * back to the program's item ids. Pending calls are cancelled and every registration is removed
 * before the State is freed.
 */
#include "shell/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include "shell/text.h"
#include <map>

namespace shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property returns this path, which is the same path the dbusmenu server is created on.
constexpr const char* kMenuPath = "/MenuBar";
// It serves as the watcher's bus name and as its interface name.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// create exports interfaces[0], so the item interface must stay the only or first interface here.
constexpr const char* kItemInterface = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

// State lives on the heap, so its address stays fixed after the unique_ptr moves into Tray. That
// is why the raw pointer given to callbacks stays usable until the destructor withdraws them.
struct Tray::State {
  State(AppHandle a, TrayOptions o) : app(std::move(a)), options(std::move(o)) {}
  AppHandle app;
  TrayOptions options;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  // A zero id means the registration never happened, and the destructor skips it.
  guint own_id = 0;
  guint object_id = 0;
  guint watch_id = 0;
  guint host_signal_id = 0;
  // Whether the watcher reports a host (a panel) that shows the icons; false with no watcher.
  bool host = false;
  DbusmenuServer* menu_server = nullptr;
  // Item ids run 1, 2, … in menu order, and 0 is the root.
  std::map<int, std::string> menu_ids;  // dbusmenu item id -> the program's item id
  // Cancelled in the destructor, so pending watcher replies finish as cancelled and do not write
  // into State.
  GCancellable* cancellable = nullptr;
};

namespace {

// The icon as the protocol carries it: ARGB32 in network byte order.
GVariant* pixmaps(const std::optional<Icon>& icon) {
  // With no usable icon the builder still returns an empty array, so the property always has a
  // value.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The byte count must equal width × height × 4, so a 16×16 icon needs 1024 bytes. Any other size
  // sends no pixmap.
  if (icon && icon->width && icon->height && icon->rgba.size() == size_t{icon->width} * icon->height * 4) {
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Each pixel's bytes R, G, B, A are reordered to A, R, G, B.
    for (size_t i = 0; i < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The fixed array copies the bytes, so the local vector may go away afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // "@ay" takes the floating bytes variant into the tuple.
    g_variant_builder_add(&list, "(ii@ay)", static_cast<int>(icon->width), static_cast<int>(icon->height), bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* empty_pixmaps() { return pixmaps(std::nullopt); }

// Each call builds a fresh floating variant from the current options. Id and Title both carry the
// product name, and an unknown name returns nullptr.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  std::string_view p = name;
  const std::string& title = state->app.context().product_name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(title.c_str());
  if (p == "Title") return g_variant_new_string(title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "IconPixmap") return pixmaps(state->options.icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  // The tooltip has no icon name, no pixmap, the tooltip text as its title and an empty body.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state->options.tooltip.c_str(), "");
  // Tells the host to open the menu on a primary click instead of sending Activate.
  if (p == "ItemIsMenu") return g_variant_new_boolean(state->options.menu_on_left_click);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Without a handler the event is dropped.
void icon_event(Tray::State& state, TrayIconEvent event) {
  if (state.options.on_icon_event) state.options.on_icon_event(state.app, event);
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  std::string_view m = method;
  int x = 0, y = 0;
  // Only these three methods carry "(ii)" coordinates. Scroll's arguments are never read, and it
  // produces no event.
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
  // Answer first: the handlers may run a while, and the host waits for nothing from them.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  using E = TrayIconEvent;
  // The protocol sends one call per click, so each is reported as a press followed by a release.
  // Activate maps to Left, SecondaryActivate to Middle and ContextMenu to Right.
  if (m == "Activate") {
    icon_event(*state, {E::Kind::Click, E::Button::Left, E::ButtonState::Down, x, y});
    icon_event(*state, {E::Kind::Click, E::Button::Left, E::ButtonState::Up, x, y});
  } else if (m == "SecondaryActivate") {
    icon_event(*state, {E::Kind::Click, E::Button::Middle, E::ButtonState::Down, x, y});
    icon_event(*state, {E::Kind::Click, E::Button::Middle, E::ButtonState::Up, x, y});
  } else if (m == "ContextMenu") {
    icon_event(*state, {E::Kind::Click, E::Button::Right, E::ButtonState::Down, x, y});
    icon_event(*state, {E::Kind::Click, E::Button::Right, E::ButtonState::Up, x, y});
  }
}

// The item is registered by its owned bus name. The callback gets no user data and never touches
// State, and a refusal is only logged unless it was cancelled.
void register_with_watcher(Tray::State& state) {
  g_dbus_connection_call(state.bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", state.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, state.cancellable,
                         [](GObject* source, GAsyncResult* result, gpointer) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) {
                             if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                               g_printerr("tray: the status notifier watcher refused the icon: %s\n", error->message);
                             g_error_free(error);
                           }
                         },
                         nullptr);
}

// Asks the watcher whether a host shows its icons; the answer arrives later.
void ask_for_host(Tray::State& state) {
  // Reads the watcher's IsStatusNotifierHostRegistered property. The reply callback writes through
  // the State pointer, so it relies on the destructor cancelling before State is freed.
  g_dbus_connection_call(state.bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, state.cancellable,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (error) {
                             // Cancelled: the tray is gone. Any other error: no host to count on.
                             bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                             g_error_free(error);
                             if (!cancelled) static_cast<Tray::State*>(data)->host = false;
                             return;
                           }
                           GVariant* value = nullptr;
                           g_variant_get(reply, "(v)", &value);
                           // A value that is not a boolean counts as no host.
                           static_cast<Tray::State*>(data)->host =
                               g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                           g_variant_unref(value);
                           g_variant_unref(reply);
                         },
                         &state);
}

// Ids missing from menu_ids, or a missing handler, leave the activation ignored.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* state = static_cast<Tray::State*>(data);
  auto id = state->menu_ids.find(dbusmenu_menuitem_get_id(item));
  if (id == state->menu_ids.end() || !state->options.on_menu_event) return;
  state->options.on_menu_event(state->app, id->second);
}

}  // namespace

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

bool Tray::host_present() const { return state_->host; }

// Steps run in this order: bus, bus name, object export, menu, name ownership, signal subscription
// and name watch. The first failure returns its error text.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(AppHandle app, TrayOptions options) {
  auto state = std::make_unique<State>(app, std::move(options));
  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->bus) {
    std::string text = shell::format("no session bus for the tray icon: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  state->cancellable = g_cancellable_new();
  // The counter keeps names distinct between trays of one process; the second tray of process 4242
  // is "org.kde.StatusNotifierItem-4242-2".
  static int serial = 0;
  state->bus_name = shell::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++serial);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemInterface, &error);
  if (!node) {
    std::string text = shell::format("tray interface: {}", error->message);
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // The table is static because GDBus keeps the pointer while the object is registered. There is
  // no setter because every property is read-only.
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  State* raw = state.get();
  state->object_id = g_dbus_connection_register_object(state->bus, kItemPath, node->interfaces[0], &vtable, raw,
                                                       nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!state->object_id) {
    std::string text = shell::format("cannot export the tray icon: {}", error->message);
    g_clear_error(&error);
    return std::unexpected(text);
  }

  // The menu, items in the given order.
  state->menu_server = dbusmenu_server_new(kMenuPath);
  // The root has id 0, and its children take ids from 1.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  int next_id = 1;
  for (const TrayMenuItem& entry : state->options.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), raw);
    dbusmenu_menuitem_child_append(root, item);
    // The parent keeps its own reference after the append, so the local one is dropped.
    g_object_unref(item);
    state->menu_ids[next_id++] = entry.id;
  }
  // The server now holds the root, so the local reference is released next.
  dbusmenu_server_set_root(state->menu_server, root);
  g_object_unref(root);

  // The name is taken after the object and menu exist, so anything that sees the name finds them.
  // No callbacks are given, so a lost or refused name goes unreported.
  state->own_id = g_bus_own_name_on_connection(state->bus, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               nullptr, nullptr, nullptr, nullptr);
  // A host that comes or goes is announced by the watcher.
  state->host_signal_id = g_dbus_connection_signal_subscribe(
      state->bus, kWatcherName, kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
        // Any signal from the watcher reaches here. Only host changes trigger a new query instead
        // of trusting the signal.
        std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
          ask_for_host(*static_cast<State*>(data));
      },
      raw, nullptr);
  // Register now if a watcher runs, and again each time one appears.
  state->watch_id = g_bus_watch_name_on_connection(
      state->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // When the watcher appears, it runs on startup and on every restart. When the watcher
        // vanishes, host is cleared.
        register_with_watcher(*static_cast<State*>(data));
        ask_for_host(*static_cast<State*>(data));
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->host = false; }, raw, nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::~Tray() {
  // With no State there is nothing to release.
  if (!state_) return;
  // Cancelling first makes pending replies finish as cancelled. The watch and subscription are
  // removed next, so no new callback reaches State, and outgoing messages are flushed before the
  // bus reference is dropped.
  g_cancellable_cancel(state_->cancellable);
  if (state_->watch_id) g_bus_unwatch_name(state_->watch_id);
  if (state_->host_signal_id) g_dbus_connection_signal_unsubscribe(state_->bus, state_->host_signal_id);
  if (state_->own_id) g_bus_unown_name(state_->own_id);
  if (state_->object_id) g_dbus_connection_unregister_object(state_->bus, state_->object_id);
  if (state_->menu_server) g_object_unref(state_->menu_server);
  g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
  g_object_unref(state_->cancellable);
  g_object_unref(state_->bus);
}

}  // namespace shell
