// The command bridge: page requests arrive as script messages with a reply, are checked for their
// origin and, for the shell's own commands, against the grant table, then handed to the program's
// command hook, the shell core or a plugin.
//
// A script message says nothing of the document that sent it, and the handler of the page's own
// world is there for every frame of the page, foreign ones too. So the handler lives in a script
// world of its own, and the one script that runs in that world is injected only into the top
// document, and only when that document is of the program's own origin: no other document has a
// way to name the handler. The page API of that document reaches it through DOM events on its own
// document, which a document of another origin cannot touch.

#include "shell/text.h"

#include "shell/core.h"

namespace shell {
namespace {

struct BridgeTag {
  std::weak_ptr<Core> core;
  std::string label;
};

// The page's pending reply. WebKit objects are touched on the main thread only, so the last
// reference, wherever it is dropped, releases it there.
//
// The answer travels as the reply's error message, which is plain text, and never as a script
// value. WebKit reads a returned value in a script context it shares among all replies, which it
// drops after some seconds without use and makes anew when next needed, each with an engine of its
// own; there is no way to learn which one it will use for a given reply. A value made in the
// context the request came with, answered after that context was dropped, was read by another
// engine than the one that made it: the answer was lost or corrupted both heaps, and the program
// ended when the old engine was torn down. Text needs no context, so an answer of any age reaches
// the document that asked, or is dropped by WebKit when that document or its view is gone. The
// relay script turns the text back into the answer.
struct PendingReply {
  WebKitScriptMessageReply* reply;
};

void release_on_main(PendingReply* pending) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<PendingReply*>(data);
        webkit_script_message_reply_unref(p->reply);
        delete p;
        return G_SOURCE_REMOVE;
      },
      pending);
}

struct Answer {
  std::shared_ptr<PendingReply> pending;
  std::string text;
};

gboolean send_answer(gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  webkit_script_message_reply_return_error_message(answer->pending->reply, answer->text.c_str());
  return G_SOURCE_REMOVE;
}

Responder responder_for(WebKitScriptMessageReply* reply) {
  auto pending = std::shared_ptr<PendingReply>(new PendingReply{webkit_script_message_reply_ref(reply)}, release_on_main);
  return Responder([pending](bool ok, nlohmann::json value) {
    nlohmann::json wrapped = nlohmann::json::object({{ok ? "ok" : "err", std::move(value)}});
    auto* answer = new Answer{pending, wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    // Answers from task threads go back to the main thread, where the page's reply lives.
    g_main_context_invoke(nullptr, send_answer, answer);
  });
}

void reject_now(WebKitScriptMessageReply* reply, const std::string& text) { responder_for(reply).reject(text); }

// Routes one request; `invoke.reply` still owes an answer when nothing took it.
void route(const std::shared_ptr<Core>& core, Invoke& invoke, const Caller& caller) {
  const std::string key = invoke.command;
  if (!key.starts_with("plugin:")) {
    if (core->command && core->command(invoke)) return;
    if (invoke.reply) invoke.reply.reject(shell::format("Command {} not found", key));
    return;
  }
  // The shell's own commands run only where the grant table allows them.
  if (auto allowed = check_access(core->context.permissions, key, caller); !allowed) {
    invoke.reply.reject(allowed.error());
    return;
  }
  auto bar = key.find('|');
  if (bar != std::string::npos) {
    std::string plugin = key.substr(7, bar - 7);
    invoke.command = key.substr(bar + 1);
    if (core_command(core, plugin, invoke)) return;
    for (Plugin& candidate : core->plugins) {
      if (candidate.name != plugin || !candidate.command) continue;
      if (candidate.command(invoke)) return;
      break;
    }
  }
  if (invoke.reply) invoke.reply.reject(shell::format("Command {} not found", key));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* tag = static_cast<BridgeTag*>(data);
  auto core = tag->core.lock();
  if (!core) return FALSE;
  WindowRecord* window = core->find_window(tag->label);
  if (!window) return FALSE;

  // Only the program's own document can send from that world; should the window ever show another
  // one, it reaches nothing at all.
  const std::string& uri = window->document_uri;
  if (!window->shows_own_page) {
    reject_now(reply, shell::format("Origin {} may not call commands", uri.empty() ? "(none)" : uri));
    return TRUE;
  }

  nlohmann::json request;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reject_now(reply, "malformed command request");
    return TRUE;
  }

  Invoke invoke{request["cmd"].get<std::string>(), request.value("args", nlohmann::json::object()), AppHandle(core),
                tag->label, responder_for(reply)};
  Caller caller{true, uri, tag->label, tag->label};
  route(core, invoke, caller);
  return TRUE;
}

}  // namespace

bool is_local_origin(const Context& context, const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool local = scheme && context.scheme == scheme && host && std::string_view(host) == "localhost" &&
               g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return local;
}

void attach_bridge(const std::shared_ptr<Core>& core, WebKitUserContentManager* manager, const std::string& label) {
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), new BridgeTag{core, label},
                        [](gpointer data, GClosure*) { delete static_cast<BridgeTag*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler, kBridgeWorld);

  std::string own_pages = core->context.scheme + "://localhost/*";
  const char* allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kBridgeRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_script_unref(relay);
}

}  // namespace shell
