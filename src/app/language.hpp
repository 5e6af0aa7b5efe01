// The language of the shell's native texts.
#pragma once

#include <string>

#include "platform/gui/app.hpp"

namespace velmorant_desktop_lib {

// "it" or "en": the page's report, else the system's preferred language.
std::string resolve_lang(const wsh::AppHandle& app);

}  // namespace velmorant_desktop_lib
