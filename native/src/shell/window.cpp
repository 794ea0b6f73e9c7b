#include <cmath>
#include "shell/text.h"

#include "shell/core.h"

namespace shell {
namespace {

// What a window's signal handlers carry: the window's label and the shell, which may be gone.
struct WindowTag {
  std::weak_ptr<Core> core;
  std::string label;
};

void free_tag(gpointer data, GClosure*) { delete static_cast<WindowTag*>(data); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* tag = static_cast<WindowTag*>(data);
  auto core = tag->core.lock();
  if (!core) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  Window window(core, tag->label);
  for (auto& hook : core->window_hooks) hook(window, event);
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* tag = static_cast<WindowTag*>(data);
  auto core = tag->core.lock();
  if (!core) return;
  std::erase_if(core->windows, [&](const auto& record) { return record->window == widget; });
  WindowEvent event{WindowEvent::Kind::Destroyed};
  Window window(core, tag->label);
  for (auto& hook : core->window_hooks) hook(window, event);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* tag = static_cast<WindowTag*>(data);
  if (auto core = tag->core.lock()) {
    WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
    Window window(core, tag->label);
    for (auto& hook : core->window_hooks) hook(window, event);
  }
  return FALSE;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// A page whose web process ended is blank and deaf to events; load it again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  g_printerr("the web process of %s %s; loading the page again\n", webkit_web_view_get_uri(view), why);
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

gboolean focus_once_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(focus_once_mapped), nullptr);
  gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
  return FALSE;
}

bool automation_requested() {
#if SHELL_AUTOMATION
  // WebKitWebDriver starts the program with the address of the inspector server it talks to.
  return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#else
  return false;
#endif
}

// What the program sends its pages (events, file paths among them) goes to its own documents only.
bool evaluate_in_own_page(WindowRecord& window, const std::string& script) {
  if (!window.shows_own_page) return false;
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return true;
}

// A page whose load waits for another page to finish loading.
struct PendingLoad {
  WebKitWebView* view;  // held
  std::string uri;
};

void on_first_page_loaded(WebKitWebView* first, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(first, reinterpret_cast<gpointer>(on_first_page_loaded), data);
}

void start_pending_load(gpointer data, GClosure*) {
  auto* pending = static_cast<PendingLoad*>(data);
  webkit_web_view_load_uri(pending->view, pending->uri.c_str());
  g_object_unref(pending->view);
  delete pending;
}

// The first window's page loads at once. Every later window's page starts loading once the first
// page has finished loading (or failed to): loading it beside the first, in a web process of its
// own or in the same one, would slow the page the user is waiting for.
void load_page(const std::shared_ptr<Core>& core, WindowRecord& window, const std::string& uri) {
  WebKitWebView* view = window.view;
  window.page_uri = uri;
  window.page_requested = true;
  WebKitWebView* first = core->windows.front()->view;
  if (first == view || !webkit_web_view_is_loading(first)) {
    webkit_web_view_load_uri(view, uri.c_str());
    return;
  }
  // The load starts when the handler goes, that is on the first page's finished load, or with the
  // first view if it is destroyed before.
  g_signal_connect_data(first, "load-changed", G_CALLBACK(on_first_page_loaded),
                        new PendingLoad{WEBKIT_WEB_VIEW(g_object_ref(view)), uri}, start_pending_load,
                        GConnectFlags{});
}

// The toplevel's title, size, behaviour towards the window manager, icon and transparency.
void set_up_toplevel(const std::shared_ptr<Core>& core, GtkWidget* window, const WindowOptions& options, int width,
                     int height) {
  GtkWindow* gtk = GTK_WINDOW(window);
  gtk_window_set_title(gtk, options.title.value_or(core->context.product_name).c_str());
  gtk_window_set_default_size(gtk, width, height);
  gtk_window_set_resizable(gtk, options.resizable);
  if (options.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk, options.decorations);
  gtk_window_set_keep_above(gtk, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk, options.skip_taskbar);
  gtk_window_set_focus_on_map(gtk, options.focus && options.focusable);
  gtk_window_set_accept_focus(gtk, options.focusable);
  if (core->context.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*core->context.default_window_icon)) {
      gtk_window_set_icon(gtk, icon);
      g_object_unref(icon);
    }
  }
  if (options.transparent) {
    // The page's own transparency shows the desktop where a compositor runs.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
}

