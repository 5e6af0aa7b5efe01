// The development run (`make dev`): the development build loads its page from
// the interface's development server, whose loopback origin the window layer
// then takes as the app's own, and lets the engine answer that origin. Every
// other build loads the embedded interface and ignores all of this.
#pragma once

#include <string>

#include "lib/engine.hpp"

namespace velmorant_desktop_lib::development {

// The development server's address: VELMORANT_DEV_SERVER_URL when set, else
// the built-in one. Empty outside the development build.
std::string server_url();

// The engine of a development run answers pages of `page_origin` and takes
// the development variables of the environment.
void adjust(EngineHost& host, const std::string& page_origin);

}  // namespace velmorant_desktop_lib::development
