#include "lib/memory_release.hpp"

#include <cstdio>

#include "lib/commands.hpp"
#include "lib/log.hpp"

namespace velmorant_desktop_lib {

namespace {

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

}  // namespace

std::optional<std::chrono::milliseconds> MemoryReleaseGate::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && now < *last_ + MEMORY_RELEASE_INTERVAL) {
    return std::chrono::ceil<std::chrono::milliseconds>(*last_ + MEMORY_RELEASE_INTERVAL - now);
  }
  last_ = now;
  return std::nullopt;
}

void release_memory(const std::shared_ptr<PageCall>& call, const MemoryReleaseHost& host) {
  if (!call->from_app_origin()) {
    call->reject("Command " + std::string(call->name()) + " not allowed by ACL");
    return;
  }
  if (auto wait = host.gate->take(host.now())) {
    call->resolve({{"released", false}, {"retryAfterMs", wait->count()}});
    return;
  }
  host.release([call](wsh::Result<wsh::PageMemoryRelease> outcome) {
    if (!outcome) {
      write_log_line("rilascio memoria della pagina non riuscito: " + outcome.error());
      call->resolve({{"released", false}});
      return;
    }
    const wsh::PageMemoryRelease& cost = outcome.value();
    write_log_line("memoria della pagina rilasciata in " + ms_text(cost.collect_ms + cost.trim_ms) + " (raccolta " +
                   ms_text(cost.collect_ms) + ", " + cost.collector + "; trim " + ms_text(cost.trim_ms) + ")");
    call->resolve({{"released", true}, {"collectMs", cost.collect_ms}, {"trimMs", cost.trim_ms}});
  });
}

}  // namespace velmorant_desktop_lib
