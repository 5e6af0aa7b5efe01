// The app's web process extensions: where the web view finds them, what it
// tells them, and the requests a window sends its page's process.
#include <filesystem>
#include <system_error>

#include "platform/gui/internal.hpp"
#include "platform/webext/protocol.hpp"

namespace wsh {

namespace {

using ReleaseDone = std::function<void(Result<PageMemoryRelease>)>;

void free_weak_app(gpointer data) { delete static_cast<std::weak_ptr<App>*>(data); }

// True when the folder holds any .so entry; a missing or unreadable folder sets ec and yields an
// empty loop, so the result is false.
bool holds_library(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".so") return true;
  }
  return false;
}

// A web process tells which collector its extension found.
gboolean on_context_message(WebKitWebContext*, WebKitUserMessage* message, gpointer data) {
  // Other messages return FALSE so that other handlers of the signal may take them.
  if (g_strcmp0(webkit_user_message_get_name(message), webext::kReadyMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Stays "?" when the message lacks a single-string parameter; "&s" borrows the string from the
  // message instead of copying it.
  const char* collector = "?";
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
    g_variant_get(parameters, "(&s)", &collector);
  if (AppHandle app = static_cast<std::weak_ptr<App>*>(data)->lock()) {
    // Any collector other than the full one is logged as a release that only schedules a
    // collection.
    if (g_strcmp0(collector, webext::kFullCollector) == 0) {
      app->impl().log("web process extension loaded (full collection)");
    } else {
      app->impl().log("web process extension loaded without a full collector: a release only schedules a collection");
    }
  }
  return TRUE;
}

void on_release_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // Owns the callback from here, so it is freed on every return path below after being called
  // once.
  std::unique_ptr<ReleaseDone> done(static_cast<ReleaseDone*>(data));
  GError* raw_error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);
  if (!reply) {
    // An unhandled message means the page's process has no extension listening for this request.
    if (g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
      (*done)(Error{"no web process extension took the request"});
    } else {
      (*done)(Error{error && error->message ? error->message : "the request failed"});
    }
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());
  // The reply must be a tuple of a flag, two numbers and a string: ran, collect_ms, trim_ms and
  // collector.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bdds)"))) {
    (*done)(Error{"the web process extension gave an answer of another form"});
    return;
  }
  gboolean ran = FALSE;
  PageMemoryRelease release;
  const char* collector = "";
  g_variant_get(parameters, "(bdd&s)", &ran, &release.collect_ms, &release.trim_ms, &collector);
  // A false flag is reported as the page having left the app origin before the request ran.
  if (!ran) {
    (*done)(Error{"the page left the app origin before its turn"});
    return;
  }
  // Copied into the result here, since the borrowed string is released with the reply at the end
  // of this function.
  release.collector = collector;
  (*done)(std::move(release));
}

}  // namespace

// Does nothing without a configured folder; the folder is taken relative to the resource folder
// and used only if it holds a library.
void load_web_extensions(WebKitWebContext* context, App::Impl& app) {
  if (app.config.web_extensions_dir.empty()) return;
  const std::filesystem::path dir = app.resource_dir / app.config.web_extensions_dir;
  if (!holds_library(dir)) {
    app.log("no web process extension in " + dir.string() + ": pages cannot give memory back");
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  // The extension receives the app origin as its start-up string.
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(app.origin.c_str()));
  g_signal_connect_data(context, "user-message-received", G_CALLBACK(on_context_message),
                        new std::weak_ptr<App>(app.self), [](gpointer data, GClosure*) { free_weak_app(data); },
                        GConnectFlags(0));
}

// Answers at once, on the caller's thread, when the window is closed or the page is elsewhere;
// otherwise the answer comes later from on_release_reply.
void Window::release_page_memory(ReleaseDone done) {
  AppHandle app = impl_->app.lock();
  if (impl_->view == nullptr || !app) {
    done(Error{"the window is closed"});
    return;
  }
  const char* uri = webkit_web_view_get_uri(impl_->view);
  // Only pages of the app origin are asked; a null URI counts as empty and is refused.
  if (!is_app_origin_url(app->impl(), uri != nullptr ? uri : "")) {
    done(Error{"the page is not of the app origin"});
    return;
  }
  // The callback goes to the heap here and is freed by on_release_reply.
  webkit_web_view_send_message_to_page(impl_->view, webkit_user_message_new(webext::kReleaseMemoryMessage, nullptr),
                                       nullptr, on_release_reply, new ReleaseDone(std::move(done)));
}

}  // namespace wsh
