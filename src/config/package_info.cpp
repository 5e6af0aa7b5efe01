// Prints what the packaging step needs to know of the program, as one JSON
// object: identity, desktop icons, companion executables, the public key
// that installed programs check update signatures with, and the address of
// the interface's development server (for `make dev`). The packages take
// these values from here, so the program and its packages cannot disagree.
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "lib/update.hpp"

int main() {
  namespace c = velmorant_config;
  const c::PackageIdentity& id = c::PACKAGE_IDENTITY;
  nlohmann::json info = {
      {"productName", id.name},
      {"version", id.version},
      {"authors", id.authors},
      {"description", id.description},
      {"packageName", id.package_name},
      {"identifier", c::IDENTIFIER},
      {"icons", nlohmann::json::array()},
      {"externalBinaries", nlohmann::json::array()},
      {"updatePublicKey", velmorant_desktop_lib::UPDATE_PUBLIC_KEY},
      {"devServerUrl", c::DEV_SERVER_URL},
  };
  for (std::string_view icon : c::BUNDLE_ICONS) info["icons"].push_back(icon);
  for (std::string_view binary : c::EXTERNAL_BINARIES) info["externalBinaries"].push_back(binary);
  std::cout << info.dump(2) << "\n";
  return 0;
}
