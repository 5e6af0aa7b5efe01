/*
 * Starts external programs through posix_spawn with stdout and stderr on pipes and stdin on a held
 * pipe or /dev/null. The read ends and a duplicate pidfd go to one detached thread. That thread,
 * watch_child, polls the pipes and the pidfd together, cuts output into lines and pushes them into
 * an EventChannel. It ends with a Terminated event and closes the channel. The caller gets the
 * channel and a ChildProcess handle that owns the other pidfd and the stdin write end. Ownership
 * of each descriptor moves between Pipe guards, the handle and the thread by setting the giving
 * side to -1.
 */
#include "platform/core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/core/lines.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/text.hpp"

extern char** environ;

namespace wsh {

namespace {

constexpr std::size_t kReadSize = 8 * 1024;

// Marks the descriptor as -1 after closing, so a later call or a destructor does nothing.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried on EINTR: the descriptor is gone either way
    fd = -1;
  }
}

// Moves a descriptor to 3 or above (keeping O_CLOEXEC), so that placing the
// child's standard streams can never overwrite another pipe end.
bool lift_fd(int& fd) {
  if (fd >= 3) return true;
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 3 and sets close-on-exec on the copy;
  // the low original is closed only once the copy exists. Example: with stdin closed, pipe2 may
  // hand out 0, which ends up at 3 or higher.
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

// Owns both ends of one pipe. An end set to -1 has been handed elsewhere and is skipped by the
// destructor, which covers every early return in spawn.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Result<Unit> make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + os_error_text(errno)};
  pipe.read = fds[0];
  pipe.write = fds[1];
  // On failure here the ends already stored stay in pipe and are closed by the caller's Pipe
  // destructor.
  if (!lift_fd(pipe.read) || !lift_fd(pipe.write)) return Error{"pipe: " + os_error_text(errno)};
  return Unit{};
}

// Builds the NULL-terminated array exec expects; the pointers point into texts, so texts must
// outlive the result and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Destroys the file actions and attributes on every return path; copying is deleted so each
// destroy runs once per init.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Starts argv[0] with default signal handling and an empty mask, whatever
// this process uses, and the extra attribute flags. A bare name is looked up
// in PATH; anything with a slash is used as is. Returns the error number.
int start_program(SpawnAttributes& sa, short extra_flags, std::vector<char*>& argv, char** envp, pid_t& pid) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // extra_flags is ORed in, which is how spawn_detached adds POSIX_SPAWN_SETSID on top of the
  // signal settings.
  posix_spawnattr_setflags(&sa.attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  // Example: "ls" is searched in PATH, while "./ls" and "/bin/ls" are used as given.
  const bool search = std::string_view(argv[0]).find('/') == std::string_view::npos;
  return search ? ::posix_spawnp(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp)
                : ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envp);
}

// One stream of the child: its read end and the line cutter behind it.
struct OutputStream {
  int fd;
  ChildEvent::Kind kind;
  LineCutter cutter;
};

// Gives a shell-style status: a normal exit gives its exit code, and a kill or core dump gives 128
// plus the signal. For example, SIGKILL (9) gives 137. Other codes pass si_status through.
int exit_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
      return 128 + info.si_status;
    default:
      return info.si_status;
  }
}

