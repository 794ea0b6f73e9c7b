// What the end-to-end tests need from the desktop that no stock tool does here:
//   watcher [no-host]
//                  a StatusNotifierWatcher on the session bus; prints "ready", then
//                  "registered SERVICE" for every item that registers. It reports a tray host
//                  (a panel showing the icons) unless told "no-host"
//   minimise-requests
//                  prints "ready", then "minimise TITLE" whenever a window asks the window
//                  manager to minimise it (none runs here to do it)
//   close NAME     asks the top-level window titled NAME to close, as a window manager's close
//                  button does (WM_DELETE_WINDOW)
//   focus          prints the title of the top-level window holding the keyboard focus, or "none"
//   info NAME      prints what the X server knows of the top-level window titled NAME, as JSON:
//                  {"id", "viewable", "width", "height", "acceptsFocus", "skipTaskbar", "above"}
//   window NAME    opens a plain window titled NAME and gives it the keyboard focus (another
//                  application, as far as the program can tell); prints "ready", stays until killed
//   keys           for each line "KEYSYM KEYSYM ..." read from standard input, presses the keys in
//                  order and releases them in reverse, as xdotool does (XTEST), and prints the
//                  CLOCK_MONOTONIC time in nanoseconds at which the server had the presses
//   link URL       opens a window titled "a link" at 1040,40 (200x120) whose whole area is a drag
//                  source offering URL as a link and as text, the way a browser's link is dragged;
//                  prints "ready", stays until killed

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) std::printf("registered %s %s\n", service, sender);
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

bool host_registered = true;

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(nullptr, 0);
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(host_registered);
  return g_variant_new_int32(0);
}

int watcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }, loop,
      nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  return 0;
}

std::string title_of(Display* display, Window window) {
  XTextProperty text;
  if (!XGetWMName(display, window, &text) || !text.value) return {};
  std::string title(reinterpret_cast<char*>(text.value), text.nitems);
  XFree(text.value);
  return title;
}

Window top_level_named(Display* display, const std::string& name) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (title_of(display, children[i]) == name && XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.width > 10)
      found = children[i];
  }
  if (children) XFree(children);
  if (!found) std::fprintf(stderr, "no window titled %s\n", name.c_str());
  return found;
}

int close_window(const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  Window window = top_level_named(display, name);
  if (!window) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
  return 0;
}

int focus() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  Window window = 0;
  int revert = 0;
  XGetInputFocus(display, &window, &revert);
  std::string title;
  // The focus may sit on a child of the top-level window; the title is on the top level.
  while (window && window != PointerRoot && window != DefaultRootWindow(display)) {
    title = title_of(display, window);
    if (!title.empty()) break;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    window = parent;
  }
  std::printf("%s\n", title.empty() ? "none" : title.c_str());
  XCloseDisplay(display);
  return 0;
}

bool has_state(Display* display, Window window, const char* state) {
  Atom wanted = XInternAtom(display, state, False), type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    XFree(data);
  }
  return found;
}

int info(const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  Window window = top_level_named(display, name);
  if (!window) return 1;
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  bool accepts_focus = true;
  if (XWMHints* hints = XGetWMHints(display, window)) {
    if (hints->flags & InputHint) accepts_focus = hints->input != False;
    XFree(hints);
  }
  std::printf("{\"id\":%lu,\"viewable\":%s,\"width\":%d,\"height\":%d,\"acceptsFocus\":%s,\"skipTaskbar\":%s,\"above\":%s}\n",
              static_cast<unsigned long>(window), attributes.map_state == IsViewable ? "true" : "false", attributes.width, attributes.height,
              accepts_focus ? "true" : "false", has_state(display, window, "_NET_WM_STATE_SKIP_TASKBAR") ? "true" : "false",
              has_state(display, window, "_NET_WM_STATE_ABOVE") ? "true" : "false");
  XCloseDisplay(display);
  return 0;
}

int minimise_requests() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  // A request to minimise is a WM_CHANGE_STATE message to the root window (ICCCM 4.1.4).
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  signal(SIGTERM, [](int) { _exit(0); });
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != change_state) continue;
    if (event.xclient.data.l[0] != IconicState) continue;
    std::printf("minimise %s\n", title_of(display, event.xclient.window).c_str());
    std::fflush(stdout);
  }
}

int other_window(const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 40, 40, 320, 200, 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, name.c_str());
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  // No window manager runs here: the focus is given directly, as a click would.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  signal(SIGTERM, [](int) { _exit(0); });
  for (XEvent event;;) XNextEvent(display, &event);
}

int keys() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTEST\n");
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::vector<KeyCode> codes;
    for (std::string name; words >> name;) {
      const KeySym symbol = XStringToKeysym(name.c_str());
      const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
      if (!code) {
        std::fprintf(stderr, "no key for %s\n", name.c_str());
        return 1;
      }
      codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    XSync(display, False);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}

// The URL the link window offers.
std::string offered_link;

void give_link(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    gchar* uris[] = {offered_link.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, offered_link.c_str(), -1);
  }
}

gboolean say_ready(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

int link_source(const std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  offered_link = url;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "a link");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  gtk_window_move(GTK_WINDOW(window), 1040, 40);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new(url.c_str()));
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  gtk_target_list_add_text_targets(targets, 1);
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, nullptr, 0, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  gtk_drag_source_set_target_list(area, targets);
  gtk_target_list_unref(targets);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_link), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(say_ready), nullptr);
  signal(SIGTERM, [](int) { _exit(0); });
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "watcher") {
    host_registered = !(argc > 2 && std::string(argv[2]) == "no-host");
    return watcher();
  }
  if (command == "minimise-requests") return minimise_requests();
  if (command == "close" && argc > 2) return close_window(argv[2]);
  if (command == "focus") return focus();
  if (command == "info" && argc > 2) return info(argv[2]);
  if (command == "window" && argc > 2) return other_window(argv[2]);
  if (command == "keys") return keys();
  if (command == "link" && argc > 2) return link_source(argv[2]);
  std::fprintf(stderr, "usage: %s watcher [no-host] | minimise-requests | close NAME | focus | info NAME | window NAME | keys | link URL\n", argv[0]);
  return 2;
}
