#include "platform/core/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Kind = wsh::ChildEvent::Kind;

struct Collected {
  std::vector<std::string> out, err, errors;
  std::vector<Kind> order;
  std::optional<int> status;
};

// Reads every event until the channel closes.
Collected collect(wsh::EventChannel& events) {
  Collected c;
  while (auto e = events.recv()) {
    c.order.push_back(e->kind);
    switch (e->kind) {
      case Kind::Stdout: c.out.push_back(e->data); break;
      case Kind::Stderr: c.err.push_back(e->data); break;
      case Kind::Error: c.errors.push_back(e->data); break;
      case Kind::Terminated: c.status = e->status; break;
    }
  }
  return c;
}

wsh::SpawnedChild run_sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = wsh::spawn({"/bin/sh", {"-c", script}, std::move(env), std::nullopt});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return std::move(r.value());
}

TEST(ChildProcess, LinesOfBothStreamsAndExitStatus) {
  auto child = run_sh(
      "printf 'one\\n'; printf 'two\\r\\n'; printf 'e1\\n' >&2; printf '\\303\\050\\n'; "
      "printf 'no end' >&2; exit 3");
  const Collected c = collect(*child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"one\n", "two\r\n", "\xC3\x28\n"}));  // raw bytes, no conversion
  EXPECT_EQ(c.err, (std::vector<std::string>{"e1\n", "no end"}));
  EXPECT_TRUE(c.errors.empty());
  EXPECT_EQ(c.status, 3);
  ASSERT_FALSE(c.order.empty());
  EXPECT_EQ(c.order.back(), Kind::Terminated);
}

TEST(ChildProcess, AddedVariableReplacesInheritedOne) {
  ::setenv("WSH_TEST_VAR", "inherited", 1);
  ::setenv("WSH_TEST_KEPT", "kept", 1);
  auto child = run_sh("echo \"$WSH_TEST_VAR $WSH_TEST_KEPT $WSH_TEST_NEW\"",
                      {{"WSH_TEST_VAR", "replaced"}, {"WSH_TEST_NEW", "new"}});
  const Collected c = collect(*child.events);
  EXPECT_EQ(c.out, std::vector<std::string>{"replaced kept new\n"});
  ::unsetenv("WSH_TEST_VAR");
  ::unsetenv("WSH_TEST_KEPT");
}

TEST(ChildProcess, RemovedVariablesByNameAndPrefixBeforeTheAddedOnes) {
  std::string e1 = "APP_DEV_ORIGINS=http://x", e2 = "APP_SIDECAR=0", e3 = "APPLE=1", e4 = "NODE_OPTIONS=--inspect",
              e5 = "HOME=/h", e6 = "NOEQUALS";
  char* inherited[] = {e1.data(), e2.data(), e3.data(), e4.data(), e5.data(), e6.data(), nullptr};
  wsh::CommandSpec command{"/bin/true", {}, {{"APP_SIDECAR", "1"}, {"PORT", "7"}}, std::nullopt};
  command.env_remove = {"APP_*", "NODE_OPTIONS", "HOME*"};
  EXPECT_EQ(wsh::child_environment(command, inherited),
            (std::vector<std::string>{"APPLE=1", "NOEQUALS", "APP_SIDECAR=1", "PORT=7"}));
  command.env_remove.clear();
  EXPECT_EQ(wsh::child_environment(command, inherited).size(), 7u);
}

TEST(ChildProcess, NullInputEndsAtOnceHeldPipeOnlyWithTheHandle) {
  wsh::CommandSpec command{"/bin/cat", {}, {}, std::nullopt};
  command.input = wsh::ChildInput::Null;
  auto r = wsh::spawn(command);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(collect(*r->events).status, 0);  // with the handle still held
}

TEST(ChildProcess, WorkingFolderAndArguments) {
  auto r = wsh::spawn({"/bin/sh", {"-c", "pwd; printf '%s|' \"$@\"", "sh", "a b", "", "c'd"}, {}, "/"});
  ASSERT_TRUE(r.ok()) << r.error();
  const Collected c = collect(*r->events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"/\n", "a b||c'd|"}));
}

