// The configuration built into the program: identity, security policy of the
// page, what the page may call in the shell, and the settings the packaging
// step and development runs read.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The build passes the version from the repository's VERSION file.
#ifndef VELMORANT_VERSION
#error "VELMORANT_VERSION must be defined by the build"
#endif

namespace velmorant_config {

// ---- Identity ----

inline constexpr std::string_view PRODUCT_NAME = "Velmorant";
inline constexpr std::string_view VERSION = VELMORANT_VERSION;
inline constexpr std::string_view IDENTIFIER = "com.velmorant.desktop";

// What the installable packages are called and say about themselves.
struct PackageIdentity {
  std::string_view name;
  std::string_view version;  // semantic version text
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
inline constexpr PackageIdentity PACKAGE_IDENTITY{
    PRODUCT_NAME,
    VERSION,
    "",
    "Velmorant: shell desktop con il motore locale come processo sidecar",
    "velmorant-desktop",
};

// ---- Build and packaging ----

// Where the interface's development server answers (`make dev` starts it).
// Only the development build loads the interface from it.
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:5173/";
// The interface's build output, relative to this folder; embedded at build time.
inline constexpr std::string_view FRONTEND_DIST = "../../frontend/dist";
// The packages' icons, relative to this folder: the PNG files give the
// desktop icons of the Linux packages.
inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
// Executables shipped beside the program, as "binaries/<name>": the packages
// place each one next to the program under its bare name.
inline constexpr std::array<std::string_view, 1> EXTERNAL_BINARIES{"binaries/node"};

// ---- Page security and commands ----

// The error-report address the build was given (empty: reporting is off).
std::string_view error_report_dsn();

// "https://host" of an error-report address, or "" when it has none.
std::string error_report_origin(std::string_view dsn);

// The page's content security policy; the report origin joins connect-src
// only when it is not empty.
std::string content_security_policy(std::string_view report_origin);

// The window shell's built-in commands granted to the window "main", as
// "plugin:<group>|<command>".
const std::vector<std::string>& main_window_commands();

}  // namespace velmorant_config
