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

Result<std::string> loopback_dev_origin(std::string_view url) {
  const std::string text = ascii_lower(url);
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return Error{"not a plain http address: " + std::string(url)};
  const std::string_view rest = std::string_view(text).substr(scheme.size());
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return Error{"a development server address has no path: " + std::string(url)};
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (authority.starts_with('[') && authority.back() == ']'))
    return Error{"a development server address needs a port: " + std::string(url)};
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return Error{"not a loopback address: " + std::string(url)};
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return Error{"invalid port in " + std::string(url)};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (port.empty() || port.size() > 5 || port[0] == '0' || value == 0 || value > 65535)
    return Error{"invalid port in " + std::string(url)};
  return "http://" + std::string(host) + ":" + std::string(port);
}

}  // namespace wsh
