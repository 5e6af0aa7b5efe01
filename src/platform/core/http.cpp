/*
 * Performs an HTTP GET with libcurl and follows redirects itself. Each hop gets a new easy handle
 * driven through a multi handle, so the loop can check its own deadlines between polls. The header
 * callback gathers the head into a Hop and hands the final one to on_head, while the body callback
 * streams chunks to on_chunk. head_timeout bounds the wait for the head, and stall_timeout bounds
 * each gap in data after it. Redirects are resolved against the current address, counted against
 * max_redirects and allowed only to http or https.
 */
#include "platform/core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace wsh {

using Clock = std::chrono::steady_clock;

namespace {

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trailing CR and LF are cut as well, so a raw header line loses its "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Only these codes are followed; 300, 304 and 305 come back as final heads.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Seconds without trailing zeros; e.g. 1500 gives "1.5", 2050 gives "2.05" and 30000 gives "30".
std::string seconds_text(std::chrono::milliseconds ms) {
  const long long n = ms.count();
  if (n % 1000 == 0) return std::to_string(n / 1000);
  std::string frac = std::to_string(n % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(n / 1000) + "." + frac;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State of one hop (one request and its response).
struct Hop {
  CURL* easy = nullptr;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;

  HttpHead head;             // being collected
  bool head_done = false;    // the final head arrived (on_head ran)
  bool redirect = false;     // the head is a redirect to follow
  std::string location;
  bool stopped = false;      // on_head said stop
  bool aborted = false;      // on_chunk said stop
  // Time of the last body data or of the final head; the stall deadline counts from it.
  Clock::time_point last_data;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->head_done) return n;  // trailers after a chunked body: the head was delivered
  const std::string_view line(data, n);
  const std::string_view content = trim(line);
  // A status line starts a new head, dropping headers gathered from an earlier 1xx answer.
  if (line.starts_with("HTTP/")) {  // a new head (also after 1xx answers)
    hop->head.headers.clear();
    return n;
  }
  if (!content.empty()) {
    // A line starting with a space or tab continues the previous header's value, joined with one
    // space.
    if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
      hop->head.headers.back().second += " ";
      hop->head.headers.back().second += content;  // folded continuation
      return n;
    }
    // Lines without a colon are skipped; names are stored lowercased so header() compares exactly.
    const size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      hop->head.headers.emplace_back(lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
    }
    return n;
  }
  // Blank line: the head is complete.
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // interim answer; the real head follows
  hop->head.status = status;
  char* url = nullptr;
  curl_easy_getinfo(hop->easy, CURLINFO_EFFECTIVE_URL, &url);
  hop->head.url = url != nullptr ? url : "";
  // A redirect without Location is handed to on_head like any final answer.
  if (is_redirect(status)) {
    if (auto loc = hop->head.header("location")) {
      hop->redirect = true;
      hop->location = *loc;
      return 0;  // the body of a redirect is not wanted: end this hop
    }
  }
  hop->head_done = true;
  hop->last_data = Clock::now();
  // Returning anything but n makes libcurl abort the transfer with a write error; http_get checks
  // stopped and redirect before that result, so the error is not shown.
  if (!(*hop->on_head)(hop->head)) {
    hop->stopped = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  hop->last_data = Clock::now();
  if (n == 0) return 0;
  // Returning 0 makes libcurl abort; aborted turns that into the "aborted" error.
  if (!(*hop->on_chunk)(std::string_view(data, n))) {
    hop->aborted = true;
    return 0;
  }
  return n;
}

// Resolves a Location value against the address it came from.
Result<std::string> resolve_location(const std::string& base, const std::string& location, std::string& scheme) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return Error{"out of memory"};
  // The second set resolves a relative Location against the base already in the handle; an
  // absolute one replaces it.
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return Error{"invalid redirect address"};
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return Error{"invalid redirect address"};
  std::string resolved(out);
  curl_free(out);
  char* sch = nullptr;
  // If no scheme can be read, scheme stays as passed in, empty from http_get, and the redirect is
  // refused as unsupported.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &sch, 0) == CURLUE_OK) {
    scheme = lower(sch);
    curl_free(sch);
  }
  return resolved;
}

}  // namespace

