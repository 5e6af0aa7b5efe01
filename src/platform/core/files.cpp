/*
 * Thin wrappers over POSIX file calls that return Result and turn errno into the system's text
 * through os_error. FileDescriptor owns one descriptor and is held inside FileWriter, which opens
 * a file, writes it fully through write_all, fixes its mode and closes it. read_file_pieces
 * streams a file through a callback, and MappedFile maps a whole file read-only. Every open uses
 * O_CLOEXEC, so these descriptors are not inherited by spawned programs.
 */
#include "platform/core/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/core/text.hpp"

namespace wsh {

namespace {

Error os_error(int errnum) { return Error{os_error_text(errnum)}; }

}  // namespace

Result<Unit> write_all(int fd, std::string_view bytes) {
  // Tries send first so that a socket whose peer left gives EPIPE instead of SIGPIPE; the first
  // ENOTSOCK switches to write for the rest.
  bool socket = true;  // until the descriptor says otherwise
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                             : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write accepting zero bytes would loop forever, so it is reported as EIO.
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { (void)close(); }

Result<Unit> FileDescriptor::close() {
  if (fd_ < 0) return Unit{};
  // Never retried on EINTR: the descriptor is gone either way.
  const int rc = ::close(release());
  if (rc != 0 && errno != EINTR) return os_error(errno);
  return Unit{};
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, mode_t mode, CreateMode how) {
  // New adds O_EXCL and O_NOFOLLOW, so any existing file or symbolic link at the path makes open
  // fail; Replace truncates what is there.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == CreateMode::New ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return os_error(errno);
  return FileWriter(FileDescriptor(fd));
}

Result<Unit> FileWriter::write(std::string_view bytes) {
  auto done = write_all(fd_.get(), bytes);
  // written_ grows only after the whole piece went out, so a failed write counts none of its
  // bytes.
  if (done) written_ += bytes.size();
  return done;
}

Result<Unit> FileWriter::finish(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return os_error(errno);
  return fd_.close();
}

Result<Unit> read_file_pieces(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& piece) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  static constexpr std::size_t PIECE = 64 * 1024;
  std::string buffer(PIECE, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Unit{};
    // The view is valid only during the callback; the buffer is reused by the next read.
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  // An empty file is not mapped, as mmap rejects length 0; bytes() then gives an empty view.
  if (size == 0) return MappedFile(nullptr, 0);
  // The descriptor closes on return while the mapping stays valid until munmap in the destructor.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return os_error(errno);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& root, std::string_view prefix) {
  std::string name = (root / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp rewrites the six X characters in place, so name holds the created path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return os_error(errno);
  return std::filesystem::path(name);
}

}  // namespace wsh
