// The update manifest: reading it and choosing the platform entry.
#include "lib/update.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace velmorant_desktop_lib {
namespace {

struct ManifestFault {
  std::string text;
};

std::string json_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

[[noreturn]] void invalid_type(const nlohmann::json& v, std::string_view expected) {
  throw ManifestFault{"invalid type: " + json_unexpected(v) + ", expected " + std::string(expected)};
}

std::string read_string(const nlohmann::json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_opt_string(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

SemVer read_version(const nlohmann::json& v) {
  std::string text = read_string(v);
  std::size_t n = 0;
  while (n < text.size() && text[n] == 'v') ++n;
  auto parsed = parse_version(std::string_view(text).substr(n));
  if (!parsed) throw ManifestFault{parsed.error()};
  return parsed.value();
}

std::string read_url(const nlohmann::json& v) {
  std::string url = read_string(v);
  if (std::string problem = url_problem(url); !problem.empty()) throw ManifestFault{problem};
  return url;
}

PlatformEntry read_entry(const nlohmann::json& v) {
  PlatformEntry entry;
  if (v.is_array()) {
    if (v.size() != 2)
      throw ManifestFault{"invalid length " + std::to_string(v.size()) +
                          ", expected struct ReleaseManifestPlatform with 2 elements"};
    entry.url = read_url(v[0]);
    entry.signature = read_string(v[1]);
    return entry;
  }
  if (!v.is_object()) invalid_type(v, "struct ReleaseManifestPlatform");
  bool has_url = false, has_sig = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "url") {
      entry.url = read_url(value);
      has_url = true;
    } else if (key == "signature") {
      entry.signature = read_string(value);
      has_sig = true;
    }
  }
  if (!has_sig) throw ManifestFault{"missing field `signature`"};
  if (!has_url) throw ManifestFault{"missing field `url`"};
  return entry;
}

std::optional<std::map<std::string, PlatformEntry>> read_platforms(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) invalid_type(v, "a map");
  std::map<std::string, PlatformEntry> out;
  for (const auto& [key, value] : v.items()) out[key] = read_entry(value);
  return out;
}

}  // namespace

std::string url_problem(std::string_view url) {
  std::size_t i = 0;
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "relative URL without a base";
  while (i < url.size() &&
         (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return "relative URL without a base";
  std::string scheme(url.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(i + 1);
  if (scheme != "http" && scheme != "https") return "";
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "invalid IPv6 address";
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "empty host";
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || static_cast<unsigned char>(c) < 0x20)
      return "invalid domain character";
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return "invalid port number";
  }
  return "";
}

std::string rfc3339_problem(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t n, const char* component, int lo, int hi) -> std::string {
    if (i + n > s.size()) return std::string("the '") + component + "' component could not be parsed";
    int value = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::string("the '") + component + "' component could not be parsed";
      value = value * 10 + (c - '0');
    }
    i += n;
    if (value < lo || value > hi) return std::string("the '") + component + "' component was not in range";
    return "";
  };
  const auto literal = [&](std::string_view chars) -> std::string {
    if (i < s.size() && chars.find(s[i]) != std::string_view::npos) {
      ++i;
      return "";
    }
    return "a character literal was not valid";
  };
  std::string e;
  if (!(e = digits(4, "year", 0, 9999)).empty()) return e;
  if (!(e = literal("-")).empty()) return e;
  if (!(e = digits(2, "month", 1, 12)).empty()) return e;
  if (!(e = literal("-")).empty()) return e;
  if (!(e = digits(2, "day", 1, 31)).empty()) return e;
  if (!(e = literal("Tt ")).empty()) return "the 'separator' component could not be parsed";
  if (!(e = digits(2, "hour", 0, 23)).empty()) return e;
  if (!(e = literal(":")).empty()) return e;
  if (!(e = digits(2, "minute", 0, 59)).empty()) return e;
  if (!(e = literal(":")).empty()) return e;
  if (!(e = digits(2, "second", 0, 60)).empty()) return e;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    if (n == 0) return "the 'subsecond' component could not be parsed";
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    if (!(e = literal("+-")).empty()) return "the 'offset hour' component could not be parsed";
    if (!(e = digits(2, "offset hour", 0, 23)).empty()) return e;
    if (!(e = literal(":")).empty()) return e;
    if (!(e = digits(2, "offset minute", 0, 59)).empty()) return e;
  }
  if (i != s.size()) return "unexpected trailing characters; the end of input was expected";
  return "";
}

wsh::Result<UpdateManifest> read_manifest(const nlohmann::json& value) {
  try {
    UpdateManifest m;
    bool has_version = false;
    if (value.is_array()) {
      if (value.size() != 6)
        throw ManifestFault{"invalid length " + std::to_string(value.size()) +
                            ", expected struct RemoteRelease with 6 elements"};
      m.version = read_version(value[0]);
      has_version = true;
      m.notes = read_opt_string(value[1]);
      m.pub_date = read_opt_string(value[2]);
      m.platforms = read_platforms(value[3]);
      if (!value[4].is_null()) m.url = read_url(value[4]);
      m.signature = read_opt_string(value[5]);
    } else {
      if (!value.is_object()) invalid_type(value, "struct RemoteRelease");
      // nlohmann keeps object keys in ascending byte order.
      for (const auto& [key, v] : value.items()) {
        if (key == "name" || key == "version") {
          if (has_version) throw ManifestFault{"duplicate field `version`"};
          m.version = read_version(v);
          has_version = true;
        } else if (key == "notes") {
          m.notes = read_opt_string(v);
        } else if (key == "platforms") {
          m.platforms = read_platforms(v);
        } else if (key == "pub_date") {
          m.pub_date = read_opt_string(v);
        } else if (key == "signature") {
          m.signature = read_opt_string(v);
        } else if (key == "url") {
          if (!v.is_null()) m.url = read_url(v);
        }
      }
    }
    if (!has_version) throw ManifestFault{"missing field `version`"};
    if (m.pub_date) {
      if (std::string problem = rfc3339_problem(*m.pub_date); !problem.empty())
        throw ManifestFault{"invalid value for `pub_date`: " + problem};
    }
    if (!m.platforms) {
      if (!m.url) throw ManifestFault{"the `url` field was not set on the updater response"};
      if (!m.signature) throw ManifestFault{"the `signature` field was not set on the updater response"};
    }
    return m;
  } catch (const ManifestFault& f) {
    return wsh::Error{f.text};
  }
}

InstallKind read_install_kind(const std::filesystem::path& program_folder) {
  std::ifstream in(program_folder / PACKAGE_KIND_FILE);
  std::string word;
  in >> word;
  if (word == "deb") return InstallKind::Debian;
  if (word == "run") return InstallKind::Installer;
  return InstallKind::Unpackaged;
}

std::vector<std::string> platform_keys(InstallKind kind) {
  const std::string base = std::string(UPDATE_TARGET) + "-" + std::string(UPDATE_ARCH);
  switch (kind) {
    case InstallKind::Debian:
      return {base + "-deb"};
    case InstallKind::Installer:
      return {base};
    case InstallKind::Unpackaged:
      break;
  }
  return {base + "-deb", base};
}

std::variant<PlatformEntry, UpdateError> choose_platform(const UpdateManifest& manifest,
                                                         const std::vector<std::string>& keys) {
  if (!manifest.platforms) return PlatformEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
  for (const std::string& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) return it->second;
  }
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "\"" : ", \"") + key + "\"";
  return UpdateError{UpdateErrorKind::no_platform_entry,
                     "None of the fallback platforms `[" + list + "]` were found in the response `platforms` object"};
}

}  // namespace velmorant_desktop_lib
