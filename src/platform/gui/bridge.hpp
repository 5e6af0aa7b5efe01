// The command bridge: a page calls window.<global>.invoke(command, args) and
// gets a Promise that resolves with the command's JSON answer or rejects with
// its failure text (a string).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gui/app.hpp"

namespace wsh {

// One call from a page. Copies share the call; it is answered exactly once,
// from any thread (later answers are ignored). A call whose last copy goes
// away unanswered is rejected with a text.
class CommandCall {
 public:
  struct State;
  explicit CommandCall(std::shared_ptr<State> state);

  const std::string& name() const;
  const nlohmann::json& args() const;  // always a JSON object
  const std::string& window_label() const;
  const std::string& page_url() const;
  bool from_app_origin() const;
  AppHandle app() const;  // null once the app is gone

  void resolve(nlohmann::json value) const;
  void reject(std::string text) const;
  bool answered() const;

  // The text member `key` of the arguments, or the invalid-argument failure
  // text ("invalid args `key` for command `name`: ...").
  Result<std::string> string_arg(const std::string& key) const;

 private:
  std::shared_ptr<State> state_;
};

// The text "invalid args `key` for command `command`: <problem>".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view problem);

}  // namespace wsh
