// What a window's web view is allowed to do, and what it tells the app:
// navigation and new windows, bridge messages, the web process's end and the
// window's destruction.
#include "platform/gui/desktop.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Per-connection data: the app is held weakly and the window is looked up again by label each
// time, so a handler never keeps the app or a window alive.
struct ViewTarget {
  std::weak_ptr<App> app;
  std::string label;
};

void free_view_target(gpointer data, GClosure*) { delete static_cast<ViewTarget*>(data); }

// Connects `handler` with a target of its own, freed with the connection.
void connect_to(gpointer instance, const char* signal, GCallback handler, const App::Impl& app,
                const std::string& label) {
  g_signal_connect_data(instance, signal, handler, new ViewTarget{app.self, label}, free_view_target,
                        GConnectFlags(0));
}

// Allows the app origin, the two blank about pages, and blob addresses whose inner address is of
// the app origin; everything else, remote sites included, is refused.
bool navigation_allowed(const App::Impl& app, std::string_view uri) {
  if (is_app_origin_url(app, uri)) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  // Object addresses made by the page itself (downloads of generated files).
  if (uri.starts_with("blob:")) return is_app_origin_url(app, uri.substr(5));
  return false;
}

// A missing URI comes back empty, which navigation_allowed refuses.
std::string_view requested_uri(WebKitPolicyDecision* decision) {
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// Returning TRUE after an ignore ends the decision; FALSE leaves it to WebKit's default, which is
// also what other decision types, such as responses, get.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  AppHandle app = target->app.lock();
  if (!app) return FALSE;
  // Links and scripts that ask for a new window are logged and refused instead of opening one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    app->impl().log("new window refused: " + std::string(requested_uri(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // A desktop program's page is not reloaded or taken back and forth in
    // its history, whatever asks for it (keys, mouse buttons, menus).
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
      app->impl().log(kind == WEBKIT_NAVIGATION_TYPE_RELOAD ? "reload refused" : "history navigation refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    std::string_view address = requested_uri(decision);
    if (navigation_allowed(app->impl(), address)) return FALSE;
    app->impl().log("navigation refused: " + std::string(address));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Returning no view means no new web view is made for a page's request, a second guard beside the
// new-window policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  AppHandle app = target->app.lock();
  if (!app) return FALSE;  // WebKit answers undefined; the page sees a failed answer
  auto window = app->get_window(target->label);
  // The window may already be gone from the app's list; the message is still handled, with no
  // view.
  handle_page_message(app, target->label, window ? window->web_view() : nullptr, value, reply);
  // TRUE tells WebKit the reply is taken, so handle_page_message is the one to answer it.
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  if (AppHandle app = target->app.lock()) {
    app->impl().log("web content process of window " + target->label + " ended (" +
                    (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "killed or out of memory") +
                    ")");
  }
}

// Clearing the pointers first makes later calls on the Window see it as closed
// (release_page_memory checks view) before the app drops it by label.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  AppHandle app = target->app.lock();
  if (!app) return;
  if (auto window = app->get_window(target->label)) {
    window->impl().window = nullptr;
    window->impl().view = nullptr;
  }
  app->impl().window_destroyed(target->label);
}

}  // namespace

void connect_bridge_messages(WebKitUserContentManager* manager, const App::Impl& app,
                             const std::string& label) {
  std::string handler = bridge_handler_name();
  // A detailed signal: this connection fires only for messages sent to this handler name.
  std::string signal = "script-message-with-reply-received::" + handler;
  connect_to(manager, signal.c_str(), G_CALLBACK(on_bridge_message), app, label);
  // A null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
}

void connect_view_signals(WebKitWebView* view, GtkWidget* window, const App::Impl& app,
                          const std::string& label) {
  connect_to(view, "decide-policy", G_CALLBACK(on_decide_policy), app, label);
  // Needs no target, since on_create uses none.
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  connect_to(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), app, label);
  connect_to(window, "destroy", G_CALLBACK(on_window_destroy), app, label);
  // Desktop behaviour is connected last, after the policy, process and destroy handlers.
  connect_desktop_signals(view, window, app, label);
}

}  // namespace wsh
