#include "app/development.hpp"

#include <cstdlib>

#include "config/app_config.hpp"

namespace velmorant_desktop_lib::development {

#ifdef VELMORANT_DEV_BUILD

std::string server_url() {
  const char* chosen = std::getenv("VELMORANT_DEV_SERVER_URL");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(velmorant_config::DEV_SERVER_URL);
}

void adjust(EngineHost& host, const std::string& page_origin) {
  host.pass_development_variables = true;
  host.extra_environment.emplace_back("VELMORANT_DEV_ORIGINS", page_origin);
}

#else

std::string server_url() { return {}; }
void adjust(EngineHost&, const std::string&) {}

#endif

}  // namespace velmorant_desktop_lib::development
