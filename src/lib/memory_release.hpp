// The page's request to give its memory back. A page cannot return what its
// engine freed: the shell asks the page's web process to collect and trim,
// at most once per interval, and only for the app's own page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/result.hpp"
#include "platform/webext/protocol.hpp"

namespace velmorant_desktop_lib {

class PageCall;

inline constexpr std::chrono::seconds MEMORY_RELEASE_INTERVAL{30};

// When the last release started (a managed value).
class MemoryReleaseGate {
 public:
  // Nothing when a release may start at `now` (which is then recorded), else
  // how long until one may.
  std::optional<std::chrono::milliseconds> take(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct MemoryReleaseHost {
  MemoryReleaseGate* gate = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Asks the calling page's web process to give memory back; `done` gets what
  // it cost or why it did not run.
  std::function<void(std::function<void(wsh::Result<wsh::PageMemoryRelease>)>)> release;
};

// `release_memory`: always answered with an object, never a failure the page
// must handle, except for a page of another origin, which is refused. A
// release that ran: {"released": true, "collectMs", "trimMs"}; one asked too
// soon: {"released": false, "retryAfterMs"}; one that could not run (no
// extension, say): {"released": false}, with a log line.
void release_memory(const std::shared_ptr<PageCall>& call, const MemoryReleaseHost& host);

}  // namespace velmorant_desktop_lib
