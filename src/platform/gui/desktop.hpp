// The app's windows behave as a desktop program's, not a web browser's: no
// browser menu outside text fields, no reload or history navigation keys,
// select-all only inside fields, Ctrl+Q quits, and pages save their pending
// work before a window closes or the app exits (not for users of the layer).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/internal.hpp"

namespace wsh {

// The page script that keeps Ctrl+A (select all) to text fields.
const char* desktop_page_script();

// Connects the window's and its view's signals: key presses, the context
// menu, the mouse's back and forward buttons, and the close button (which
// asks the page before the window goes).
void connect_desktop_signals(WebKitWebView* view, GtkWidget* window, const App::Impl& app,
                             const std::string& label);

// Runs the configured before-close script in each view's page and calls
// `then` on the main thread once all have answered, or once the configured
// time has passed. Without a script or views, `then` runs at once. Its
// argument is nothing when every page answered without an error in time,
// else the first failure's text.
using PagesAnswered = std::function<void(std::optional<std::string> failure)>;
void ask_pages_before_close(App::Impl& app, const std::vector<WebKitWebView*>& views, PagesAnswered then);

}  // namespace wsh
