// Text helpers shared by the window-shell layer: lossy UTF-8, OS error texts
// and whole-line writes to standard error.
#pragma once

#include <string>
#include <string_view>

namespace wsh {

// The bytes as UTF-8, every ill-formed part replaced by U+FFFD following the
// "substitution of maximal subparts" practice (C3 28 -> U+FFFD "(").
std::string utf8_lossy(std::string_view bytes);

// strerror text followed by " (os error N)".
std::string os_error_text(int errnum);

// The text with A-Z made a-z; other bytes stay.
std::string ascii_lower(std::string_view text);

// Writes line + "\n" to fd 2 in one write under a process-wide mutex, so lines
// of different threads never interleave. A missing or failing stderr is ignored.
void write_stderr_line(std::string_view line);

// Writes the message as one stderr line and ends the process with code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace wsh
