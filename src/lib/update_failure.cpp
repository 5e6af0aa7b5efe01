// Update failures and their texts.
#include "lib/update.hpp"

namespace velmorant_desktop_lib {

// Some kinds get fixed texts that ignore the message; others wrap it. Kinds that are not listed,
// such as io, archive, manifest, url_parse and http_client, show their message unchanged.
std::string format_update_error(const UpdateError& error) {
  switch (error.kind) {
    case UpdateErrorKind::no_endpoints:
      return "Updater does not have any endpoints set.";
    case UpdateErrorKind::no_release:
      return "Could not fetch a valid release JSON from the remote";
    case UpdateErrorKind::no_program_folder:
      return "Failed to determine updater package extract path.";
    case UpdateErrorKind::download_status:
      // Wraps the status text in backticks, e.g. "`Download request failed with status: ...`".
      return "`" + error.message + "`";
    case UpdateErrorKind::archive_target_missing:
      return "binary for the current target not found in the archive";
    case UpdateErrorKind::package_format:
      return "invalid updater binary format";
    case UpdateErrorKind::insecure_endpoint:
      return "The configured updater endpoint must use a secure protocol like `https`.";
    case UpdateErrorKind::insecure_package:
      return "The update package address must use a secure protocol like `https`: " + error.message;
    case UpdateErrorKind::package_too_large:
      return "The update package is larger than the limit of " + error.message + " bytes";
    case UpdateErrorKind::unsaved_work:
      return "The update was not installed because the open work could not be saved: " + error.message;
    case UpdateErrorKind::wrong_package_kind:
      return "The update package is " + error.message;
    default:
      return error.message;
  }
}

// Three client texts about redirects give "error following redirect"; anything else, including an
// empty text, gives "error sending request".
std::string http_failure_kind(const std::string& client_text) {
  const bool redirect = client_text == "too many redirects" || client_text.starts_with("redirect to ") ||
                        client_text == "invalid redirect address";
  return redirect ? "error following redirect" : "error sending request";
}

}  // namespace velmorant_desktop_lib
