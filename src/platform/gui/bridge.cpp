/*
 * Carries command calls between page scripts and native handlers. bridge_script fills the injected
 * page script with the global object name and the message-handler name. That script posts {cmd,
 * args} as JSON text and turns the {ok, value|error} envelope it gets back into a resolved or
 * rejected Promise. handle_page_message wraps each message in a shared CommandCall::State that
 * holds references to the WebKit reply and the JS context. It validates the message and checks the
 * access list before dispatching. "plugin:app|…" and "plugin:window|…" go to the built-ins, other
 * plugin groups go to the component of that name, and plain names go to the app's command handler.
 * State::answer lets the first answer win and sends the reply on the main thread.
 */
#include "platform/gui/bridge.hpp"

#include "platform/core/text.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` is not replaced
// again. For example, replace_all("x+x", "x", "xx") finds 0 and gives "xx+x", resumes at 2, finds
// 3 and gives "xx+xx", resumes at 5 and stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The page side of the bridge. It keeps its own references to what it uses,
// so later changes to the page's globals do not reach it, and it turns the
// reply envelope into a resolved value or a rejection with a plain string.
constexpr const char* kBridgeScript = R"JS((() => {
  const name = __WSH_GLOBAL__;
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[__WSH_HANDLER__];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const text = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let message;
    try {
      message = stringify({ cmd: command, args: args === undefined ? {} : args });
    } catch (e) {
      reject('invalid args for command `' + String(command) + '`: ' + text(e));
      return;
    }
    post(message).then((envelope) => {
      let answer;
      try {
        answer = parse(envelope);
      } catch (e) {
        reject('invalid answer for command `' + String(command) + '`');
        return;
      }
      if (answer.ok) resolve(answer.value); else reject(String(answer.error));
    }, (e) => reject(text(e)));
  });
  Object.defineProperty(window, name, {
    value: Object.defineProperty({}, 'invoke', { value: invoke, enumerable: true }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// The page script reads `ok` and resolves with `value` or rejects with String(`error`), so the two
// shapes must keep these key names.
std::string envelope(bool ok, const nlohmann::json& payload) {
  nlohmann::json message = ok ? nlohmann::json{{"ok", true}, {"value", payload}}
                              : nlohmann::json{{"ok", false}, {"error", payload}};
  // Invalid UTF-8 inside strings is replaced rather than refused.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes over the call's references to the reply and the page's context.
void send_reply(WebKitScriptMessageReply* call_reply, JSCContext* call_context, const std::string& text) {
  ScriptReplyPtr reply(call_reply);
  GObjectPtr<JSCContext> context(call_context);
  GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply.get(), value.get());
}

// Takes its own references to the reply and the page's context so that a handler can answer after
// the script-message callback has returned. answer() later hands both references to send_reply.
std::shared_ptr<CommandCall::State> new_state(const AppHandle& app, JSCValue* value,
                                              WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<CommandCall::State>();
  state->app = app;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  return state;
}

// Every numeric kind (integer, unsigned, floating) and any other remaining value type falls to the
// default and reads as "number".
std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// Runs a handler; an exception escaping it fails the call instead of the program.
bool run_handler(const std::function<bool(CommandCall&)>& handler, CommandCall& call) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    call.reject("command " + call.name() + " failed: " + e.what());
  } catch (...) {
    call.reject("command " + call.name() + " failed");
  }
  // Reached only after a catch. The call has already been rejected, so reporting it as handled
  // keeps the dispatcher from adding a second "not found" rejection.
  return true;
}

}  // namespace

// ---- CommandCall ----

CommandCall::State::~State() {
  // Runs when the last CommandCall copy drops, which may be on any thread. Going through answer()
  // settles the page's Promise, and the reply is posted to the main thread when needed.
  if (!answered.load()) {
    answer(false, "command " + name + " ended without an answer");
  }
  // answer() handed the references over; only a call that could not be
  // answered (app gone) still holds them here, and they stay (no main thread).
}

// The atomic exchange lets exactly one answer through even when threads race; every later resolve
// or reject returns here at once. The reply and context are taken out of the state before being
// sent, so the destructor finds nothing left to answer with. WebKit replies are sent on the main
// thread, so from any other thread the send is queued with post().
void CommandCall::State::answer(bool ok, nlohmann::json payload) {
  if (answered.exchange(true)) return;
  if (reply == nullptr) return;
  std::string text = envelope(ok, payload);
  WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
  JSCContext* c = std::exchange(context, nullptr);
  AppHandle strong = app.lock();
  if (!strong) return;
  if (strong->on_main_thread()) {
    send_reply(r, c, text);
  } else {
    strong->post([r, c, text = std::move(text)] { send_reply(r, c, text); });
  }
}

CommandCall::CommandCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& CommandCall::name() const { return state_->name; }
const nlohmann::json& CommandCall::args() const { return state_->args; }
const std::string& CommandCall::window_label() const { return state_->window_label; }
const std::string& CommandCall::page_url() const { return state_->page_url; }
bool CommandCall::from_app_origin() const { return state_->page_is_local; }
AppHandle CommandCall::app() const { return state_->app.lock(); }
void CommandCall::resolve(nlohmann::json value) const { state_->answer(true, std::move(value)); }
void CommandCall::reject(std::string text) const { state_->answer(false, std::move(text)); }
bool CommandCall::answered() const { return state_->answered.load(); }

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(problem);
}

// A missing key and a wrong type give different problem texts. For command "greet" with args
// {"who":3}, json_type_name gives "number" and the result is "invalid args `who` for command
// `greet`: invalid type: number, expected a string".
Result<std::string> CommandCall::string_arg(const std::string& key) const {
  auto it = state_->args.find(key);
  if (it == state_->args.end()) {
    return Error{invalid_args_text(name(), key,
                                   "command " + name() + " missing required key " + key)};
  }
  if (!it->is_string()) {
    return Error{invalid_args_text(name(), key,
                                   "invalid type: " + json_type_name(*it) + ", expected a string")};
  }
  return it->get<std::string>();
}

