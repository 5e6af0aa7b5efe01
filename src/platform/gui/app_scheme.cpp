// The app origin's URI scheme: answers the web view's requests from the
// embedded assets.
#include <libsoup/soup.h>

#include "platform/core/net.hpp"
#include "platform/core/text.hpp"
#include "platform/gui/glib_ptr.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Frees the heap string that owns a response body; GBytes calls it once the last reference to the
// bytes goes, so the body lives exactly as long as the stream and response that read it.
void free_string(gpointer data) { delete static_cast<std::string*>(data); }

void free_weak_app(gpointer data) { delete static_cast<std::weak_ptr<App>*>(data); }

// Moves the body into a heap string so the GBytes can point into it without a copy. Every answer
// carries nosniff and no-cache; a Content-Security-Policy header is added only when `csp` holds a
// value, and plain-text answers pass none.
void answer_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const std::string& content_type, std::string body,
                    const std::optional<std::string>& csp) {
  auto* owned = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_text(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body) {
  answer_request(request, status, reason, "text/plain; charset=utf-8", std::move(body), std::nullopt);
}

// The handler holds only a weak reference to the app, so the registered scheme does not keep the
// app alive. Once the app is gone, requests end with a closed-I/O error instead of a page.
// Otherwise the checks run in order: parse the address, match the host, find the asset.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<App>*>(data);
  AppHandle app = weak->lock();
  if (!app) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the app has ended"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // With G_URI_FLAGS_ENCODED the parts stay percent-encoded as the page sent them, so the path
  // reaches serve_asset undecoded.
  GUriPtr parsed(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed) {
    answer_text(request, 400, "Bad Request", "bad address\n");
    return;
  }
  const char* host = g_uri_get_host(parsed.get());
  // Only the configured host is served, compared without regard to ASCII case. With host
  // "localhost", "<scheme>://LocalHost/index.html" goes on to the asset lookup, and
  // "<scheme>://other/index.html" gets 404.
  if (host == nullptr || g_ascii_strcasecmp(host, app->config().host.c_str()) != 0) {
    answer_text(request, 404, "Not Found", "unknown host\n");
    return;
  }
  ServedAsset served = serve_asset(app->assets(), g_uri_get_path(parsed.get()), app->config().content_security_policy);
  // An empty key from serve_asset means no asset matched the path.
  if (served.key.empty()) {
    answer_text(request, 404, "Not Found", "not found\n");
    return;
  }
  // The policy sent is whatever serve_asset returned for this asset from the configured base
  // policy; when it returned none, no header is added.
  answer_request(request, 200, "OK", served.content_type, std::move(served.body),
                 served.content_security_policy);
}

}  // namespace

// True when the address falls within the app's origin, which is the development server's origin
// when one is set.
bool is_app_origin_url(const App::Impl& app, std::string_view url) { return url_in_origin(app.origin, url); }

// The scheme is registered in lower case. The heap weak pointer handed over here is deleted by
// free_weak_app when the web context drops the handler.
void register_app_scheme(WebKitWebContext* context, App::Impl& app) {
  std::string scheme = ascii_lower(app.config.scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request,
                                         new std::weak_ptr<App>(app.self), free_weak_app);
  // Fetches of the app origin need CORS; it is not a secure origin, so the
  // page may reach plain-http loopback addresses.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), scheme.c_str());
}

}  // namespace wsh
