// Self-update: the update manifest and version order, the check over the
// endpoints, the minisign signature check, and the download and start of a
// signed installer. Knows nothing of windows: the caller's InstallHost ends
// the engine, closes the windows and ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_info.hpp"
#include "platform/core/http.hpp"
#include "platform/core/result.hpp"

namespace velmorant_desktop_lib {

// The one endpoint that serves the update manifest.
inline constexpr std::string_view UPDATE_ENDPOINT = "https://updates.velmorant.app/latest.json";
// Public key of the update signing key (the minisign key file as base64).
// The secret key is kept outside the repository.
inline constexpr std::string_view UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDg5NjMxNzU3RDA5NDU1ODkKUldTSlZaVFFWeGRqaVhRTmRKeWRM"
    "dE1zc2R3cG5qTVR6eS9VZnBuTkZXcWFGdEdKWm1VTDJtZkEK";
// The largest update package accepted: 1 GiB.
inline constexpr std::uint64_t UPDATE_MAX_PACKAGE_BYTES = std::uint64_t{1} << 30;
// The update client's product token, sent as User-Agent.
inline constexpr std::string_view UPDATE_USER_AGENT = "velmorant-updater/2.11.0";

// What an update check and an installation need; the defaults are the
// built-in values, tests replace them.
struct UpdateSettings {
  std::vector<std::string> endpoints{std::string(UPDATE_ENDPOINT)};
  std::string pubkey{UPDATE_PUBLIC_KEY};
  // Allows endpoints, package addresses and redirects that are not https.
  bool dangerous_insecure_transport_protocol = false;
  // The largest package accepted, announced or received.
  std::uint64_t max_package_bytes = UPDATE_MAX_PACKAGE_BYTES;
  std::string ca_file;  // empty: the system's certificates
  std::chrono::milliseconds head_timeout{30000};
  std::chrono::milliseconds stall_timeout{30000};
  // Runs `dpkg -i <package>` with elevated rights: the program and its
  // leading arguments.
  std::vector<std::string> elevation_command{"pkexec"};
  std::string product_name{kProductName};
  std::string current_version{kVersion};
  std::filesystem::path temp_dir;  // empty: $TMPDIR when absolute, else /tmp
  // The program's start arguments, program path first; empty: /proc/self/cmdline.
  std::vector<std::string> start_args;
  // The installed program's folder; empty: the running program's.
  std::filesystem::path program_folder;
};

// ---- Versions ----

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Semantic Versioning 2.0.0; the error is the parser's message.
wsh::Result<SemVer> parse_version(std::string_view text);
std::string version_text(const SemVer& v);
// Negative, zero or positive; build identifiers take part.
int compare_versions(const SemVer& a, const SemVer& b);

// ---- Failures ----

enum class UpdateErrorKind {
  no_endpoints,
  io,
  version_syntax,
  manifest,
  no_release,
  no_program_folder,
  url_parse,
  http_client,
  no_platform_entry,
  download_status,
  signature_check,
  signature_base64,
  signature_text,
  archive,
  archive_target_missing,
  package_format,
  insecure_endpoint,
  insecure_package,
  package_too_large,
  unsaved_work,
  wrong_package_kind,
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string message;
};

std::string format_update_error(const UpdateError& error);

// The kind of a request that got no response head, from the HTTP client's
// text: "error following redirect" or "error sending request".
std::string http_failure_kind(const std::string& client_text);

// ---- Manifest ----

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The error is the reader's message.
wsh::Result<UpdateManifest> read_manifest(const nlohmann::json& value);
// An empty text when the address is absolute, else the parser's message.
std::string url_problem(std::string_view url);
// RFC 3339 date-time; an empty text when it is one, else the message.
std::string rfc3339_problem(std::string_view text);

inline constexpr std::string_view UPDATE_TARGET = "linux";
inline constexpr std::string_view UPDATE_ARCH = "x86_64";

// How this copy of the program was installed. The packaging writes "deb" or
// "run" into PACKAGE_KIND_FILE inside the program folder; a copy without it
// (a build run in place) was installed by neither.
enum class InstallKind { Unpackaged, Debian, Installer };
inline constexpr std::string_view PACKAGE_KIND_FILE = "resources/package-kind";
InstallKind read_install_kind(const std::filesystem::path& program_folder);
// The manifest entries an installation may update from: linux-x86_64-deb
// for a Debian package, linux-x86_64 (the self-contained installer) for a
// .run, and both, the Debian one first, for an unpackaged build.
std::vector<std::string> platform_keys(InstallKind kind);
std::variant<PlatformEntry, UpdateError> choose_platform(const UpdateManifest& manifest,
                                                         const std::vector<std::string>& keys);

// ---- The check ----

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;
  std::string target;
  nlohmann::json raw_json;
};