// Reads both output pipes and waits for the end of the process (pidfd), all
// on one thread; then sends Terminated and closes the channel.
void watch_child(std::shared_ptr<EventChannel> events, int out_fd, int err_fd, int pidfd) {
  // Slot 0 is stdout and slot 1 is stderr; each LineCutter keeps a partial line between reads.
  std::array<OutputStream, 2> streams{OutputStream{out_fd, ChildEvent::Kind::Stdout, {}},
                                      OutputStream{err_fd, ChildEvent::Kind::Stderr, {}}};
  std::optional<int> status;
  std::array<char, kReadSize> buffer;

  // Flushes the cutter's unterminated rest as one more event, then closes the read end.
  auto end_stream = [&](OutputStream& s) {
    if (auto last = s.cutter.finish()) events->push({s.kind, std::move(*last), 0});
    close_fd(s.fd);
  };

  // Runs until both streams and the pidfd are closed, so Terminated follows all output, whichever
  // of the three ends first.
  while (streams[0].fd >= 0 || streams[1].fd >= 0 || pidfd >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // Maps each filled pollfd slot back to its source, since closed sources are left out and slots
    // shift. Example: with stdout closed, fds[0] is stderr (1) and fds[1] the pidfd (2).
    std::array<int, 3> which{};  // 0,1: stream index; 2: pidfd
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd >= 0) {
        fds[count] = {streams[i].fd, POLLIN, 0};
        which[count++] = i;
      }
    }
    if (pidfd >= 0) {
      fds[count] = {pidfd, POLLIN, 0};
      which[count++] = 2;
    }
    // No timeout: the thread wakes only on pipe data or hang-up, or when the pidfd turns readable
    // at process exit.
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      events->push({ChildEvent::Kind::Error, "poll: " + os_error_text(errno), 0});
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      if (which[k] == 2) {
        siginfo_t info{};
        // WNOHANG keeps a spurious wakeup from blocking: si_pid stays 0 while the process has not
        // exited, and the pidfd is polled again. A successful waitid also reaps the child.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | WNOHANG) != 0) {
          if (errno == EINTR) continue;
          events->push({ChildEvent::Kind::Error, "wait: " + os_error_text(errno), 0});
          // Dropping the pidfd lets the loop still end once the pipes close, but status stays
          // empty, so no Terminated follows.
          close_fd(pidfd);
        } else if (info.si_pid != 0) {
          status = exit_status(info);
          close_fd(pidfd);
        }
        continue;
      }
      OutputStream& s = streams[static_cast<std::size_t>(which[k])];
      // POLLHUP lands here as well; a hang-up with nothing left reads 0 and ends the stream.
      const ssize_t got = ::read(s.fd, buffer.data(), buffer.size());
      if (got > 0) {
        for (auto& line : s.cutter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
          events->push({s.kind, std::move(line), 0});
        }
      } else if (got == 0) {
        end_stream(s);
      } else if (errno != EINTR && errno != EAGAIN) {
        events->push({ChildEvent::Kind::Error, "read: " + os_error_text(errno), 0});
        end_stream(s);
      }
    }
  }
  // Only reached early when poll itself failed: release what is left. The
  // pidfd closes without reaping only then; that cannot happen in practice.
  for (auto& s : streams) end_stream(s);
  close_fd(pidfd);
  // status is set only after a successful reap, so after a wait or poll error the channel closes
  // without Terminated.
  if (status) events->push({ChildEvent::Kind::Terminated, {}, *status});
  events->close();
}

// A pattern ending in '*' matches by prefix, and any other pattern must equal the name. Example:
// "LC_*" removes LC_ALL and LC_TIME, and "*" alone removes every name.
bool removed(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*' ? name.starts_with(std::string_view(p).substr(0, p.size() - 1)) : name == p)
      return true;
  }
  return false;
}

}  // namespace

// Each name keeps its first position, and later values replace earlier ones, both for duplicates
// in inherited and for spec.env. Example: inherited PATH=/a and HOME=/h with env {PATH, /b} give
// PATH=/b then HOME=/h.
std::vector<std::string> child_environment(const CommandSpec& spec, char** inherited) {
  std::vector<std::string> entries;
  std::map<std::string, std::size_t, std::less<>> index;  // name -> position
  auto put = [&](std::string_view name, std::string entry) {
    auto it = index.find(name);
    if (it != index.end()) {
      entries[it->second] = std::move(entry);
    } else {
      index.emplace(std::string(name), entries.size());
      entries.push_back(std::move(entry));
    }
  };
  for (char** e = inherited; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // An entry without '=' uses its whole text as the name.
    const std::string_view name = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
    if (!removed(name, spec.env_remove)) put(name, std::string(entry));
  }
  for (const auto& [name, value] : spec.env) put(name, name + "=" + value);
  return entries;
}

Result<std::filesystem::path> resolve_sidecar(std::string_view name) {
  auto dir = resource_dir();
  if (!dir) return Error{dir.error()};
  return dir.value() / std::filesystem::path(std::string(name));
}

// ---- EventChannel

std::optional<ChildEvent> EventChannel::recv() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Queued events are still handed out after close; nullopt comes only once the queue is empty and
  // the channel closed.
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ChildEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void EventChannel::push(ChildEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void EventChannel::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // notify_all so every blocked recv wakes and sees closed_.
  cv_.notify_all();
}

