// The update flows (lib/update_flow.hpp) on the window shell: each runs as a
// detached task over the app's dialogs, with its own checker.
#pragma once

#include <memory>

#include "lib/commands.hpp"
#include "lib/update.hpp"
#include "platform/gui/app.hpp"

namespace velmorant_desktop_lib {

// The built-in update settings (the test build may replace some).
UpdateSettings update_settings();

void spawn_startup_update_check(wsh::AppHandle app);
void spawn_check_updates(std::shared_ptr<PageCall> call, wsh::AppHandle app);
void spawn_install_update(std::shared_ptr<PageCall> call, wsh::AppHandle app);

}  // namespace velmorant_desktop_lib
