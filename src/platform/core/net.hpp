// Plain TCP on the loopback address 127.0.0.1, and the origins of loopback
// development servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/files.hpp"
#include "platform/core/origin.hpp"
#include "platform/core/result.hpp"

namespace wsh {

// A port the system reports free on 127.0.0.1 at the moment of asking (the
// listener that found it is closed at once, so it is not reserved).
std::optional<std::uint16_t> free_loopback_port();

// A connection to 127.0.0.1:port, closed with the object.
class LoopbackConnection {
 public:
  // The connect has no time-out of its own.
  static Result<LoopbackConnection> open(std::uint16_t port);
  // Later reads fail after this long without data; a failure is ignored.
  void set_read_timeout(std::chrono::milliseconds timeout);
  Result<Unit> send_all(std::string_view bytes);
  // One read of at most `limit` bytes; an empty text is the peer's close.
  Result<std::string> read_some(std::size_t limit);

 private:
  explicit LoopbackConnection(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

// The origin ("http://<host>:<port>", lower case) of a development server's
// address, which must be plain http on a loopback host (localhost,
// 127.0.0.1 or [::1]) with an explicit port and no path but "/"; else the
// refusal's text. Nothing else may stand in for the app's own origin.
Result<std::string> loopback_dev_origin(std::string_view url);

}  // namespace wsh
