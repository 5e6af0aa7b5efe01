// Native message dialogs that do not block the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/gui/app.hpp"

namespace wsh {

enum class DialogKind { Info, Warning, Error };

// Any thread. The dialog is built on the main thread and is not modal; the
// text is shown as it is (never read as markup or a format). With
// `two_buttons` (first, second) it shows those two labels in that order, else one OK
// button. The answer is true exactly for the first/OK button (Return
// activates it); the second button, Escape and closing the dialog give false.
// `on_answer` runs on a thread of its own, never on the main thread.
void show_message(const AppHandle& app, DialogKind kind, std::string title, std::string text,
                  std::optional<std::pair<std::string, std::string>> two_buttons,
                  std::function<void(bool)> on_answer);

}  // namespace wsh
