#include "lib/commands.hpp"

namespace velmorant_desktop_lib {
namespace {

void set_ui_lang(PageCall& call, UiLang& ui_lang) {
  const nlohmann::json& args = call.args();
  const auto member = args.is_object() ? args.find("lang") : args.end();
  if (!args.is_object() || member == args.end()) {
    call.reject(invalid_argument_text("set_ui_lang", "lang", "command set_ui_lang missing required key lang"));
    return;
  }
  if (!member->is_string()) {
    call.reject(invalid_argument_text("set_ui_lang", "lang",
                                      std::string("invalid type: ") + member->type_name() + ", expected a string"));
    return;
  }
  ui_lang.set(member->get_ref<const std::string&>() == "en" ? "en" : "it");
  call.resolve(nullptr);
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view problem) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(problem);
  return text;
}

bool handle_command(const std::shared_ptr<PageCall>& call, const CommandContext& context) {
  const std::string_view name = call->name();
  if (name == "install_update") {
    context.start_install_update(call);
    return true;
  }
  if (name == "check_updates") {
    context.start_check_updates(call);
    return true;
  }
  if (name == "set_ui_lang") {
    set_ui_lang(*call, *context.ui_lang);
    return true;
  }
  if (name == "release_memory") {
    release_memory(call, context.memory);
    return true;
  }
  return false;
}

}  // namespace velmorant_desktop_lib
