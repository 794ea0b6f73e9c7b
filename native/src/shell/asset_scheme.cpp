// The pages' own origin: SCHEME://localhost/PATH is answered from the asset provider under the key
// "/PATH", with the provider's media type.

#include "shell/core.h"

namespace shell {
namespace {

// Holds Core weakly, so the registered scheme handler does not keep the application alive.
struct SchemeTag {
  std::weak_ptr<Core> core;
};

void answer(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& media_type,
            GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  // The local stream and response references are dropped after the request is finished with them.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static const char text[] = "not found";
  // sizeof minus one leaves the array's terminating NUL out of the body.
  GBytes* body = g_bytes_new_static(text, sizeof text - 1);
  answer(request, 404, "Not Found", "text/plain", body);
  g_bytes_unref(body);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeTag*>(data)->core.lock();
  // Requests arriving after Core is gone, or with no asset provider, are answered 404.
  if (!core || !core->context.assets) return not_found(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return not_found(request);
  const char* host = g_uri_get_host(uri);
  // Only the host "localhost" is served; any other host is answered 404.
  bool ours = host && std::string_view(host) == "localhost";
  // Percent escapes are decoded before lookup, e.g. "/a%20b.js" becomes the key "/a b.js".
  char* decoded = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
  std::string key = decoded ? decoded : "";
  g_free(decoded);
  g_uri_unref(uri);
  if (!ours || key.empty()) return not_found(request);
  if (key.front() != '/') key.insert(key.begin(), '/');

  auto file = core->context.assets->get(key);
  if (!file) return not_found(request);
  // The asset's bytes move to the heap and GBytes frees them through the free function, so the
  // body is served without another copy.
  auto* owned = new std::vector<std::uint8_t>(std::move(*file));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  answer(request, 200, "OK", core->context.assets->media_type(key), body);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(const std::shared_ptr<Core>& core, WebKitWebContext* context) {
  const std::string& scheme = core->context.scheme;
  // WebKit frees the tag through the destroy notify when the handler goes away.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, new SchemeTag{core},
                                         [](gpointer data) { delete static_cast<SchemeTag*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin that may load its own module scripts and keep local storage.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Lets pages fetch from this scheme under CORS rules.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell
