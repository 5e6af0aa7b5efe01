// Installation of a downloaded update package: the installer made ready in
// the package's private folder, then started.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "lib/update.hpp"
#include "platform/core/files.hpp"
#include "platform/core/text.hpp"

namespace velmorant_desktop_lib {
namespace {

UpdateError io_error(std::string text) { return UpdateError{UpdateErrorKind::io, std::move(text)}; }

UpdateError archive_error(std::string text) { return UpdateError{UpdateErrorKind::archive, std::move(text)}; }

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

// An entry name that would land outside the folder, or a link.
std::optional<std::string> unsafe_entry(zip_t* archive, zip_uint64_t index, const std::string& name) {
  // An empty name is refused too, as is a leading slash or backslash.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return "absolute path in entry " + name;
  // Splits on both separators and refuses any component that is exactly "..", so "a/../b" and
  // "..\x" fail while "..a" passes.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return "parent folder in entry " + name;
    start = end + 1;
  }
  // A drive-letter form such as "C:x" counts as absolute.
  if (name.size() >= 2 && name[1] == ':') return "absolute path in entry " + name;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Only entries with Unix attributes are checked for links; st_mode is in the upper 16 bits of
  // the external attributes.
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (S_ISLNK(mode)) return "link in entry " + name;
  }
  return std::nullopt;
}

// Takes the installer out of a ZIP package: the first entry in name order,
// directly in the archive's top level, ending in ".run" or ".deb". It is
// written piece by piece, within the package size limit.
std::variant<std::filesystem::path, UpdateError> extract_installer(const std::filesystem::path& package,
                                                                   const std::filesystem::path& dir,
                                                                   std::uint64_t max_bytes) {
  int code = 0;
  // ZIP_CHECKCONS asks libzip for consistency checks when opening; the Closer below discards the
  // handle on every return.
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = std::string("invalid Zip archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return archive_error(text);
  }
  struct Closer {
    zip_t* a;
    ~Closer() { zip_discard(a); }
  } closer{archive};

  // Every entry is checked, not just the candidates, so one unsafe entry rejects the whole
  // archive.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::pair<std::string, zip_uint64_t>> candidates;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return archive_error("invalid Zip archive: unreadable entry name");
    const std::string name = raw;
    if (auto problem = unsafe_entry(archive, static_cast<zip_uint64_t>(i), name))
      return archive_error("invalid Zip archive: " + *problem);
    // Only names without '/' qualify, that is, top-level files.
    if (name.find('/') == std::string::npos && (ends_with(name, ".run") || ends_with(name, ".deb")))
      candidates.emplace_back(name, static_cast<zip_uint64_t>(i));
  }
  if (candidates.empty()) return UpdateError{UpdateErrorKind::archive_target_missing, ""};
  // Pairs sort by name first, so "app.deb" is chosen over "app.run".
  std::sort(candidates.begin(), candidates.end());
  const auto& [name, index] = candidates.front();

  const std::filesystem::path path = dir / name;
  auto out = wsh::FileWriter::create(path, 0600, wsh::CreateMode::New);
  if (!out) return io_error(out.error());
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return archive_error(std::string("invalid Zip archive: ") + zip_strerror(archive));
  struct FileCloser {
    zip_file_t* f;
    ~FileCloser() { zip_fclose(f); }
  } file_closer{file};
  std::string buf(65536, '\0');
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) return archive_error(std::string("invalid Zip archive: ") + zip_file_strerror(file));
    if (n == 0) break;
    // The extracted size shares the limit used for the download.
    if (out->written() + static_cast<std::uint64_t>(n) > max_bytes)
      return UpdateError{UpdateErrorKind::package_too_large, std::to_string(max_bytes)};
    if (auto written = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !written)
      return io_error(written.error());
  }
  // 0700 makes the finished file executable by its owner; an extracted .deb gets the same mode.
  if (auto done = out->finish(0700); !done) return io_error(done.error());
  return path;
}

// The first bytes of a file, enough to tell its kind.
std::string first_bytes(const std::filesystem::path& path) {
  // Reads up to 64 bytes; a shorter file gives fewer, and an unreadable one gives an empty string,
  // which package_kind treats as Unknown.
  std::ifstream in(path, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

bool is_deb(std::string_view bytes) { return bytes.starts_with("!<arch>\ndebian-binary"); }

}  // namespace

PackageKind package_kind(std::string_view b) {
  // Checks the standard ZIP signatures: "PK" followed by one of three two-byte record markers.
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
    return PackageKind::Zip;
  if (b.starts_with(std::string_view("PK00PK\x03\x04", 8))) return PackageKind::Zip;
  // An ELF executable or a script starting with "#!" counts as a self-contained installer.
  if (b.starts_with("\x7f"
                    "ELF") ||
      b.starts_with("#!"))
    return PackageKind::Installer;
  if (is_deb(b)) return PackageKind::Debian;
  return PackageKind::Unknown;
}

std::optional<UpdateError> install_update_package(const UpdateChecker& checker, const AvailableUpdate& update,
                                                  DownloadedPackage package, InstallHost& host) {
  // The kind comes from the file's content, not from its url or name.
  const PackageKind kind = package_kind(first_bytes(package.file));
  if (kind == PackageKind::Unknown) return UpdateError{UpdateErrorKind::package_format, ""};
  const std::filesystem::path& dir = package.folder.path();

  std::filesystem::path installer;
  bool deb = kind == PackageKind::Debian;
  std::error_code ec;
  if (kind == PackageKind::Zip) {
    auto taken = extract_installer(package.file, dir, checker.settings.max_package_bytes);
    if (auto* e = std::get_if<UpdateError>(&taken)) return *e;
    installer = std::get<std::filesystem::path>(taken);
    // For an archive, the extracted file's extension decides between dpkg and running it directly.
    deb = installer.extension() == ".deb";
    // The archive is no longer needed once extracted; a failure to remove it is ignored.
    std::filesystem::remove(package.file, ec);
  } else {
    using std::filesystem::perms;
    installer = dir / (checker.settings.product_name + "-" + update.version + "-installer" + (deb ? ".deb" : ".run"));
    // The rename stays inside the private folder. Permissions are set only if the rename worked,
    // and an error from either step is returned.
    std::filesystem::rename(package.file, installer, ec);
    const perms mode = deb ? perms::owner_read | perms::owner_write : perms::owner_all;
    if (!ec) std::filesystem::permissions(installer, mode, std::filesystem::perm_options::replace, ec);
    if (ec) return io_error(wsh::os_error_text(ec.value()));
  }

  // A package of the opposite kind to how this copy was installed is refused before any work is
  // saved.
  if (deb && checker.installed_from == InstallKind::Installer)
    return UpdateError{UpdateErrorKind::wrong_package_kind,
                       "a Debian package, but this copy was installed with the self-contained installer"};
  if (!deb && checker.installed_from == InstallKind::Debian)
    return UpdateError{UpdateErrorKind::wrong_package_kind,
                       "a self-contained installer, but this copy was installed from a Debian package"};

  std::string program;
  std::vector<std::string> args;
  if (deb) {
    // Without an elevation command, dpkg cannot run, which is reported as ENOENT. With a command
    // {"X", "-y"}, the program is "X" and its arguments are "-y dpkg -i <installer>".
    if (checker.settings.elevation_command.empty()) return io_error(wsh::os_error_text(ENOENT));
    program = checker.settings.elevation_command[0];
    args.assign(checker.settings.elevation_command.begin() + 1, checker.settings.elevation_command.end());
    args.insert(args.end(), {"dpkg", "-i", installer.string()});
  } else {
    program = installer.string();
    // The fixed flags come first, followed by this program's start arguments without their first
    // element, the program itself.
    args = {"/P", "/UPDATE", "/R", "/ARGS"};
    std::vector<std::string> start = checker.settings.start_args;
    if (start.empty()) {
      // With no configured arguments, the process's own NUL-separated command line is used:
      // "app\0--x\0" adds "--x".
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string arg;
      while (std::getline(in, arg, '\0')) start.push_back(arg);
    }
    if (start.size() > 1) args.insert(args.end(), start.begin() + 1, start.end());
  }

  // The work is saved before anything can end the program; then the
  // installer starts, and only a running installer ends the program.
  if (auto unsaved = host.save_work()) return UpdateError{UpdateErrorKind::unsaved_work, *unsaved};
  // If the start fails, the folder is not kept, so it is removed together with the installer when
  // package is destroyed.
  auto started = host.start(program, args);
  if (!started) return io_error(started.error());
  package.folder.keep();
  host.finish();
  return std::nullopt;
}

std::optional<UpdateError> apply_update(const UpdateChecker& checker, const AvailableUpdate& update,
                                        const ProgressCallback& progress, const std::function<void()>& finished,
                                        InstallHost& host) {
  // The package is moved into install_update_package, so its folder is removed when that call
  // returns, unless it was kept.
  auto package = download_update_package(checker, update, progress, finished);
  if (auto* e = std::get_if<UpdateError>(&package)) return *e;
  return install_update_package(checker, update, std::move(std::get<DownloadedPackage>(package)), host);
}

}  // namespace velmorant_desktop_lib
