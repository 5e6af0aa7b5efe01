// The page side and the commands of the built-in components: native message
// dialogs ("plugin:dialog|...") and opening addresses ("plugin:shell|open").
// Whether a page may call them is for the access list to say.
#include <gio/gio.h>

#include "platform/gui/dialogs.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Takes the text after the first bar: "plugin:dialog|confirm" gives "confirm". The dispatcher
// passes only names that contain a bar.
std::string_view command_part(const CommandCall& call) {
  std::string_view name = call.name();
  return name.substr(name.find('|') + 1);
}

// A missing key and a non-string value both give the fallback, so {"title":5} yields the fallback
// title.
std::string text_or(const nlohmann::json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Anything other than "warning" or "error", including a missing kind, shows an info dialog.
DialogKind kind_of(const nlohmann::json& args) {
  std::string kind = text_or(args, "kind", "info");
  if (kind == "warning") return DialogKind::Warning;
  if (kind == "error") return DialogKind::Error;
  return DialogKind::Info;
}

}  // namespace

// The bridge global is filled in by component_script. If the bridge object is absent, the script
// adds nothing. The replaced confirm returns a Promise of the choice, not a boolean, and alert
// ignores both the answer and any failure.
std::string dialog_page_script() {
  return R"JS((() => {
  const shell = window[__WSH_GLOBAL__];
  if (!shell) return;
  const invoke = shell.invoke;
  const call = (command, message, options) =>
    invoke(command, Object.assign({}, options || {}, { message: String(message === undefined ? '' : message) }));
  Object.defineProperty(shell, 'dialog', {
    value: Object.freeze({
      message: (message, options) => call('plugin:dialog|message', message, options),
      confirm: (message, options) => call('plugin:dialog|confirm', message, options),
    }),
    enumerable: true,
  });
  window.alert = (message) => { call('plugin:dialog|message', message).catch(() => {}); };
  window.confirm = (message) => call('plugin:dialog|confirm', message);
})();
)JS";
}

// The message is required and must be a string. The title defaults to the product name, and
// confirm alone gets buttons, labelled "OK" and "Cancel" unless given. The answer comes later from
// show_message's callback, whose copy of `call` keeps the call open until the dialog is answered.
PluginHandler dialog_plugin() {
  return [](CommandCall& call) {
    AppHandle app = call.app();
    if (!app) return false;
    std::string_view command = command_part(call);
    if (command != "message" && command != "confirm") return false;
    auto message = call.string_arg("message");
    if (!message) {
      call.reject(message.error());
      return true;
    }
    std::string title = text_or(call.args(), "title", app->config().product_name);
    std::optional<std::pair<std::string, std::string>> buttons;
    if (command == "confirm") {
      buttons.emplace(text_or(call.args(), "okLabel", "OK"),
                      text_or(call.args(), "cancelLabel", "Cancel"));
    }
    bool confirm = command == "confirm";
    show_message(app, kind_of(call.args()), std::move(title), std::move(*message),
                 std::move(buttons), [call, confirm](bool answer) {
                   if (confirm) {
                     call.resolve(answer);
                   } else {
                     // A message dialog always resolves with null, whatever button closed it.
                     call.resolve(nullptr);
                   }
                 });
    return true;
  };
}

// The click listener runs in the capture phase, ahead of the page's own handlers. It takes only
// links with target "_blank" and an http, https, mailto or tel address, and routes them to the
// command instead of a new window.
std::string shell_page_script() {
  return R"JS((() => {
  const shell = window[__WSH_GLOBAL__];
  if (!shell) return;
  const invoke = shell.invoke;
  const open = (path) => invoke('plugin:shell|open', { path: String(path) });
  Object.defineProperty(shell, 'shell', { value: Object.freeze({ open }), enumerable: true });
  window.addEventListener('click', (event) => {
    const start = event.target;
    const link = start && typeof start.closest === 'function' ? start.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(link.href)) return;
    event.preventDefault();
    open(link.href).catch(() => {});
  }, true);
})();
)JS";
}

PluginHandler shell_plugin() {
  return [](CommandCall& call) {
    if (command_part(call) != "open") return false;
    auto path = call.string_arg("path");
    if (!path) {
      call.reject(path.error());
      return true;
    }
    std::string lower = *path;
    for (char& c : lower) c = g_ascii_tolower(c);
    if (!(lower.starts_with("http://") || lower.starts_with("https://") ||
          lower.starts_with("mailto:") || lower.starts_with("tel:"))) {
      call.reject("refused to open " + *path + ": only http, https, mailto and tel addresses");
      return true;
    }
    GErrorOut error;
    // The address opens in the system's default handler for its scheme; on failure, the rejection
    // carries the GError text, or "unknown error" when there is none.
    if (g_app_info_launch_default_for_uri(path->c_str(), nullptr, error.out())) {
      call.resolve(nullptr);
    } else {
      call.reject(std::string("cannot open ") + *path + ": " + error.message("unknown error"));
    }
    return true;
  };
}

}  // namespace wsh
