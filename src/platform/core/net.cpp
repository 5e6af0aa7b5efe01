#include "platform/core/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/text.hpp"

namespace wsh {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

FileDescriptor tcp_socket() { return FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

std::optional<std::uint16_t> free_loopback_port() {
  FileDescriptor s = tcp_socket();
  if (!s.valid()) return std::nullopt;
  sockaddr_in addr = loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  const std::uint16_t port = ntohs(addr.sin_port);
  if (port == 0) return std::nullopt;
  return port;
}

Result<LoopbackConnection> LoopbackConnection::open(std::uint16_t port) {
  FileDescriptor s = tcp_socket();
  if (!s.valid()) return Error{os_error_text(errno)};
  sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error{os_error_text(errno)};
  return LoopbackConnection(std::move(s));
}

void LoopbackConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<Unit> LoopbackConnection::send_all(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Result<std::string> LoopbackConnection::read_some(std::size_t limit) {
  std::string buffer(limit, '\0');
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error{os_error_text(errno)};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace wsh
