#include "platform/core/single_instance.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Kind = wsh::SingleInstanceOutcome::Kind;

namespace {

// ---- framing

TEST(HandoverFrame, RoundTrip) {
  const wsh::Handover h{"/home/u/some folder", {"/usr/bin/app", "--flag", "a|b", "", "\xC3\xA9"}};
  const std::string frame = wsh::encode_handover(h);
  ASSERT_GE(frame.size(), 4u);
  const std::size_t n = (static_cast<unsigned char>(frame[0]) << 24) | (static_cast<unsigned char>(frame[1]) << 16) |
                        (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
  EXPECT_EQ(n, frame.size() - 4);
  auto back = wsh::decode_handover(frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cwd, h.cwd);
  EXPECT_EQ(back->args, h.args);
}

TEST(HandoverFrame, InvalidUtf8IsReplacedNotFatal) {
  auto back = wsh::decode_handover(wsh::encode_handover({"\xC3\x28", {"\xFF"}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->cwd, "\xEF\xBF\xBD(");
  EXPECT_EQ(back->args, std::vector<std::string>{"\xEF\xBF\xBD"});
}

std::string frame_of(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + body;
}

TEST(HandoverFrame, RejectsBadFrames) {
  const std::string good = wsh::encode_handover({"/", {"a"}});
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"empty", ""},
      {"header only, truncated", good.substr(0, 3)},
      {"truncated body", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"not JSON", frame_of("{cwd:")},
      {"not an object", frame_of("[1,2]")},
      {"cwd missing", frame_of(R"({"args":[]})")},
      {"args not strings", frame_of(R"({"cwd":"/","args":[1]})")},
      {"cwd not a string", frame_of(R"({"cwd":5,"args":[]})")},
      {"oversize", wsh::encode_handover({"/", {std::string(wsh::kMaxHandoverBytes, 'a')}})},
  };
  for (const auto& c : cases) EXPECT_FALSE(wsh::decode_handover(c.frame).has_value()) << c.what;
  // The largest frame allowed still decodes.
  std::string body = R"({"cwd":"/","args":[""]})";
  const std::string filler(wsh::kMaxHandoverBytes - 4 - body.size(), 'x');
  body = R"({"cwd":"/","args":[")" + filler + R"("]})";
  ASSERT_EQ(body.size() + 4, wsh::kMaxHandoverBytes);
  EXPECT_TRUE(wsh::decode_handover(frame_of(body)).has_value());
}

// ---- the guard

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wsh-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs posted tasks right away, on the listener's thread.
  static void run_now(std::function<void()> f) { f(); }

  int connect_raw() {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir_ / "app.sock").string();
    std::strcpy(addr.sun_path, p.c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  }

  // True when the peer closed the connection without sending the ack.
  static bool closed_without_ack(int s) {
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(s, &c, 1, 0) == 0;
  }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondCopyHandsOverAndFirstReceivesIt) {
  std::mutex m;
  std::vector<wsh::Handover> received;
  auto primary = wsh::SingleInstance::acquire("app", dir_, {"/first", {"first"}}, run_now, [&](wsh::Handover h) {
    std::lock_guard<std::mutex> lock(m);
    received.push_back(std::move(h));
  });
  ASSERT_TRUE(primary.ok()) << primary.error();
  ASSERT_EQ(primary->kind, Kind::Primary);
  ASSERT_NE(primary->primary, nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "app.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "app.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto second = wsh::SingleInstance::acquire("app", dir_, {"/work dir", {"/usr/bin/app", "file.txt", "--x"}}, run_now,
                                             [](wsh::Handover) { ADD_FAILURE() << "secondary got a hand-over"; });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->kind, Kind::HandedOver);
  EXPECT_EQ(second->primary, nullptr);
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(received.size(), 1u);  // the ack comes only after the callback ran
    EXPECT_EQ(received[0].cwd, "/work dir");
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"/usr/bin/app", "file.txt", "--x"}));
  }

  // Another identifier is independent.
  auto other = wsh::SingleInstance::acquire("other", dir_, {}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->kind, Kind::Primary);

  // Once the primary is gone, the next copy becomes primary.
  primary->primary.reset();
  EXPECT_FALSE(fs::exists(dir_ / "app.sock"));
  auto third = wsh::SingleInstance::acquire("app", dir_, {}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->kind, Kind::Primary);
}

