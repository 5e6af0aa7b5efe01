// The update check over the endpoints.
#include "lib/update.hpp"

#include <algorithm>
#include <cctype>

#include "platform/core/http.hpp"
#include "platform/core/text.hpp"

namespace velmorant_desktop_lib {
namespace {

// Builds the text of a client failure, such as "error sending request for url (U)";
// check_for_update passes the label from http_failure_kind as kind.
std::string client_error(std::string_view kind, const std::string& url) {
  return std::string(kind) + " for url (" + url + ")";
}

// On Linux, /proc/self/exe is a link to the running executable; on failure, ec is set and the
// result is an empty path.
std::filesystem::path own_program_path(std::error_code& ec) {
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

bool secure_enough(const UpdateSettings& settings, std::string_view url) {
  if (settings.dangerous_insecure_transport_protocol) return true;
  std::string scheme(url.substr(0, url.find(':')));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https";
}

// Stops at the first endpoint that fails secure_enough; an empty endpoint list passes here,
// because build_updater rejects it first.
std::optional<UpdateError> validate_update_settings(const UpdateSettings& settings) {
  for (const std::string& endpoint : settings.endpoints) {
    if (!secure_enough(settings, endpoint)) return UpdateError{UpdateErrorKind::insecure_endpoint, ""};
  }
  return std::nullopt;
}

// The checks run in a fixed order: endpoints present, all endpoints secure, current version
// parsable, then the program folder, which comes from the settings or else from the running
// executable's directory. The install kind is read from that folder.
std::variant<UpdateChecker, UpdateError> build_updater(const UpdateSettings& settings) {
  if (settings.endpoints.empty()) return UpdateError{UpdateErrorKind::no_endpoints, ""};
  if (auto insecure = validate_update_settings(settings)) return *insecure;
  auto current = parse_version(settings.current_version);
  if (!current) return UpdateError{UpdateErrorKind::version_syntax, current.error()};
  std::filesystem::path folder = settings.program_folder;
  if (folder.empty()) {
    std::error_code ec;
    const std::filesystem::path exe = own_program_path(ec);
    if (ec) return UpdateError{UpdateErrorKind::io, wsh::os_error_text(ec.value())};
    // A bare file name has no parent, so there is no folder to read the install kind from.
    if (!exe.has_parent_path()) return UpdateError{UpdateErrorKind::no_program_folder, ""};
    folder = exe.parent_path();
  }
  const InstallKind kind = read_install_kind(folder);
  return UpdateChecker{settings, current.value(), std::move(folder), kind};
}

// Shared by the check and the download. Redirects are limited to https unless the insecure setting
// is on; only the Accept value differs between the two callers.
wsh::HttpOptions update_http_options(const UpdateSettings& s, std::string accept) {
  wsh::HttpOptions options;
  options.head_timeout = s.head_timeout;
  options.stall_timeout = s.stall_timeout;
  options.https_only_redirects = !s.dangerous_insecure_transport_protocol;
  options.ca_file = s.ca_file;
  options.user_agent = std::string(UPDATE_USER_AGENT);
  options.headers = {{"Accept", std::move(accept)}};
  return options;
}

CheckOutcome check_for_update(const UpdateChecker& checker) {
  const UpdateSettings& s = checker.settings;
  const wsh::HttpOptions options = update_http_options(s, "application/json");

  // Holds the latest connection or manifest failure. It is cleared when a manifest is accepted, so
  // it is returned only when no endpoint produced a manifest.
  std::optional<UpdateError> remembered;
  std::optional<UpdateManifest> found;
  std::optional<nlohmann::json> found_json;
  for (const std::string& endpoint : s.endpoints) {
    // A malformed endpoint ends the whole check instead of moving on to the next endpoint.
    if (std::string problem = url_problem(endpoint); !problem.empty())
      return UpdateError{UpdateErrorKind::url_parse, problem};
    bool head_seen = false;
    std::string body;
    auto head = wsh::http_get(
        endpoint, options,
        [&](const wsh::HttpHead& h) {
          head_seen = true;
          // The body is taken only for 2xx statuses other than 204, because only those carry a
          // manifest.
          return h.status >= 200 && h.status <= 299 && h.status != 204;
        },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    if (!head) {
      // After the head, the body failed: that ends the check.
      if (head_seen) return UpdateError{UpdateErrorKind::http_client, "error decoding response body"};
      remembered = UpdateError{UpdateErrorKind::http_client, client_error(http_failure_kind(head.error()), endpoint)};
      continue;
    }
    const long status = head.value().status;
    // A non-2xx status moves on to the next endpoint and leaves any remembered failure in place;
    // if every endpoint answers like this, the result is no_release.
    if (status < 200 || status > 299) continue;
    // 204 is taken as the server saying there is nothing newer; later endpoints are not asked.
    if (status == 204) return NoUpdate{};
    // With exceptions disabled, invalid JSON yields a discarded value instead of throwing, and
    // that ends the check.
    nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return UpdateError{UpdateErrorKind::http_client, "error decoding response body"};
    auto manifest = read_manifest(json);
    if (!manifest) {
      remembered = UpdateError{UpdateErrorKind::manifest, manifest.error()};
      continue;
    }
    remembered.reset();
    found = std::move(manifest.value());
    found_json = std::move(json);
    break;
  }
  if (remembered) return *remembered;
  if (!found) return UpdateError{UpdateErrorKind::no_release, ""};

  // Only a strictly greater version counts, so an equal version gives NoUpdate.
  const bool newer = compare_versions(found->version, checker.current) > 0;
  // The platform entry is chosen before the version test, so a manifest with no entry for this
  // install's keys is an error even when nothing is newer.
  auto entry = choose_platform(*found, platform_keys(checker.installed_from));
  if (auto* error = std::get_if<UpdateError>(&entry)) return *error;
  if (!newer) return NoUpdate{};
  const PlatformEntry& chosen = std::get<PlatformEntry>(entry);
  // The package url must meet the same scheme rule as the endpoints.
  if (!secure_enough(s, chosen.url)) return UpdateError{UpdateErrorKind::insecure_package, chosen.url};
  AvailableUpdate update;
  update.version = version_text(found->version);
  update.current_version = version_text(checker.current);
  update.date = found->pub_date;
  update.body = found->notes;
  update.download_url = chosen.url;
  update.signature = chosen.signature;
  update.target = std::string(UPDATE_TARGET);
  update.raw_json = std::move(*found_json);
  return update;
}

nlohmann::json update_check_result(const std::optional<AvailableUpdate>& update) {
  // Object keys are kept in byte order: "status" comes before "version".
  if (!update) return {{"status", "up_to_date"}};
  return {{"status", "available"}, {"version", update->version}};
}

}  // namespace velmorant_desktop_lib
