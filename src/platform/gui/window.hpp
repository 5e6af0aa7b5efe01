// Windows holding one web view that shows a page of the app origin.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/gui/app.hpp"
#include "platform/webext/protocol.hpp"

namespace wsh {

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // All members: main thread only.
  const std::string& label() const;
  // Shows the window, raises it and gives it the focus.
  void present();
  void set_title(const std::string& title);
  // RGBA pixels, rows from the top, width * height * 4 bytes.
  Result<Unit> set_icon(const std::vector<unsigned char>& rgba, int width, int height);
  // Closes the window as the user would (closing the last one ends the app).
  void close();
  bool is_open() const;

  // Asks the web process extension (AppConfig::web_extensions_dir) to collect
  // the garbage of this window's page and give freed memory back, between the
  // page's tasks. Only for a page of the app origin. `done` runs on the main
  // thread, with the cost or why nothing ran (no extension, another page, the
  // window closed).
  void release_page_memory(std::function<void(Result<PageMemoryRelease>)> done);

  GtkWindow* gtk_window() const;        // null once closed
  WebKitWebView* web_view() const;      // null once closed

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Main thread. Starts the web view's processes in the background before the
// first window exists (the first window then takes them over), so its page
// shows sooner. Does nothing once a window exists.
void warm_up_web_process(const AppHandle& app);

class WindowBuilder {
 public:
  // `page`: a path of the app origin, e.g. "index.html".
  WindowBuilder(std::string label, std::string page);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(int width, int height);
  WindowBuilder& min_inner_size(int width, int height);
  // Runs at document start in the main frame of app-origin pages, after the
  // bridge script; several add up in order.
  WindowBuilder& initialization_script(std::string js);

  // Main thread. Fails for an empty or taken label.
  Result<std::shared_ptr<Window>> build(const AppHandle& app) const;

 private:
  std::string label_;
  std::string page_;
  std::optional<std::string> title_;
  std::pair<int, int> size_{800, 600};
  std::optional<std::pair<int, int>> min_size_;
  std::vector<std::string> scripts_;
};

}  // namespace wsh