// The first header of that name wins.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

Result<HttpHead> http_get(const std::string& url, const HttpOptions& options,
                          const std::function<bool(const HttpHead&)>& on_head,
                          const std::function<bool(std::string_view chunk)>& on_chunk) {
  ensure_curl();
  // Computed once before the loop, so one head deadline spans all redirect hops.
  const auto head_deadline = Clock::now() + options.head_timeout;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : options.headers) {
    const std::string line = name + ": " + value;
    // The returned pointer is the list head. The old pointer is released before reset so the
    // unique_ptr never frees a list it still points into, and on failure the existing list stays
    // owned.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Error{"out of memory"};
    (void)header_list.release();
    header_list.reset(next);
  }

  std::string current = url;
  long redirects = 0;
  for (;;) {
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return Error{"out of memory"};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.easy = easy.get();
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are handled by the loop below, so each hop's scheme and count can be checked
    // there.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_multi_add_handle(multi.get(), e);

    CURLcode result = CURLE_OK;
    std::optional<std::string> failure;
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        failure = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      bool finished = false;
      // Drains every queued message; DONE marks the end of this single transfer with its result
      // code.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;

      const auto now = Clock::now();
      Clock::time_point deadline;
      if (!hop.head_done) {
        if (now >= head_deadline) {
          failure = "time-out waiting for the response head";
          break;
        }
        deadline = head_deadline;
      } else {
        // Example: with a 30 s stall_timeout and data last seen 10 s ago, the deadline is 20 s
        // ahead.
        deadline = hop.last_data + options.stall_timeout;
        if (now >= deadline) {
          failure = "no data for " + seconds_text(options.stall_timeout) + " s";
          break;
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // Rounded up by 1 ms and clamped to 1-1000 ms, so deadlines are rechecked at least every
      // second; e.g. 250.4 ms left gives 251.
      const int wait_ms = static_cast<int>(std::clamp<long long>(wait, 1, 1000));
      const CURLMcode pc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
      if (pc != CURLM_OK) {
        failure = curl_multi_strerror(pc);
        break;
      }
    }
    curl_multi_remove_handle(multi.get(), e);

    // Order matters: stopped and redirect hops end through a callback returning 0, which libcurl
    // reports in result, so those flags come before result.
    if (failure) return Error{*failure};
    if (hop.aborted) return Error{"aborted"};
    if (hop.stopped) return hop.head;
    if (hop.redirect) {
      // A negative max_redirects means no limit; with 2, the third redirect is refused.
      if (options.max_redirects >= 0 && redirects >= options.max_redirects) return Error{"too many redirects"};
      std::string scheme;
      auto next = resolve_location(current, hop.location, scheme);
      if (!next) return Error{next.error()};
      if (options.https_only_redirects && scheme != "https") return Error{"redirect to a non-https address refused"};
      if (scheme != "http" && scheme != "https") return Error{"redirect to an unsupported address refused"};
      ++redirects;
      current = std::move(next.value());
      continue;
    }
    // errbuf holds libcurl's detailed message when one was written; otherwise the generic text for
    // the code is used.
    if (result != CURLE_OK) return Error{errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result)};
    if (!hop.head_done) return Error{"the connection ended before the response head"};
    return hop.head;
  }
}

std::string http_status_text(long status) {
  static const std::map<long, const char*> reasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = reasons.find(status);
  // Unknown codes keep their number: 404 gives "404 Not Found", 599 gives "599 <unknown status
  // code>".
  return std::to_string(status) + " " + (it == reasons.end() ? "<unknown status code>" : it->second);
}

}  // namespace wsh