// The scripts every page of this window starts with (the core's, then each plugin's, on the
// program's own pages only) and the bridge to the native side.
WebKitUserContentManager* make_page_content(const std::shared_ptr<Core>& core, const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string local_pages = core->context.scheme + "://localhost/*";
  const char* allow_list[] = {local_pages.c_str(), nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(kCorePageScript);
  for (const Plugin& plugin : core->plugins)
    if (!plugin.page_script.empty()) add_script(plugin.page_script);
  attach_bridge(core, content, label);
  return content;
}

// The web view that shows the window's pages, set up and placed in the window. Takes `content`.
WebKitWebView* make_page_view(const std::shared_ptr<Core>& core, GtkWidget* window, WebKitUserContentManager* content,
                              const WindowOptions& options, int width, int height) {
  // One web process for all the windows' pages where that works: a web process costs tens of MB
  // and a good part of a second of work to start.
  gboolean automated = automation_requested() ? TRUE : FALSE;
  GtkWidget* view_widget =
      core->windows_share_web_process && !core->windows.empty()
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", core->windows.front()->view,
                                    "user-content-manager", content, "is-controlled-by-automation", automated, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context, "user-content-manager",
                                    content, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  // The pages are plain documents, drawn in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
#if SHELL_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
#endif
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  keep_on_own_pages(core, view);
  if (!options.resizable) gtk_widget_set_size_request(view_widget, width, height);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  gtk_widget_show(view_widget);
  return view;
}

WindowRecord& add_record(const std::shared_ptr<Core>& core, GtkWidget* window, WebKitWebView* view,
                         const WindowOptions& options) {
  auto record = std::make_unique<WindowRecord>();
  record->label = options.label;
  record->window = window;
  record->view = view;
  record->focusable = options.focusable;
  record->maximizable = options.maximizable && options.resizable;
  WindowRecord& made = *record;
  core->windows.push_back(std::move(record));
  return made;
}

void connect_window_signals(const std::shared_ptr<Core>& core, GtkWidget* window, const std::string& label) {
  auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(window, signal, handler, new WindowTag{core, label}, free_tag, GConnectFlags{});
  };
  connect("delete-event", G_CALLBACK(on_delete));
  connect("destroy", G_CALLBACK(on_destroy));
  connect("focus-in-event", G_CALLBACK(on_focus));
  connect("focus-out-event", G_CALLBACK(on_focus));
}

// The address of a page of the program's own, from its path with or without leading slashes.
std::string local_page_uri(const std::shared_ptr<Core>& core, const std::string& url) {
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return core->context.scheme + "://localhost/" + path;
}

void show_window(GtkWidget* window, const WindowOptions& options) {
  gtk_widget_realize(window);
  if (options.visible && options.focus && options.focusable) {
    // Once on screen, ask for the focus; a window manager would hand it over on map, and without
    // one nothing else does.
    g_signal_connect(window, "map-event", G_CALLBACK(focus_once_mapped), nullptr);
  }
  if (options.visible) gtk_widget_show(window);
}

}  // namespace

std::expected<void, std::string> create_window(const std::shared_ptr<Core>& core, const WindowOptions& options) {
  if (core->find_window(options.label))
    return std::unexpected(shell::format("a window with label `{}` already exists", options.label));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::unexpected(shell::format("cannot create the window `{}`", options.label));
  int width = static_cast<int>(std::lround(options.width)), height = static_cast<int>(std::lround(options.height));
  set_up_toplevel(core, window, options, width, height);

  WebKitUserContentManager* content = make_page_content(core, options.label);
  WebKitWebView* view = make_page_view(core, window, content, options, width, height);
  WindowRecord& made = add_record(core, window, view, options);
  connect_window_signals(core, window, options.label);
  load_page(core, made, local_page_uri(core, options.url));
  show_window(window, options);
  return {};
}

// --- Window operations ------------------------------------------------------------------------------

std::expected<WindowRecord*, std::string> Window::record() const {
  if (!core_) return std::unexpected(std::string("window not found"));
  WindowRecord* found = core_->find_window(label_);
  if (!found) return std::unexpected(std::string("window not found"));
  return found;
}

std::expected<void, std::string> Window::show() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  gtk_widget_show((*found)->window);
  return {};
}

std::expected<void, std::string> Window::hide() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  gtk_widget_hide((*found)->window);
  return {};
}

std::expected<void, std::string> Window::unminimize() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  gtk_window_deiconify(GTK_WINDOW((*found)->window));
  return {};
}

std::expected<void, std::string> Window::minimize() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  gtk_window_iconify(GTK_WINDOW((*found)->window));
  return {};
}

std::expected<void, std::string> Window::set_focus() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  if (!(*found)->focusable) return {};
  gtk_window_present_with_time(GTK_WINDOW((*found)->window), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET((*found)->view));
  return {};
}

std::expected<void, std::string> Window::show_without_activating() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  GtkWindow* window = GTK_WINDOW((*found)->window);
  // Mapping may hand a window the focus; this one must leave it where it is.
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show((*found)->window);
  return {};
}

std::expected<bool, std::string> Window::is_visible() const {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  return gtk_widget_get_visible((*found)->window) != FALSE;
}

std::expected<void, std::string> Window::start_dragging() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  GdkDisplay* display = gtk_widget_get_display((*found)->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (!seat) return std::unexpected(std::string("no pointer to drag with"));
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW((*found)->window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

std::expected<void, std::string> Window::toggle_maximize() {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  if (!(*found)->maximizable) return {};
  GtkWindow* window = GTK_WINDOW((*found)->window);
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
  return {};
}

std::expected<void, std::string> Window::eval(const std::string& script) {
  auto found = record();
  if (!found) return std::unexpected(found.error());
  if (!evaluate_in_own_page(**found, script))
    return std::unexpected(shell::format("the window `{}` does not show one of the program's pages", label_));
  return {};
}

void deliver_event(WindowRecord& window, std::string_view event, const nlohmann::json& payload) {
  std::string script = "window.__SHELL__&&window.__SHELL__.__deliver(" +
                       nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  evaluate_in_own_page(window, script);
}

}  // namespace shell