// ---- ChildProcess

ChildProcess::ChildProcess(int pid, int pidfd, int stdin_fd)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}

// Closing stdin_fd_ is what gives a HeldPipe child end of input. The process keeps running, and
// the watcher thread still reaps it through its own pidfd.
ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(pidfd_);
}

Result<Unit> ChildProcess::kill() {
  // Signalling through the pidfd reaches this exact process even if its pid number has since been
  // reused.
  if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return Unit{};  // already ended
    return Error{os_error_text(errno)};
  }
  return Unit{};
}

// ---- spawn

Result<SpawnedChild> spawn(const CommandSpec& spec) {
  if (spec.program.empty()) return Error{"empty program path"};
  Pipe in, out, err;
  const bool held_input = spec.input == ChildInput::HeldPipe;
  // in is made only for HeldPipe; with Null its ends stay -1 and the child opens /dev/null
  // instead.
  for (Pipe* p : {&in, &out, &err}) {
    if (p == &in && !held_input) continue;
    if (auto made = make_pipe(*p); !made) return Error{made.error()};
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program.string());
  for (const auto& a : spec.args) argv_texts.push_back(a);
  for (const auto& a : argv_texts) {
    // A NUL would cut the C string handed to exec.
    if (a.find('\0') != std::string::npos) return Error{"argument holds a NUL byte"};
  }
  std::vector<std::string> env_texts = child_environment(spec, environ);
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Error{"invalid environment variable name or value: " + name};
    }
  }
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  SpawnAttributes sa;
  // dup2 clears O_CLOEXEC on the targets; every other descriptor is closed.
  if (held_input) {
    posix_spawn_file_actions_adddup2(&sa.actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // All pipe ends were lifted to 3 or above, so these dup2 actions onto 0-2 cannot overwrite each
  // other's sources.
  posix_spawn_file_actions_adddup2(&sa.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&sa.actions, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // The chdir runs in the child before exec, so a missing folder makes the spawn fail with its
  // error number.
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.cwd->c_str());
  pid_t pid = -1;
  if (const int rc = start_program(sa, 0, argv, envp.data(), pid); rc != 0) return Error{os_error_text(rc)};

  // The parent drops the child's ends so reads on out.read and err.read see end of file once the
  // child side closes its copies.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    const int e = errno;
    // Not reaped yet, so the pid still names our child.
    ::kill(pid, SIGKILL);
    // Reaping after SIGKILL keeps no zombie behind; EINTR retries the wait.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error{"pidfd_open: " + os_error_text(e)};
  }
  // A second pidfd for the watcher, so the ChildProcess destructor can close its own while the
  // thread still waits on the process.
  int watch_pidfd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (watch_pidfd < 0) {
    const int e = errno;
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return Error{"dup: " + os_error_text(e)};
  }

  auto events = std::make_shared<EventChannel>();
  auto process = std::make_shared<ChildProcess>(pid, pidfd, in.write);
  in.write = -1;  // owned by the process handle now
  try {
    std::thread(watch_child, events, out.read, err.read, watch_pidfd).detach();
  } catch (const std::system_error& e) {
    process->kill();
    siginfo_t info{};
    // Without the thread nothing would reap the killed child, so it is reaped here through
    // watch_pidfd.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch_pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ::close(watch_pidfd);
    return Error{std::string("cannot start the output thread: ") + e.what()};
  }
  // The read ends leave the Pipe guards only after the thread started; on the catch path the
  // guards still close them.
  out.read = -1;  // owned by the thread now
  err.read = -1;
  return SpawnedChild{std::move(events), std::move(process)};
}

// Uses this process's environment and working folder and keeps no pid, so the caller gets no
// handle to the program.
Result<Unit> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return Error{"empty program path"};
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  for (const auto& a : argv_texts) {
    if (a.find('\0') != std::string::npos) return Error{"argument holds a NUL byte"};
  }
  std::vector<char*> argv = pointers(argv_texts);
  SpawnAttributes sa;
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // A session of its own: the program outlives this process.
  if (const int rc = start_program(sa, POSIX_SPAWN_SETSID, argv, environ, pid); rc != 0)
    return Error{os_error_text(rc)};
  return Unit{};
}

}  // namespace wsh
