// Whether an address belongs to an origin. Header-only: the web process
// extension, which links nothing of this layer, checks pages with it too.
#pragma once

#include <string_view>

namespace wsh {

// Whether the address belongs to the origin (lower-case "<scheme>://<host>"
// with an optional ":<port>"): the origin, then nothing or a path, query or
// fragment. Letters compare without case.
inline bool url_in_origin(std::string_view origin, std::string_view url) {
  if (url.size() < origin.size()) return false;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != origin[i]) return false;
  }
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace wsh
