#include "lib/health.hpp"

#include <thread>

#include "platform/core/net.hpp"

namespace velmorant_desktop_lib {

std::string health_request(std::uint16_t port) {
  return "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

bool probe_answer_ok(std::string_view first_read) {
  const auto starts = [&](std::string_view p) { return first_read.substr(0, p.size()) == p; };
  if (starts("HTTP/1.0 200") || starts("HTTP/1.1 200")) return true;
  return first_read.find(" 200 ") != std::string_view::npos;
}

std::string api_base_script(std::uint16_t port) {
  return "window.__VELMORANT_API_BASE__ = 'http://127.0.0.1:" + std::to_string(port) + "';";
}

std::uint16_t pick_engine_port() { return wsh::free_loopback_port().value_or(ENGINE_FALLBACK_PORT); }

bool probe_engine(std::uint16_t port, std::chrono::milliseconds read_timeout) {
  auto connection = wsh::LoopbackConnection::open(port);
  if (!connection) return false;
  connection->set_read_timeout(read_timeout);
  if (!connection->send_all(health_request(port))) return false;
  auto answer = connection->read_some(HEALTH_READ_LIMIT);
  return answer && !answer->empty() && probe_answer_ok(*answer);
}

HealthResult wait_for_engine(std::uint16_t port, const HealthSettings& settings,
                             const std::function<bool(std::uint16_t, std::chrono::milliseconds)>& probe,
                             HealthClock clock) {
  if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto start = clock.now();
  for (;;) {
    const auto now = clock.now();
    const auto elapsed = now > start ? now - start : std::chrono::steady_clock::duration::zero();
    if (elapsed >= settings.timeout) return HealthResult::TimedOut;
    if (probe(port, settings.read_timeout)) return HealthResult::Healthy;
    clock.sleep(settings.retry_delay);
  }
}

}  // namespace velmorant_desktop_lib