TEST(ChildProcess, KillRunningProcessDeliversTerminated) {
  auto child = run_sh("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.process->kill().ok());
  const Collected c = collect(*child.events);
  EXPECT_EQ(c.status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ChildProcess, KillAfterEndIsSuccessAndChildIsReaped) {
  auto child = run_sh("exit 0");
  const int pid = child.process->pid();
  const Collected c = collect(*child.events);
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(child.process->kill().ok());
  // Reaped by the component: nothing left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, DroppingTheHandleKeepsTheProcessAndStdinOpenUntilThen) {
  // `cat` ends only when its stdin closes, i.e. when the handle is dropped.
  auto r = wsh::spawn({"/bin/cat", {}, {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  auto events = r->events;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(::kill(r->process->pid(), 0), 0);  // still running
  r->process.reset();
  const Collected c = collect(*events);
  EXPECT_EQ(c.status, 0);
}

TEST(ChildProcess, SpawnFailureTexts) {
  auto missing = wsh::spawn({"/nonexistent/program", {}, {}, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  char tmpl[] = "/tmp/wsh-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  {
    std::ofstream(dir / "plain") << "data";
    std::ofstream(dir / "garbage") << "\x01\x02 not a program";
  }
  std::filesystem::permissions(dir / "plain", std::filesystem::perms(0644));
  std::filesystem::permissions(dir / "garbage", std::filesystem::perms(0755));
  auto not_exec = wsh::spawn({dir / "plain", {}, {}, std::nullopt});
  ASSERT_FALSE(not_exec.ok());
  EXPECT_EQ(not_exec.error(), "Permission denied (os error 13)");
  auto bad_format = wsh::spawn({dir / "garbage", {}, {}, std::nullopt});
  ASSERT_FALSE(bad_format.ok());
  EXPECT_EQ(bad_format.error(), "Exec format error (os error 8)");
  std::filesystem::remove_all(dir);

  auto bad_cwd = wsh::spawn({"/bin/true", {}, {}, "/nonexistent-folder"});
  EXPECT_FALSE(bad_cwd.ok());
}

int count_open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ChildProcess, DetachedProgramRunsInASessionOfItsOwn) {
  auto missing = wsh::spawn_detached("/nonexistent/installer", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  char tmpl[] = "/tmp/wsh-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // Arguments, session id and standard input, written whole by a rename.
  const std::string script =
      "out=\"$1\"; shift; { printf '%s|' \"$@\"; echo; echo $$; cut -d' ' -f6 /proc/$$/stat; "
      "readlink /proc/$$/fd/0; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"";
  // A bare name is looked up in PATH.
  ASSERT_TRUE(wsh::spawn_detached("sh", {"-c", script, "sh", (dir / "seen").string(), "/P", "a b"}).ok());
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "seen"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(dir / "seen");
  std::string args, pid, session, input;
  std::getline(in, args);
  std::getline(in, pid);
  std::getline(in, session);
  std::getline(in, input);
  EXPECT_EQ(args, "/P|a b|");
  EXPECT_EQ(session, pid);  // the leader of a new session
  EXPECT_NE(session, std::to_string(::getsid(0)));
  EXPECT_EQ(input, "/dev/null");
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ChildGetsOnlyStandardStreamsAndNoFdsLeak) {
  // A descriptor without O_CLOEXEC must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const int before = count_open_fds();
  {
    auto child = run_sh("ls /proc/self/fd | wc -l");
    const Collected c = collect(*child.events);
    ASSERT_EQ(c.out.size(), 1u);
    // 0, 1, 2 and the folder ls reads.
    EXPECT_EQ(std::atoi(c.out[0].c_str()), 4);
  }
  ::close(leaky);
  // The output thread closes its descriptors right before closing the channel.
  EXPECT_EQ(count_open_fds(), before - 1);
}

TEST(ChildProcess, LargeOutputArrivesWhole) {
  auto child = run_sh("i=0; while [ $i -lt 2000 ]; do echo \"line $i padding padding padding\"; i=$((i+1)); done");
  const Collected c = collect(*child.events);
  ASSERT_EQ(c.out.size(), 2000u);
  EXPECT_EQ(c.out[1999], "line 1999 padding padding padding\n");
}

TEST(ResolveSidecar, NextToTheExecutable) {
  auto p = wsh::resolve_sidecar("node");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->filename(), "node");
  EXPECT_TRUE(std::filesystem::exists(p->parent_path() / "platform_tests"));
}

}  // namespace
