// Versions: Semantic Versioning 2.0.0 text and order.
#include "lib/update.hpp"

#include <algorithm>
#include <cctype>

#include "platform/core/text.hpp"

namespace velmorant_desktop_lib {
namespace {

enum class Pos { Major, Minor, Patch, Pre, Build };

const char* pos_name(Pos p) {
  switch (p) {
    case Pos::Major:
      return "major version number";
    case Pos::Minor:
      return "minor version number";
    case Pos::Patch:
      return "patch version number";
    case Pos::Pre:
      return "pre-release identifier";
    case Pos::Build:
      return "build metadata";
  }
  return "";
}

// A character as the parser's messages quote it: 'x'.
std::string quoted_char(std::string_view rest) {
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  std::size_t len = 1;
  if (c >= 0xF0)
    len = 4;
  else if (c >= 0xE0)
    len = 3;
  else if (c >= 0xC0)
    len = 2;
  len = std::min(len, rest.size());
  std::string ch(rest.substr(0, len));
  if (ch == "\n")
    ch = "\\n";
  else if (ch == "\r")
    ch = "\\r";
  else if (ch == "\t")
    ch = "\\t";
  else if (ch == "'")
    ch = "\\'";
  else if (ch == "\\")
    ch = "\\\\";
  else if (len == 1 && (c < 0x20 || c == 0x7F)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    ch = buf;
  }
  return "'" + wsh::utf8_lossy(ch) + "'";
}

struct VersionFault {
  std::string text;
};

std::uint64_t numeric(std::string_view& s, Pos pos) {
  std::uint64_t value = 0;
  std::size_t len = 0;
  while (len < s.size() && s[len] >= '0' && s[len] <= '9') {
    if (value == 0 && len > 0) throw VersionFault{std::string("invalid leading zero in ") + pos_name(pos)};
    const std::uint64_t digit = static_cast<std::uint64_t>(s[len] - '0');
    if (value > (UINT64_MAX - digit) / 10)
      throw VersionFault{std::string("value of ") + pos_name(pos) + " exceeds u64::MAX"};
    value = value * 10 + digit;
    ++len;
  }
  if (len == 0) {
    if (!s.empty()) throw VersionFault{"unexpected character " + quoted_char(s) + " while parsing " + pos_name(pos)};
    throw VersionFault{std::string("unexpected end of input while parsing ") + pos_name(pos)};
  }
  s.remove_prefix(len);
  return value;
}

void dot(std::string_view& s, Pos pos) {
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    return;
  }
  if (!s.empty()) throw VersionFault{"unexpected character " + quoted_char(s) + " after " + pos_name(pos)};
  throw VersionFault{std::string("unexpected end of input while parsing ") + pos_name(pos)};
}

// Dot-separated identifiers of [0-9A-Za-z-]; stops at the first other byte.
std::vector<std::string> identifiers(std::string_view& s, Pos pos) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    bool nondigit = false;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-')) {
      if (!(s[i] >= '0' && s[i] <= '9')) nondigit = true;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0) {
      if (out.empty() && !(i < s.size() && s[i] == '.')) break;
      throw VersionFault{std::string("empty identifier segment in ") + pos_name(pos)};
    }
    if (pos == Pos::Pre && len > 1 && !nondigit && s[start] == '0')
      throw VersionFault{std::string("invalid leading zero in ") + pos_name(pos)};
    out.emplace_back(s.substr(start, len));
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (out.empty()) throw VersionFault{std::string("empty identifier segment in ") + pos_name(pos)};
  s.remove_prefix(i);
  return out;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int cmp_numeric_text(const std::string& a, const std::string& b, bool length_breaks_tie) {
  const auto strip = [](const std::string& s) {
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return std::string_view(s).substr(i);
  };
  const std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (const int c = x.compare(y)) return c < 0 ? -1 : 1;
  if (length_breaks_tie && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int cmp_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb)
      c = cmp_numeric_text(a[i], b[i], build);
    else if (na)
      c = -1;
    else if (nb)
      c = 1;
    else
      c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
    if (c) return c;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

wsh::Result<SemVer> parse_version(std::string_view text) {
  if (text.empty()) return wsh::Error{"empty string, expected a semver version"};
  try {
    SemVer v;
    std::string_view s = text;
    Pos pos = Pos::Major;
    v.major = numeric(s, pos);
    dot(s, pos);
    pos = Pos::Minor;
    v.minor = numeric(s, pos);
    dot(s, pos);
    pos = Pos::Patch;
    v.patch = numeric(s, pos);
    if (!s.empty() && s[0] == '-') {
      s.remove_prefix(1);
      pos = Pos::Pre;
      v.pre = identifiers(s, pos);
    }
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
      pos = Pos::Build;
      v.build = identifiers(s, pos);
    }
    if (!s.empty()) throw VersionFault{"unexpected character " + quoted_char(s) + " after " + pos_name(pos)};
    return v;
  } catch (const VersionFault& f) {
    return wsh::Error{f.text};
  }
}

std::string version_text(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i ? "." : "-") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) out += (i ? "." : "+") + v.build[i];
  return out;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = cmp_identifiers(a.pre, b.pre, false)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return cmp_identifiers(a.build, b.build, true);
}

}  // namespace velmorant_desktop_lib
