#include "platform/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/core/files.hpp"
#include "platform/core/text.hpp"

namespace wsh {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the secondary waits for the primary's ack: the primary's main
// thread may be busy for a long while before it handles the hand-over.
constexpr auto kAckWait = std::chrono::seconds(180);
// How long the primary waits for a connected peer's frame, and how many
// peers it waits for at once (more wait in the listen backlog).
constexpr auto kFrameWait = std::chrono::seconds(5);
constexpr std::size_t kMaxPeers = 32;
// A lock held by a copy whose socket does not answer (yet): tries, and pause.
constexpr int kConnectTries = 10;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

// Owns one descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return Error{"socket path too long: " + p};
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads exactly `size` bytes before the deadline; false on EOF, error or time-out.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ms = remaining_ms(deadline);
    if (ms == 0 && Clock::now() >= deadline) return false;
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;  // re-check the deadline
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) { return write_all(fd, bytes).ok(); }

enum class LockState { Taken, HeldElsewhere };

Result<LockState> try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::Taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockState::HeldElsewhere;
    return Error{"lock: " + os_error_text(errno)};
  }
}

// Connects to the primary's socket; -1 when nobody answers.
int connect_to(const sockaddr_un& addr) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return -1;
  for (;;) {
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s.release();
    if (errno != EINTR) return -1;
  }
}

enum class SendResult { Acknowledged, NoAnswer };

SendResult hand_over(int fd, const Handover& self) {
  if (!send_all(fd, encode_handover(self))) return SendResult::NoAnswer;
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  if (!read_exact(fd, &ack, 1, Clock::now() + kAckWait)) return SendResult::NoAnswer;
  return SendResult::Acknowledged;
}

}  // namespace

// ---- framing

std::string encode_handover(const Handover& handover) {
  const nlohmann::json j = {{"cwd", handover.cwd}, {"args", handover.args}};
  // Invalid UTF-8 in a folder or an argument becomes U+FFFD instead of failing.
  const std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame += body;
  return frame;
}

