// The update flows on the window shell: the start-up check with its prompt,
// the prompted install and the page's two update commands. Each runs as a
// detached task with its own checker; nothing is shared between them.
#pragma once

#include <memory>

#include "lib/commands.hpp"
#include "lib/update.hpp"
#include "platform/gui/app.hpp"

namespace velmorant_desktop_lib {

// The built-in update settings (the test build may replace some).
UpdateSettings update_settings();

void spawn_startup_update_check(wsh::AppHandle app);
void spawn_check_updates(std::shared_ptr<PageCall> call);
void spawn_install_update(std::shared_ptr<PageCall> call, wsh::AppHandle app);

}  // namespace velmorant_desktop_lib
