// The windows show the program's own pages and nothing else: no link, drop, script or redirect
// takes a window's top document to another origin, and no page opens a window of its own.
//
// Each window also keeps the page it was made with. A document of the program's own origin loads
// only where the program asked for it (the window's page, when the window is made), or as a
// reload of the document a view already shows. A frame of another origin may set the top
// document's address, but it cannot reload the top document (only that document's own scripts,
// the program or the automation can), so nothing inside a page swaps the page for another or
// starts it over.
//
// WebKit asks before every navigation, but the question does not say which frame navigates. So a
// foreign target that fetches something (http, https) is let through to the answer, where WebKit
// does say whether the document is the top one, and the top one is refused there; frames inside a
// page may still show such documents, and they reach neither the bridge nor the events. Other
// foreign targets (about:, data:, blob:, file:, other schemes) never fetch and never reach the
// answer stage, so they are refused at once, in any frame.

#include "shell/core.h"

namespace shell {
namespace {

struct NavigationTag {
  std::weak_ptr<Core> core;
};

bool fetches_from_network(const char* uri) {
  if (!uri) return false;
  char* scheme = g_uri_parse_scheme(uri);
  bool network = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  return network;
}

const char* target_of(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean refuse(WebKitPolicyDecision* decision, const char* uri) {
  g_printerr("the page stays: refused to leave the program's pages for %s\n", uri ? uri : "(no address)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Whether a navigation to `uri`, of the program's own origin, keeps the window on its page: the
// load the program asked for, or a reload of the document on show.
bool keeps_page(const WindowRecord* window, WebKitPolicyDecision* decision, const char* uri) {
  if (!window) return false;
  if (window->page_requested && window->page_uri == uri) return true;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD &&
         !window->document_uri.empty() && window->document_uri == uri;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto core = static_cast<NavigationTag*>(data)->core.lock();
  if (!core) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return refuse(decision, target_of(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const char* uri = target_of(decision);
      if (fetches_from_network(uri)) return FALSE;
      if (!is_local_origin(core->context, uri)) return refuse(decision, uri);
      const WindowRecord* window = core->find_window(view);
      if (keeps_page(window, decision, uri)) return FALSE;
      g_printerr("the page stays: refused to show %s in place of %s\n", uri,
                 window && !window->document_uri.empty() ? window->document_uri.c_str() : "the window's page");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (is_local_origin(core->context, uri)) return FALSE;
      return refuse(decision, uri);
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto core = static_cast<NavigationTag*>(data)->core.lock();
  if (!core) return;
  WindowRecord* window = core->find_window(view);
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  window->document_uri = uri ? uri : "";
  window->shows_own_page = is_local_origin(core->context, uri);
  window->page_requested = false;
}

// A foreign address that could not be reached would otherwise get WebKit's error page in place
// of the program's page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto core = static_cast<NavigationTag*>(data)->core.lock();
  return core && !is_local_origin(core->context, failing_uri);
}

}  // namespace

void keep_on_own_pages(const std::shared_ptr<Core>& core, WebKitWebView* view) {
  auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(view, signal, handler, new NavigationTag{core},
                          [](gpointer tag, GClosure*) { delete static_cast<NavigationTag*>(tag); }, GConnectFlags{});
  };
  connect("decide-policy", G_CALLBACK(on_decide_policy));
  connect("load-changed", G_CALLBACK(on_load_changed));
  connect("load-failed", G_CALLBACK(on_load_failed));
}

}  // namespace shell
