#include "app/test_hooks.hpp"

#ifdef VELMORANT_TEST_BUILD

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/log.hpp"
#include "platform/gui/glib_ptr.hpp"

namespace velmorant_desktop_lib::test_hooks {
namespace {

// Unset, the network hooks point at a closed loopback port, so a test build
// never reaches out to the real hosts.
constexpr const char* UNREACHABLE = "https://127.0.0.1:9";

std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> env_ms(const char* name) {
  if (auto ms = env(name)) return std::chrono::milliseconds(std::strtol(ms->c_str(), nullptr, 10));
  return std::nullopt;
}

std::vector<std::string> split_words(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The page script's JSON result, logged as "test: risultato <json>".
void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
  wsh::GErrorOut error;
  wsh::GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    write_log_line(std::string("test: errore ") + error.message());
    return;
  }
  wsh::GCharPtr json(jsc_value_to_json(value.get(), 0));
  write_log_line(std::string("test: risultato ") + (json ? json.get() : "undefined"));
}

// The script named by VELMORANT_TEST_PAGE_SCRIPT is an async function body.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  write_log_line("test: pagina caricata");
  if (const char* body = std::getenv("VELMORANT_TEST_PAGE_SCRIPT")) {
    webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_script_done, nullptr);
  }
}

}  // namespace

void adjust(HealthSettings& settings) {
  if (auto t = env_ms("VELMORANT_TEST_HEALTH_TIMEOUT_MS")) settings.timeout = *t;
}

void adjust(UpdateSettings& settings) {
  settings.endpoints = {std::string(UNREACHABLE) + "/latest.json"};
  if (auto v = env("VELMORANT_TEST_UPDATE_ENDPOINT")) settings.endpoints = split_words(*v, ',');
  if (auto v = env("VELMORANT_TEST_UPDATE_PUBKEY")) settings.pubkey = *v;
  if (auto v = env("VELMORANT_TEST_CA_FILE")) settings.ca_file = *v;
  if (auto v = env("VELMORANT_TEST_ELEVATION")) settings.elevation_command = split_words(*v, ' ');
  if (auto v = env("VELMORANT_TEST_UPDATE_MAX_BYTES")) settings.max_package_bytes = std::strtoull(v->c_str(), nullptr, 10);
  if (auto t = env_ms("VELMORANT_TEST_HTTP_TIMEOUT_MS")) settings.head_timeout = settings.stall_timeout = *t;
}

void adjust(ModelSettings& settings) {
  settings.url = std::string(UNREACHABLE) + "/resolve/main/" + std::string(MODEL_FILE_NAME);
  if (auto v = env("VELMORANT_TEST_MODEL_URL")) settings.url = *v;
  if (auto v = env("VELMORANT_TEST_MODEL_SHA256")) settings.sha256 = *v;
  if (auto v = env("VELMORANT_TEST_CA_FILE")) settings.ca_file = *v;
  if (auto t = env_ms("VELMORANT_TEST_HTTP_TIMEOUT_MS")) settings.head_timeout = settings.stall_timeout = *t;
}

void adjust(EngineHost& host) { host.pass_development_variables = true; }

void watch_page(wsh::Window& window) {
  if (WebKitWebView* view = window.web_view())
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace velmorant_desktop_lib::test_hooks

#else

namespace velmorant_desktop_lib::test_hooks {

void adjust(HealthSettings&) {}
void adjust(UpdateSettings&) {}
void adjust(ModelSettings&) {}
void adjust(EngineHost&) {}
void watch_page(wsh::Window&) {}

}  // namespace velmorant_desktop_lib::test_hooks

#endif
