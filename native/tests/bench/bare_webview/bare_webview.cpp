// The reference for the program's start-up: a bare WebKitGTK window (GTK 3, software drawing,
// 720x640) showing a local page (the address given, a one-line file), with nothing of the program
// around it. Once the page has
// loaded and painted, prints one JSON line with the page's own clock (time origin, load end, first
// contentful paint, in milliseconds) and exits, so a measurement can time it the way it times the
// program's main page; with --stay it stays open, for measuring what an idle webview holds.
// Needs a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string_view>

namespace {

// Waits for the load event and the first contentful paint (which may follow the load), then
// answers the three moments as JSON text.
constexpr const char* kReadClock = R"(
  await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
  const fcp = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  for (let i = 0; i < 200 && !fcp(); i++) await new Promise((r) => setTimeout(r, 10));
  const nav = performance.getEntriesByType('navigation')[0];
  return JSON.stringify({ origin: performance.timeOrigin, loaded: nav.loadEventEnd, paint: fcp()?.startTime ?? null });
)";

int exit_code = 1;
bool stay = false;

void on_clock(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::fprintf(stderr, "reading the page's clock failed: %s\n", error->message);
    g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    std::fflush(stdout);
    g_free(text);
    g_object_unref(value);
    exit_code = 0;
  }
  if (!stay || exit_code != 0) gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kReadClock, -1, nullptr, nullptr, nullptr, nullptr, on_clock,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  stay = argc == 3 && std::string_view(argv[1]) == "--stay";
  if (argc != (stay ? 3 : 2)) {
    std::fprintf(stderr, "usage: bare_webview [--stay] PAGE-URI\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 640);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[argc - 1]);
  gtk_widget_show_all(window);
  gtk_main();
  return exit_code;
}