namespace {

std::optional<std::size_t> frame_body_length(std::string_view header) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  if (n > kMaxHandoverBytes - 4) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Handover> decode_handover(std::string_view frame) {
  if (frame.size() < 4 || frame.size() > kMaxHandoverBytes) return std::nullopt;
  const auto length = frame_body_length(frame.substr(0, 4));
  if (!length || frame.size() != 4 + *length) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(frame.substr(4), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto cwd = j.find("cwd");
  auto args = j.find("args");
  if (cwd == j.end() || !cwd->is_string() || args == j.end() || !args->is_array()) return std::nullopt;
  Handover h;
  h.cwd = cwd->get<std::string>();
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  return h;
}

// ---- SingleInstance

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& identifier, const fs::path& runtime_dir,
                                                        Handover self,
                                                        std::function<void(std::function<void()>)> post_to_main,
                                                        std::function<void(Handover)> on_handover) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos) {
    return Error{"invalid instance identifier"};
  }
  if (!post_to_main || !on_handover) return Error{"single instance: missing callback"};
  const fs::path lock_path = runtime_dir / (identifier + ".lock");
  const fs::path socket_path = runtime_dir / (identifier + ".sock");
  auto addr = socket_address(socket_path);
  if (!addr) return Error{addr.error()};

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return Error{"cannot open " + lock_path.string() + ": " + os_error_text(errno)};

  for (int attempt = 0;; ++attempt) {
    auto state = try_lock(lock.fd);
    if (!state) return Error{state.error()};
    if (state.value() == LockState::Taken) break;
    const int conn = connect_to(addr.value());
    if (conn >= 0) {
      Fd c(conn);
      if (hand_over(c.fd, self) == SendResult::Acknowledged) return Outcome{Outcome::Kind::HandedOver, nullptr};
      return Outcome{Outcome::Kind::Standalone, nullptr};
    }
    // The holder may be between taking the lock and listening.
    if (attempt + 1 >= kConnectTries) return Outcome{Outcome::Kind::Standalone, nullptr};
    std::this_thread::sleep_for(kConnectPause);
  }

  // We hold the lock: any socket file left is stale.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return Error{"cannot remove " + socket_path.string() + ": " + os_error_text(errno)};
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return Error{"socket: " + os_error_text(errno)};
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) != 0) {
    return Error{"cannot bind " + socket_path.string() + ": " + os_error_text(errno)};
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.fd, 16) != 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return Error{"listen: " + os_error_text(e)};
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.fd < 0) {
    const int e = errno;
    ::unlink(socket_path.c_str());
    return Error{"eventfd: " + os_error_text(e)};
  }

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->socket_path_ = socket_path;
  instance->post_to_main_ = std::move(post_to_main);
  instance->on_handover_ = std::make_shared<std::function<void(Handover)>>(std::move(on_handover));
  instance->lock_fd_ = lock.release();
  instance->listen_fd_ = listener.release();
  instance->wake_fd_ = wake.release();
  try {
    instance->listener_ = std::thread([raw = instance.get()] { raw->listen_loop(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start the instance listener: ") + e.what()};
  }
  return Outcome{Outcome::Kind::Primary, std::move(instance)};
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());  // before the lock goes: the next primary makes its own
    ::close(listen_fd_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// A connected copy whose hand-over is still arriving.
struct Peer {
  std::shared_ptr<Fd> conn;
  std::string frame;
  Clock::time_point deadline;
};

// Bytes still missing from a peer's frame; nullopt for a frame that is too big.
std::optional<std::size_t> missing_bytes(const std::string& frame) {
  if (frame.size() < 4) return 4 - frame.size();
  const auto length = frame_body_length(std::string_view(frame).substr(0, 4));
  if (!length) return std::nullopt;
  return 4 + *length - frame.size();
}

}  // namespace

// Serves every connected copy at once: one that sends nothing (or too slowly)
// holds only its own slot until its deadline, never the others.
void SingleInstance::listen_loop() {
  std::vector<Peer> peers;
  for (;;) {
    std::vector<pollfd> fds{{listen_fd_, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0},
                            {wake_fd_, POLLIN, 0}};
    int timeout = -1;
    for (const Peer& p : peers) {
      fds.push_back({p.conn->fd, POLLIN, 0});
      const int left = std::max(remaining_ms(p.deadline), 1);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      write_stderr_line("single instance: poll: " + os_error_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;

    // Peers first (their slots line up with fds from index 2), then expiry.
    std::vector<Peer> waiting;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool keep = true;
      if (fds[i + 2].revents != 0) {
        auto missing = missing_bytes(peer.frame);
        char buffer[4096];
        const ssize_t got =
            missing ? ::recv(peer.conn->fd, buffer, std::min(*missing, sizeof buffer), MSG_DONTWAIT) : -1;
        if (!missing || got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          keep = false;  // too big, closed early or failed: dropped
        } else if (got > 0) {
          peer.frame.append(buffer, static_cast<std::size_t>(got));
          missing = missing_bytes(peer.frame);
          if (!missing) {
            keep = false;
          } else if (*missing == 0) {
            keep = false;
            if (auto handover = decode_handover(peer.frame)) {
              // The ack is written once the callback has run on the main
              // thread; if the task is dropped unrun, the connection closes
              // and the peer sees no ack.
              post_to_main_([conn = peer.conn, h = std::move(*handover), cb = on_handover_]() mutable {
                (*cb)(std::move(h));
                send_all(conn->fd, std::string_view("\x01", 1));
              });
            }
          }
        }
      }
      if (keep && Clock::now() < peer.deadline) waiting.push_back(std::move(peer));
    }
    peers = std::move(waiting);

    if ((fds[0].revents & POLLIN) == 0) continue;
    auto conn = std::make_shared<Fd>(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn->fd < 0) continue;  // EINTR, ECONNABORTED, EMFILE...: try again later
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    peers.push_back({std::move(conn), {}, Clock::now() + kFrameWait});
  }
}

// ---- runtime folder

namespace {

bool usable_private_dir(const fs::path& dir, bool fix_mode) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0077) != 0) {
    if (!fix_mode || ::chmod(dir.c_str(), 0700) != 0) return false;
  }
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

fs::path user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::access(xdg, W_OK | X_OK) == 0) {
      return fs::path(xdg);
    }
  }
  const fs::path dir = "/tmp/wsh-runtime-" + std::to_string(::geteuid());
  ::mkdir(dir.c_str(), 0700);  // may exist already: checked next
  if (usable_private_dir(dir, true)) return dir;
  // Taken by someone else (or not a folder): a fresh private folder instead.
  std::string pattern = dir.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
  return dir;
}

}  // namespace wsh
