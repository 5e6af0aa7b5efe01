#include "platform/core/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/files.hpp"

namespace wsh {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of a well-formed sequence started by `lead`, and the allowed range of
// its second byte; length 0 when `lead` cannot start one.
struct LeadInfo {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

LeadInfo lead_info(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead >= 0xE1 && lead <= 0xEC) return {3, 0x80, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xEE && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const LeadInfo info = lead_info(lead);
    if (info.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest prefix of a well-formed sequence (the maximal subpart).
    std::size_t taken = 1;
    bool complete = true;
    for (int k = 1; k < info.length; ++k) {
      if (i + taken >= n) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char lo = k == 1 ? info.second_min : 0x80;
      const unsigned char hi = k == 1 ? info.second_max : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void write_stderr_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard<std::mutex> lock(stderr_mutex());
  (void)write_all(STDERR_FILENO, buffer);  // no usable stderr: nothing to be done
}

void fatal(std::string_view message) {
  write_stderr_line(message);
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: other threads may still hold locks that static destructors need.
  ::_exit(101);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace wsh
