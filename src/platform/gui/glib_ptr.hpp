// Owning holders for GLib, GTK and WebKit objects: each releases its object
// with the matching free or unref when it goes out of scope.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace wsh {

template <auto Release>
struct GRelease {
  template <typename T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

// A reference to a GObject (or a type derived from it).
template <typename T>
using GObjectPtr = std::unique_ptr<T, GRelease<&g_object_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GRelease<&g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, GRelease<&g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, GRelease<&g_free>>;
using GUriPtr = std::unique_ptr<GUri, GRelease<&g_uri_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, GRelease<&webkit_user_script_unref>>;
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, GRelease<&webkit_script_message_reply_unref>>;

// A GError out-parameter that frees what it receives:
//   GErrorOut error;  call(..., error.out());  if (error) use(error.message());
class GErrorOut {
 public:
  GErrorOut() = default;
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() { g_clear_error(&error_); }

  GError** out() noexcept {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  const char* message(const char* fallback = "?") const noexcept {
    return error_ != nullptr && error_->message != nullptr ? error_->message : fallback;
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace wsh
