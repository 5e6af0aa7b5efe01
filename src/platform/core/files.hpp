// Files and descriptors: whole writes, new files that never follow a link,
// private folders, piecewise and mapped reads. Failures carry the system's
// text ("... (os error N)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/result.hpp"

namespace wsh {

// Writes every byte, going on after partial writes and interruptions. A
// socket is written without raising SIGPIPE. A write that accepts nothing
// fails.
Result<Unit> write_all(int fd, std::string_view bytes);

// An open descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failure of the close.
  Result<Unit> close();

 private:
  int fd_ = -1;
};

enum class CreateMode {
  Replace,  // an existing file is truncated
  New,      // fails when anything stands at the path; never follows a link
};

// A file opened for writing (close-on-exec).
class FileWriter {
 public:
  static Result<FileWriter> create(const std::filesystem::path& path, mode_t mode, CreateMode how);
  Result<Unit> write(std::string_view bytes);
  // Sets the mode (whatever the umask took away) and closes.
  Result<Unit> finish(mode_t mode);
  std::uint64_t written() const { return written_; }

 private:
  explicit FileWriter(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
  std::uint64_t written_ = 0;
};

// Reads the file in pieces of at most 64 KiB.
Result<Unit> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& piece);

// The whole file mapped read-only; the bytes stay valid while it lives.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A new folder "<root>/<prefix>XXXXXX" with mode 0700, the six characters
// drawn from A-Z, a-z and 0-9 until the name is unused.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& root, std::string_view prefix);

}  // namespace wsh
