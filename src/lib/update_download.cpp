// Download of an update package: streamed into its private folder as it
// arrives, within the size limit, then checked against its signature.
#include <cstdlib>
#include <system_error>

#include "lib/log.hpp"
#include "lib/update.hpp"
#include "platform/core/files.hpp"
#include "platform/core/http.hpp"

namespace velmorant_desktop_lib {
namespace {

// The configured folder comes first, then TMPDIR only if it is absolute (a value like "tmp" is
// ignored), and finally /tmp.
std::filesystem::path temp_root(const UpdateSettings& s) {
  if (!s.temp_dir.empty()) return s.temp_dir;
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') return t;
  return "/tmp";
}

// The message is the limit itself, which format_update_error turns into "larger than the limit of
// N bytes".
UpdateError too_large(const UpdateSettings& s) {
  return UpdateError{UpdateErrorKind::package_too_large, std::to_string(s.max_package_bytes)};
}

}  // namespace

// chunk is the size of the latest piece, not the running total; nothing is logged when the length
// is unknown.
void log_download_progress(std::uint64_t chunk, std::optional<std::uint64_t> total) {
  if (!total) return;
  write_log_line("download aggiornamento: " + std::to_string(chunk) + "/" + std::to_string(*total) + " byte");
}

// Accepts only tab or printable ASCII, then one optional leading '+', then digits only. "+1024"
// gives 1024; "", "+" and "12 " give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // n*10+d fits exactly when n <= (UINT64_MAX-d)/10, so 18446744073709551615 parses and anything
    // larger is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Makes a private directory under temp_root, with a name that starts with
// "<product>-<version>-updater-".
std::variant<UpdateFolder, UpdateError> UpdateFolder::create(const UpdateChecker& checker,
                                                             const AvailableUpdate& update) {
  auto made = wsh::create_private_dir(temp_root(checker.settings),
                                      checker.settings.product_name + "-" + update.version + "-updater-");
  if (!made) return UpdateError{UpdateErrorKind::io, made.error()};
  return UpdateFolder(std::move(made.value()));
}

UpdateFolder::UpdateFolder(UpdateFolder&& other) noexcept
    : path_(std::move(other.path_)), keep_(other.keep_) {
  // Clearing the source's path makes its destructor skip removal, so only one object deletes the
  // folder.
  other.path_.clear();
}

// Removes the folder and everything in it unless keep() was called; removal errors are ignored.
UpdateFolder::~UpdateFolder() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Every early return destroys the optional folder, which deletes whatever was written so far. Only
// a package that was fully received, closed and whose signature matched leaves with its folder.
std::variant<DownloadedPackage, UpdateError> download_update_package(const UpdateChecker& checker,
                                                                     const AvailableUpdate& update,
                                                                     const ProgressCallback& progress,
                                                                     const std::function<void()>& finished) {
  const UpdateSettings& s = checker.settings;
  if (!secure_enough(s, update.download_url)) return UpdateError{UpdateErrorKind::insecure_package, update.download_url};
  const wsh::HttpOptions options = update_http_options(s, "application/octet-stream");

  // The folder and the file are made once a successful head has arrived.
  std::optional<UpdateFolder> folder;
  std::filesystem::path file_path;
  std::optional<wsh::FileWriter> file;
  std::optional<UpdateError> refused;  // by this side, while receiving
  std::optional<long> status;
  std::optional<std::uint64_t> total;
  auto head = wsh::http_get(
      update.download_url, options,
      [&](const wsh::HttpHead& h) {
        status = h.status;
        if (h.status < 200 || h.status > 299) return false;
        // A declared length over the limit is refused before any byte is stored. A length that
        // does not parse leaves total empty, and the limit is then enforced chunk by chunk.
        if (auto length = h.header("content-length")) total = parse_content_length(*length);
        if (total && *total > s.max_package_bytes) {
          refused = too_large(s);
          return false;
        }
        auto made = UpdateFolder::create(checker, update);
        if (auto* e = std::get_if<UpdateError>(&made)) {
          refused = *e;
          return false;
        }
        folder.emplace(std::move(std::get<UpdateFolder>(made)));
        file_path = folder->path() / (s.product_name + "-" + update.version + "-package");
        auto created = wsh::FileWriter::create(file_path, 0600, wsh::CreateMode::New);
        if (!created) {
          refused = UpdateError{UpdateErrorKind::io, created.error()};
          return false;
        }
        file.emplace(std::move(created.value()));
        return true;
      },
      [&](std::string_view chunk) {
        // Progress is reported before the limit test, so a chunk that is then refused is still
        // counted.
        if (progress) progress(chunk.size(), total);
        // With a limit of 100 and 90 bytes written, a 20-byte chunk (110) is refused; a total of
        // exactly 100 is allowed.
        if (file->written() + chunk.size() > s.max_package_bytes) {
          refused = too_large(s);
          return false;
        }
        if (auto written = file->write(chunk); !written) {
          refused = UpdateError{UpdateErrorKind::io, written.error()};
          return false;
        }
        return true;
      });
  // A refusal by this side comes first, so its own reason is shown instead of the client failure
  // that aborting causes.
  if (refused) return *refused;
  if (!head) {
    // A status means the head arrived, so the failure happened during the body.
    if (status) return UpdateError{UpdateErrorKind::http_client, "request or response body error"};
    return UpdateError{UpdateErrorKind::http_client,
                       http_failure_kind(head.error()) + " for url (" + update.download_url + ")"};
  }
  const long code = head.value().status;
  if (code < 200 || code > 299)
    return UpdateError{UpdateErrorKind::download_status,
                       "Download request failed with status: " + wsh::http_status_text(code)};
  // The file is closed before the finished callback and before the signature is read from disk.
  if (auto closed = file->finish(0600); !closed) return UpdateError{UpdateErrorKind::io, closed.error()};
  if (finished) finished();
  if (auto e = verify_update_signature_file(file_path, update.signature, s.pubkey)) return *e;
  // Ownership of the folder passes to the caller, so it outlives this function.
  return DownloadedPackage{std::move(*folder), std::move(file_path)};
}

}  // namespace velmorant_desktop_lib
