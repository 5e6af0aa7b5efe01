// The update flows: the start-up check with its prompt, the prompted install,
// and the page's two update commands. Each flow builds a checker of its own
// from the host's settings; nothing is shared between them. The host shows
// the dialogs, runs tasks and starts the installer, so the flows run the
// same with windows or with a test's fake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/commands.hpp"
#include "lib/update.hpp"

namespace velmorant_desktop_lib {

class UpdateFlowHost : public InstallHost {
 public:
  // The settings each flow builds its checker from.
  virtual UpdateSettings settings() = 0;
  // Offers the update; `answer` gets true for "install now", false for
  // "later" or a dialog closed without an answer.
  virtual void offer_update(const std::string& version, std::function<void(bool)> answer) = 0;
  // Tells the user that an installation failed, with the updater's text.
  virtual void show_failure(const std::string& text) = 0;
  // Runs the task in the background.
  virtual void spawn(std::function<void()> task) = 0;
};

// At start: a newer version is offered; an accepted offer is installed in a
// background task. Failures are logged, never shown.
void check_updates_on_startup(const std::shared_ptr<UpdateFlowHost>& host);
// The page's "check_updates": {"status": ...} or the failure's text.
void check_updates(PageCall& call, UpdateFlowHost& host);
// The page's "install_update": null without a newer version, else the
// installation (which ends the program) or the failure's text.
void install_update(PageCall& call, UpdateFlowHost& host);

}  // namespace velmorant_desktop_lib
