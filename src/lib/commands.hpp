// The page's native commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/memory_release.hpp"
#include "lib/state.hpp"

namespace velmorant_desktop_lib {

// One call from the page, answerable once (from any thread).
class PageCall {
 public:
  virtual ~PageCall() = default;
  virtual std::string_view name() const = 0;
  virtual const nlohmann::json& args() const = 0;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(std::string text) = 0;
  // Whether the calling page is of the app's own origin.
  virtual bool from_app_origin() const { return false; }
};

struct CommandContext {
  UiLang* ui_lang = nullptr;
  // Start the update bodies as detached tasks; each answers its call itself.
  std::function<void(std::shared_ptr<PageCall>)> start_check_updates;
  std::function<void(std::shared_ptr<PageCall>)> start_install_update;
  MemoryReleaseHost memory;
};

// Dispatches a call by its exact name. Returns false for a name that is none
// of them (the bridge then answers "Command <name> not found").
bool handle_command(const std::shared_ptr<PageCall>& call, const CommandContext& context);

// The bridge's text for an argument that is missing or of the wrong type.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view problem);

}  // namespace velmorant_desktop_lib