TEST_F(SingleInstanceTest, AckWaitsForTheMainThread) {
  // post_to_main queues; a "main thread" runs the queue later.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> queue;
  std::atomic<bool> handled{false};
  auto post = [&](std::function<void()> f) {
    std::lock_guard<std::mutex> lock(m);
    queue.push_back(std::move(f));
    cv.notify_all();
  };
  auto primary = wsh::SingleInstance::acquire("app", dir_, {}, post, [&](wsh::Handover) { handled = true; });
  ASSERT_TRUE(primary.ok());
  ASSERT_EQ(primary->kind, Kind::Primary);

  std::atomic<bool> returned{false};
  std::thread secondary([&] {
    auto r = wsh::SingleInstance::acquire("app", dir_, {"/", {"x"}}, post, [](wsh::Handover) {});
    EXPECT_TRUE(r.ok() && r->kind == Kind::HandedOver);
    returned = true;
  });
  std::function<void()> task;
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !queue.empty(); }));
    task = std::move(queue.front());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // main thread busy
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(handled.load());
  task();
  secondary.join();
  EXPECT_TRUE(handled.load());
  EXPECT_TRUE(returned.load());
}

TEST_F(SingleInstanceTest, LockHeldButSocketStaleGivesStandalone) {
  // Another "copy" holds the lock (a separate open file description).
  const int lock = ::open((dir_ / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  // A socket file nobody listens on.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ / "app.sock").c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  auto r = wsh::SingleInstance::acquire("app", dir_, {}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, Kind::Standalone);

  // No socket file at all: the same.
  fs::remove(dir_ / "app.sock");
  r = wsh::SingleInstance::acquire("app", dir_, {}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, Kind::Standalone);
  ::close(lock);
}

TEST_F(SingleInstanceTest, OversizeAndMalformedFramesAreDropped) {
  std::atomic<int> calls{0};
  auto primary = wsh::SingleInstance::acquire("app", dir_, {}, run_now, [&](wsh::Handover) { ++calls; });
  ASSERT_TRUE(primary.ok());
  ASSERT_EQ(primary->kind, Kind::Primary);

  // A length over the limit: dropped without reading the body.
  int s = connect_raw();
  const std::string big = frame_of(std::string(wsh::kMaxHandoverBytes, 'x')).substr(0, 4);
  ASSERT_EQ(::send(s, big.data(), big.size(), MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closed_without_ack(s));
  ::close(s);

  s = connect_raw();
  const std::string bad = frame_of("not json");
  ASSERT_EQ(::send(s, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  EXPECT_TRUE(closed_without_ack(s));
  ::close(s);
  EXPECT_EQ(calls.load(), 0);

  // The listener still serves a good hand-over afterwards.
  auto second = wsh::SingleInstance::acquire("app", dir_, {"/", {}}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, Kind::HandedOver);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SingleInstanceTest, SilentAndSlowPeersDoNotHoldUpOthers) {
  std::mutex m;
  std::vector<std::string> cwds;
  auto primary = wsh::SingleInstance::acquire("app", dir_, {}, run_now, [&](wsh::Handover h) {
    std::lock_guard<std::mutex> lock(m);
    cwds.push_back(h.cwd);
  });
  ASSERT_TRUE(primary.ok());
  ASSERT_EQ(primary->kind, Kind::Primary);

  const int silent = connect_raw();  // connects and sends nothing
  const int slow = connect_raw();    // sends half of its frame for now
  const std::string frame = wsh::encode_handover({"/slow", {}});
  const std::size_t half = frame.size() / 2;
  ASSERT_EQ(::send(slow, frame.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));

  auto second = wsh::SingleInstance::acquire("app", dir_, {"/second", {}}, run_now, [](wsh::Handover) {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->kind, Kind::HandedOver);
  // Served while the silent peer is still waiting (not yet dropped).
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(::send(slow, frame.data() + half, frame.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - half));
  ASSERT_EQ(::recv(slow, &c, 1, 0), 1);  // the ack
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(cwds, (std::vector<std::string>{"/second", "/slow"}));
  }
  timeval tv{15, 0};  // dropped at its deadline, without an ack
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  ::close(silent);
  ::close(slow);
}

TEST_F(SingleInstanceTest, BadIdentifierAndMissingFolderAreErrors) {
  EXPECT_FALSE(wsh::SingleInstance::acquire("../x", dir_, {}, run_now, [](wsh::Handover) {}).ok());
  EXPECT_FALSE(wsh::SingleInstance::acquire("", dir_, {}, run_now, [](wsh::Handover) {}).ok());
  auto r = wsh::SingleInstance::acquire("app", dir_ / "missing", {}, run_now, [](wsh::Handover) {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST(UserRuntimeDir, XdgWhenUsableElsePrivateTmpFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  char tmpl[] = "/tmp/wsh-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  EXPECT_EQ(wsh::user_runtime_dir(), fs::path(tmpl));

  for (const char* bad : {"relative/dir", "/nonexistent-wsh-dir"}) {
    ::setenv("XDG_RUNTIME_DIR", bad, 1);
    const fs::path p = wsh::user_runtime_dir();
    EXPECT_EQ(p.string().rfind("/tmp/wsh-runtime-", 0), 0u) << p;
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(tmpl);
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
