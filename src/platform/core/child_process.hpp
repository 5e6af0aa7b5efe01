// Child processes with piped standard streams, output delivered as line events.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace wsh {

// What a child reads on its standard input.
enum class ChildInput {
  // A pipe that the process handle holds open and never writes: the child
  // sees the end of its input once the handle is released or this process
  // has ended, however it ended (a crash, SIGKILL).
  HeldPipe,
  Null,  // /dev/null
};

struct CommandSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added over the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  ChildInput input = ChildInput::HeldPipe;
  // Inherited variables not passed on (before `env` is added): a name, or a
  // prefix followed by "*".
  std::vector<std::string> env_remove = {};
};

// The environment a child gets: the inherited one (`inherited`, entries
// "NAME=value") without the command's removed names, then the command's variables.
std::vector<std::string> child_environment(const CommandSpec& spec, char** inherited);

// The file `name` in the folder of the running executable. Fails only when
// that folder cannot be found; a missing file shows when it is spawned.
Result<std::filesystem::path> resolve_sidecar(std::string_view name);

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string data;  // line bytes (terminator included) or error text
  int status = 0;    // Terminated: exit code, or 128 + signal number
};

// Events of one child, in order per stream. Thread-safe.
class EventChannel {
 public:
  // Blocks for the next event; nullopt once the channel is closed and drained
  // (process ended, both pipes at end of stream, every event delivered).
  std::optional<ChildEvent> recv();

  // Producer side (used by spawn's reader and waiter threads).
  void push(ChildEvent event);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

class ChildProcess {
 public:
  // Made by spawn; takes ownership of both descriptors.
  ChildProcess(int pid, int pidfd, int stdin_fd);
  ~ChildProcess();  // closes stdin and the pidfd; does not end the process
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // SIGKILL through the pidfd. A process that already ended counts as
  // success. Does not wait for the end (the Terminated event reports it).
  Result<Unit> kill();
  int pid() const { return pid_; }

 private:
  int pid_;
  int pidfd_;
  int stdin_fd_;  // kept open (unwritten) as long as the handle lives
};

struct SpawnedChild {
  std::shared_ptr<EventChannel> events;
  std::shared_ptr<ChildProcess> process;
};

// Starts the program (no shell; argument array) with stdout and stderr piped
// and stdin as the command asks. Output is read on threads in 8 KiB reads, cut into lines and sent as
// Stdout/Stderr events; a Terminated event comes last. A program that cannot
// be executed is a spawn failure with its OS error text.
Result<SpawnedChild> spawn(const CommandSpec& spec);

// Starts the program (no shell; argument array; a bare name is looked up in
// PATH) in a session of its own, with standard input on /dev/null and the
// other streams inherited; nobody waits for it. Returns once the program has
// been executed; the error is the system's text.
Result<Unit> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace wsh
