// The web process extension: on the app's request, a full JavaScript
// collection in the page's process, after which the freed heap memory is given
// back to the system. A page cannot do this itself: the engine's collections
// keep freed pages for reuse, and the web view offers no call for it.
//
// It acts only on the app's own message, only for a page whose address is of
// the app origin, and only between tasks of the page (on an idle callback).
#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <string>

#include "platform/core/origin.hpp"
#include "platform/webext/protocol.hpp"

namespace {

using Collect = void (*)(JSContextRef);

// The collector: the synchronous full collection when the engine library
// exports it (it is not in its public headers), else the public call, which
// only schedules one.
Collect collector = nullptr;
const char* collector_name = wsh::webext::kScheduledCollector;
std::string app_origin;

void find_collector() {
  dlerror();
  if (void* symbol = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging")) {
    collector = reinterpret_cast<Collect>(symbol);
    collector_name = wsh::webext::kFullCollector;
  } else {
    collector = JSGarbageCollect;
    collector_name = wsh::webext::kScheduledCollector;
  }
}

bool of_app_origin(const char* uri) {
  return uri != nullptr && !app_origin.empty() && wsh::url_in_origin(app_origin, uri);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Release {
  WebKitWebPage* page;
  WebKitUserMessage* message;
};

gboolean release_now(gpointer data) {
  auto* release = static_cast<Release*>(data);
  bool done = false;
  double collect_ms = 0;
  double trim_ms = 0;
  // The page may have left the origin while the request waited.
  if (of_app_origin(webkit_web_page_get_uri(release->page))) {
    // The engine's C interface takes the context these older calls give; the
    // page's contexts all share the one engine of this process.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(release->page);
    JSGlobalContextRef context = frame != nullptr ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context != nullptr) {
      auto start = std::chrono::steady_clock::now();
      collector(context);
      collect_ms = ms_since(start);
      start = std::chrono::steady_clock::now();
      malloc_trim(0);
      trim_ms = ms_since(start);
      done = true;
    }
  }
  GVariant* answer = g_variant_new("(bdds)", done, collect_ms, trim_ms, collector_name);
  webkit_user_message_send_reply(release->message,
                                 webkit_user_message_new(wsh::webext::kReleaseMemoryMessage, answer));
  g_object_unref(release->message);
  g_object_unref(release->page);
  delete release;
  return G_SOURCE_REMOVE;
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), wsh::webext::kReleaseMemoryMessage) != 0) return FALSE;
  // Not handled: the sender is told so, and nothing runs.
  if (!of_app_origin(webkit_web_page_get_uri(page))) return FALSE;
  auto* release = new Release{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_USER_MESSAGE(g_object_ref(message))};
  g_idle_add(release_now, release);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  if (data != nullptr && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) {
    app_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  }
  find_collector();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  webkit_web_extension_send_message_to_context(
      extension, webkit_user_message_new(wsh::webext::kReadyMessage, g_variant_new("(s)", collector_name)),
      nullptr, nullptr, nullptr);
}