struct UpdateChecker {
  UpdateSettings settings;
  SemVer current;
  std::filesystem::path program_folder;
  InstallKind installed_from = InstallKind::Unpackaged;
};

// Whether the address may be used: https, or anything with the insecure
// setting on.
bool secure_enough(const UpdateSettings& settings, std::string_view url);
// The endpoints must be https unless the insecure setting is on; an error
// here refuses the settings at start-up.
std::optional<UpdateError> validate_update_settings(const UpdateSettings& settings);
std::variant<UpdateChecker, UpdateError> build_updater(const UpdateSettings& settings);

struct NoUpdate {};
using CheckOutcome = std::variant<NoUpdate, AvailableUpdate, UpdateError>;
// The HTTP settings of every update request: time-outs, redirects, CA file,
// user agent and the accepted answer type.
wsh::HttpOptions update_http_options(const UpdateSettings& settings, std::string accept);

CheckOutcome check_for_update(const UpdateChecker& checker);

// ---- Signature ----

// The minisign check of a package: `signature` is the signature file and
// `pubkey` the public-key file, each as standard base64 (the manifest's and
// the built-in forms). Nothing when the package is signed by that key.
std::optional<UpdateError> verify_update_signature(std::string_view package, std::string_view signature,
                                                   std::string_view pubkey);
// The same check on a package file, which is mapped, not read into memory.
std::optional<UpdateError> verify_update_signature_file(const std::filesystem::path& package,
                                                        std::string_view signature, std::string_view pubkey);

// ---- Download ----

using ProgressCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
// "download aggiornamento: <chunk>/<total> byte" when the total is known.
void log_download_progress(std::uint64_t chunk, std::optional<std::uint64_t> total);
// A Content-Length value as an unsigned 64-bit number ("+1000" counts).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The private folder of one installation, "<product>-<version>-updater-XXXXXX"
// (mode 0700) in the temporary folder. Removed with everything in it when the
// object ends, unless kept for a started installer.
class UpdateFolder {
 public:
  static std::variant<UpdateFolder, UpdateError> create(const UpdateChecker& checker, const AvailableUpdate& update);
  UpdateFolder(UpdateFolder&& other) noexcept;
  UpdateFolder& operator=(UpdateFolder&&) = delete;
  UpdateFolder(const UpdateFolder&) = delete;
  ~UpdateFolder();
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  explicit UpdateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool keep_ = false;
};

// A package written into its folder as it arrived, its signature verified.
struct DownloadedPackage {
  UpdateFolder folder;
  std::filesystem::path file;
};

// Refuses a package address that is not https (unless the insecure setting
// is on), a body larger than the settings' limit (announced or received) and
// a package whose signature does not verify.
std::variant<DownloadedPackage, UpdateError> download_update_package(const UpdateChecker& checker,
                                                                     const AvailableUpdate& update,
                                                                     const ProgressCallback& progress,
                                                                     const std::function<void()>& finished);

// ---- Installation ----

enum class PackageKind { Zip, Installer, Debian, Unknown };
// From the package's first bytes.
PackageKind package_kind(std::string_view first_bytes);

// What the installation needs of the program.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  // Starts the program with the arguments, detached; the error is the
  // system's text.
  virtual wsh::Result<wsh::Unit> start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Asks the open pages to save what is pending before the installer ends
  // the program: nothing when saved, else why not (a refusal, a failed
  // save, no answer in time).
  virtual std::optional<std::string> save_work() = 0;
  // The installer is running: end the engine, close the windows and end the
  // process with code 0. Returns only in tests.
  virtual void finish() = 0;
};

// Makes the verified package's installer ready in its folder (one of the
// kind the program was installed from: a Debian package never updates a
// .run installation, nor the other way round), has the open
// work saved and starts it. Returns the failure (the folder is then removed,
// and nothing is started when the work could not be saved); on success
// host.finish() has run and the folder stays for the installer.
std::optional<UpdateError> install_update_package(const UpdateChecker& checker, const AvailableUpdate& update,
                                                  DownloadedPackage package, InstallHost& host);

// Download, signature check and installation.
std::optional<UpdateError> apply_update(const UpdateChecker& checker, const AvailableUpdate& update,
                                        const ProgressCallback& progress, const std::function<void()>& finished,
                                        InstallHost& host);

// The JSON answer of "check_updates".
nlohmann::json update_check_result(const std::optional<AvailableUpdate>& update);

}  // namespace velmorant_desktop_lib
