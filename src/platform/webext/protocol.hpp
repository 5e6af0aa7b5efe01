// What the app's web views and the web process extension say to each other.
// The extension is loaded into every web process from the folder the app
// names; its initialisation data is the app origin (a GVariant "s").
#pragma once

#include <string>

namespace wsh {

// What giving a page's memory back cost: the collection and the trim of the
// freed heap, in milliseconds, and the collector the web process used
// (webext::kFullCollector or webext::kScheduledCollector).
struct PageMemoryRelease {
  double collect_ms = 0;
  double trim_ms = 0;
  std::string collector;
};

}  // namespace wsh

namespace wsh::webext {

// Extension to context, once per web process when it is loaded: "(s)", the
// collector it found (kFullCollector, or kScheduledCollector when the
// synchronous one is missing and a collection can only be scheduled).
inline constexpr const char* kReadyMessage = "wsh-webext-ready";
inline constexpr const char* kFullCollector = "full";
inline constexpr const char* kScheduledCollector = "scheduled";

// View to page, no parameters: collect the page's garbage and give freed heap
// memory back to the system. Handled only for pages of the app origin; the
// reply (same name) carries "(bdds)": whether it ran, the milliseconds of the
// collection and of the trim, and the collector.
inline constexpr const char* kReleaseMemoryMessage = "wsh-release-memory";

}  // namespace wsh::webext
