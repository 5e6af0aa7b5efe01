#include "app/language.hpp"

#include <glib.h>

#include <vector>

#include "lib/state.hpp"
#include "lib/texts.hpp"

namespace velmorant_desktop_lib {
namespace {

// The user's interface languages in order of preference, without C/POSIX.
std::vector<std::string> system_languages() {
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    const std::string name = *n;
    if (name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::string resolve_lang(const wsh::AppHandle& app) {
  return resolve_ui_lang(app->state<UiLang>().get(), system_languages);
}

}  // namespace velmorant_desktop_lib
