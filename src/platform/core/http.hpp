// Blocking HTTP GET with a streamed body (libcurl).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace wsh {

struct HttpOptions {
  std::chrono::milliseconds head_timeout{30000};   // deadline for the response head
  std::chrono::milliseconds stall_timeout{30000};  // no body byte for this long fails
  long max_redirects = 10;
  bool https_only_redirects = true;
  std::string ca_file;  // empty: system default
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
};

struct HttpHead {
  long status = 0;
  std::string url;  // final url, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// on_head runs once with the final head (false: stop without reading the body,
// not an error); on_chunk runs per received piece of body (false: error
// "aborted"). Any HTTP status is a head, not an error.
Result<HttpHead> http_get(const std::string& url, const HttpOptions& options,
                          const std::function<bool(const HttpHead&)>& on_head,
                          const std::function<bool(std::string_view chunk)>& on_chunk);

// A status as "<code> <standard reason phrase>": "404 Not Found"; a code
// without a standard phrase gives "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace wsh
