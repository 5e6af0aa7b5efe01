// Hooks of the test build: whole-program tests point the network at loopback
// fakes, shorten waits and look inside the loaded page. In the shipped
// program every hook leaves its argument as it is.
#pragma once

#include "lib/engine.hpp"
#include "lib/health.hpp"
#include "lib/speech_model.hpp"
#include "lib/update.hpp"
#include "platform/gui/window.hpp"

namespace velmorant_desktop_lib::test_hooks {

void adjust(HealthSettings& settings);
void adjust(UpdateSettings& settings);
void adjust(ModelSettings& settings);
// The test build passes the engine's development variables on (extra page
// origins, fake service addresses); the shipped program does not.
void adjust(EngineHost& host);
// The settings as this build runs them: the built-in values, adjusted.
template <typename Settings>
Settings settings() {
  Settings s;
  adjust(s);
  return s;
}

// Logs when the window's page has loaded and runs the test's page script.
void watch_page(wsh::Window& window);

}  // namespace velmorant_desktop_lib::test_hooks