// ---- page scripts ----

std::string bridge_handler_name() { return "wshBridge"; }

// Each placeholder becomes a JSON string literal, because dump() adds quotes and escapes. A
// global_object of "api" yields `const name = "api";` and the handler line reads
// `handlers["wshBridge"]`.
std::string bridge_script(const AppConfig& config) {
  std::string script = replace_all(kBridgeScript, "__WSH_GLOBAL__",
                                   nlohmann::json(config.global_object).dump());
  return replace_all(script, "__WSH_HANDLER__", nlohmann::json(bridge_handler_name()).dump());
}

// Component scripts get only the global name; they reach the bridge through window[name] and its
// invoke.
std::string component_script(const Component& component, const AppConfig& config) {
  return replace_all(component.page_script, "__WSH_GLOBAL__",
                     nlohmann::json(config.global_object).dump());
}

// ---- messages ----

void handle_page_message(const AppHandle& app, const std::string& window_label,
                         WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The state is built before any check so that every early return can reject through the page's
  // own reply. Each early return drops the only CommandCall copy, which ends the state after its
  // answer.
  auto state = new_state(app, value, reply);
  state->window_label = window_label;
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  state->page_url = uri != nullptr ? uri : "";
  CommandCall call(state);

  // The bridge script always posts a JSON string, so any other value is refused.
  if (!jsc_value_is_string(value)) {
    call.reject("invalid message: expected JSON text");
    return;
  }
  GCharPtr raw(jsc_value_to_string(value));
  std::string text = raw ? raw.get() : "";
  // The third argument turns off exceptions: bad JSON yields a discarded value instead of
  // throwing.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    call.reject("invalid message: not JSON");
    return;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      message["cmd"].get_ref<const std::string&>().empty()) {
    call.reject("invalid message: no command name");
    return;
  }
  state->name = message["cmd"].get<std::string>();
  // Missing or null args are accepted as no arguments; any other non-object value is refused.
  if (message.contains("args") && !message["args"].is_null()) {
    if (!message["args"].is_object()) {
      call.reject("invalid args for command `" + state->name + "`: expected a JSON object");
      return;
    }
    state->args = std::move(message["args"]);
  }

  // The page's current URI decides page_is_local, which the access-list check needs. With no
  // access list configured, a static empty list is checked instead.
  state->page_is_local = is_app_origin_url(app->impl(), state->page_url);
  static const AccessList empty_list;
  const AccessList& acl = app->config().access_list ? *app->config().access_list : empty_list;
  if (auto refusal = acl.check(state->name, window_label, state->page_is_local)) {
    call.reject(*refusal);
    return;
  }

  const std::string& name = state->name;
  bool handled = false;
  // A plugin name splits at its first bar: "plugin:window|title" gives rest "window|title", bar 6
  // and group "window". A name without a bar is never dispatched and ends as "not found". The
  // built-ins come first, then components whose name equals the group, and the first handler that
  // returns true stops the search.
  if (name.starts_with("plugin:")) {
    std::string_view rest = std::string_view(name).substr(7);
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    if (bar != std::string_view::npos) {
      PluginHandler builtin;
      if (group == "app") builtin = app_plugin();
      if (group == "window") builtin = window_plugin();
      if (builtin) handled = run_handler(builtin, call);
      for (const Component& component : app->impl().components) {
        if (handled) break;
        if (component.name == group && component.commands) {
          handled = run_handler(component.commands, call);
        }
      }
    }
  } else if (app->impl().command_handler) {
    handled = run_handler(app->impl().command_handler, call);
  }
  // If a handler answered but returned false, this rejection is ignored, because the first answer
  // wins.
  if (!handled) call.reject("Command " + name + " not found");
}

// ---- built-in commands ----

PluginHandler app_plugin() {
  // The command is the text after the first bar, so "plugin:app|version" gives "version". An
  // unknown command returns false and is left to components of the same group name.
  return [](CommandCall& call) {
    AppHandle app = call.app();
    if (!app) return false;
    std::string_view command = std::string_view(call.name()).substr(call.name().find('|') + 1);
    if (command == "name") {
      call.resolve(app->config().product_name);
    } else if (command == "version") {
      call.resolve(app->config().version);
    } else if (command == "identifier") {
      call.resolve(app->config().identifier);
    } else {
      return false;
    }
    return true;
  };
}

// The window is the one whose page made the call. A window that is missing, or has no GTK window
// or view, answers "", false or 0 x 0 instead of failing. inner_size measures the web view's
// allocation, not the window's.
PluginHandler window_plugin() {
  return [](CommandCall& call) {
    AppHandle app = call.app();
    if (!app) return false;
    std::string_view command = std::string_view(call.name()).substr(call.name().find('|') + 1);
    auto window = app->get_window(call.window_label());
    GtkWindow* gtk = window ? window->gtk_window() : nullptr;
    if (command == "title") {
      const char* title = gtk != nullptr ? gtk_window_get_title(gtk) : nullptr;
      call.resolve(title != nullptr ? title : "");
    } else if (command == "is_focused") {
      call.resolve(gtk != nullptr && gtk_window_is_active(gtk));
    } else if (command == "inner_size") {
      int width = 0;
      int height = 0;
      if (window && window->web_view() != nullptr) {
        width = gtk_widget_get_allocated_width(GTK_WIDGET(window->web_view()));
        height = gtk_widget_get_allocated_height(GTK_WIDGET(window->web_view()));
      }
      call.resolve({{"width", width}, {"height", height}});
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace wsh
