// Identity of the program, fixed at build time.
#pragma once

#include <string_view>

#include "config/app_config.hpp"

namespace velmorant_desktop_lib {

inline constexpr std::string_view kProductName = velmorant_config::PRODUCT_NAME;
inline constexpr std::string_view kVersion = velmorant_config::VERSION;
inline constexpr std::string_view kIdentifier = velmorant_config::IDENTIFIER;

// The interface's own origin: a custom scheme served from the embedded files.
inline constexpr std::string_view kAppScheme = "velmorant";
inline constexpr std::string_view kAppHost = "localhost";

// The folder beside the program that holds the web process extension.
inline constexpr std::string_view kWebExtensionsDir = "web-extensions";

// The page's global object that carries the command bridge.
inline constexpr std::string_view kShellGlobal = "__VELMORANT_SHELL__";
// The page's function that saves what is pending before the window closes.
inline constexpr std::string_view kBeforeCloseGlobal = "__VELMORANT_BEFORE_CLOSE__";

}  // namespace velmorant_desktop_lib
