// Downloads started by a page: saved under the user's download folder with a
// safe, unused name; the outcome goes to the app's download callback.
#include <system_error>

#include "platform/core/paths.hpp"
#include "platform/gui/glib_ptr.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Uses the desktop's configured download folder; when that is unset or empty, it falls back to
// Downloads under the home directory.
std::filesystem::path downloads_dir() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (special != nullptr && *special != '\0') return special;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// One per download: path is set when a destination is chosen, and failure keeps the first error
// text, which decides the outcome reported when the download finishes.
struct DownloadState {
  std::weak_ptr<App> app;
  std::filesystem::path path;
  std::optional<std::string> failure;
};

void free_download_state(gpointer data) { delete static_cast<DownloadState*>(data); }

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  std::filesystem::path dir = downloads_dir();
  std::error_code ec;
  // Errors are ignored here; a folder that cannot be made shows up later as the download's
  // failure.
  std::filesystem::create_directories(dir, ec);
  std::string name = sanitize_file_name(suggested != nullptr ? suggested : "", "download");
  state->path = unique_path(dir, name);
  GCharPtr uri(g_filename_to_uri(state->path.c_str(), nullptr, nullptr));
  // A path with no file URI form cancels the download; this text is kept because the failure
  // handler only fills an empty failure.
  if (!uri) {
    state->failure = "cannot save to " + state->path.string();
    webkit_download_cancel(download);
    return TRUE;
  }
  // With overwriting off, a file that appears at the path in the meantime fails the download
  // instead of being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (!state->failure) state->failure = error != nullptr ? error->message : "download failed";
}

// Also runs for failed downloads, after the failure signal, so the outcome is either the stored
// path or the stored error; if the app is gone, nobody is told.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  AppHandle app = state->app.lock();
  if (!app) return;
  Result<std::filesystem::path> outcome =
      state->failure ? Result<std::filesystem::path>(Error{*state->failure})
                     : Result<std::filesystem::path>(state->path);
  if (!outcome) app->impl().log("download failed: " + outcome.error());
  if (app->config().on_download_finished) app->config().on_download_finished(outcome);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<App>*>(data);
  // Each download copies the shared weak handle, so a download does not keep the app alive.
  auto* state = new DownloadState{*weak, {}, std::nullopt};
  // The state lives as long as the download object.
  g_object_set_data_full(G_OBJECT(download), "wsh-download", state, free_download_state);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

void free_weak_app(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<App>*>(data); }

}  // namespace

// The heap weak handle belongs to the connection and is freed with it.
void watch_downloads(WebKitWebContext* context, App::Impl& app) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                        new std::weak_ptr<App>(app.self), free_weak_app, GConnectFlags(0));
}

}  // namespace wsh
