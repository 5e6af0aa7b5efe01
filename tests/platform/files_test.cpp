#include "platform/core/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/wsh-files-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, NewFilesNeverReplaceOrFollowWhatIsThere) {
  TempDir dir;
  const fs::path file = dir.path / "package";
  auto writer = wsh::FileWriter::create(file, 0600, wsh::CreateMode::New);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write("abc").ok());
  ASSERT_TRUE(writer->write(std::string(100000, 'x')).ok());
  EXPECT_EQ(writer->written(), 100003u);
  ASSERT_TRUE(writer->finish(0700).ok());
  EXPECT_EQ(read_all(file), "abc" + std::string(100000, 'x'));
  EXPECT_EQ(mode_of(file), 0700u);

  auto again = wsh::FileWriter::create(file, 0600, wsh::CreateMode::New);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  fs::create_symlink(dir.path / "target", dir.path / "link");
  EXPECT_FALSE(wsh::FileWriter::create(dir.path / "link", 0600, wsh::CreateMode::New).ok());
  EXPECT_FALSE(fs::exists(dir.path / "target"));

  // Replace truncates.
  auto replaced = wsh::FileWriter::create(file, 0644, wsh::CreateMode::Replace);
  ASSERT_TRUE(replaced.ok());
  ASSERT_TRUE(replaced->write("new").ok());
  ASSERT_TRUE(replaced->finish(0644).ok());
  EXPECT_EQ(read_all(file), "new");
}

TEST(Files, WholeWritesToSocketsAndPipes) {
  const std::string payload(4 << 20, 'p');  // more than either buffer holds
  for (const bool socket : {true, false}) {
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(wsh::write_all(fds[1], payload).ok());
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), payload.size()) << socket;
  }
  // A peer that has gone: an error, not SIGPIPE.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[0]);
  auto broken = wsh::write_all(fds[1], "x");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");
  ::close(fds[1]);
}

TEST(Files, PiecesMappingsAndPrivateFolders) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i % 251));
  std::ofstream(dir.path / "big", std::ios::binary) << content;
  std::ofstream(dir.path / "empty", std::ios::binary).flush();

  std::string joined;
  std::size_t largest = 0;
  ASSERT_TRUE(wsh::read_file_pieces(dir.path / "big", [&](std::string_view piece) {
                joined.append(piece);
                largest = std::max(largest, piece.size());
              }).ok());
  EXPECT_EQ(joined, content);
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_EQ(wsh::read_file_pieces(dir.path / "missing", [](std::string_view) {}).error(),
            "No such file or directory (os error 2)");

  auto mapped = wsh::MappedFile::open(dir.path / "big");
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->bytes(), content);
  auto empty = wsh::MappedFile::open(dir.path / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->bytes().empty());

  auto a = wsh::create_private_dir(dir.path, "Product-1.0-updater-");
  auto b = wsh::create_private_dir(dir.path, "Product-1.0-updater-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  const std::string name = a->filename().string();
  EXPECT_EQ(name.size(), std::string("Product-1.0-updater-").size() + 6);
  EXPECT_EQ(mode_of(a.value()), 0700u);
  EXPECT_FALSE(wsh::create_private_dir(dir.path / "missing", "x-").ok());
}

}  // namespace
