/*
 * Shows native message dialogs from any thread. show_message posts the build to the main thread
 * through a weak app handle and parents the dialog on the active window, or else on the first
 * window that still has a GTK window. It ties a heap PendingDialog to the dialog. Both the
 * response and destroy signals feed deliver, whose answered flag lets only the first of them
 * count, and the answer goes to the callback off the main thread.
 */
#include "platform/gui/dialogs.hpp"

#include <system_error>
#include <thread>

#include "platform/gui/internal.hpp"

namespace wsh {

namespace {

// Lives until the response connection is dropped; answered stays true after the first delivery, so
// later signals do nothing.
struct PendingDialog {
  std::function<void(bool)> on_answer;
  bool answered = false;
};

// Hands the answer to a thread of its own, so the callback may block.
void deliver(PendingDialog* pending, bool answer) {
  // A response is followed by the dialog's destruction, which calls here again with false; this
  // check keeps the first answer.
  if (pending->answered) return;
  pending->answered = true;
  auto callback = std::move(pending->on_answer);
  if (!callback) return;
  try {
    std::thread([callback = std::move(callback), answer] { callback(answer); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: a pool worker is the next best place.
    TaskRuntime::global().spawn([callback, answer] { callback(answer); });
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  deliver(static_cast<PendingDialog*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Destroyed without an answer (e.g. with its parent): that counts as "no".
void on_destroy(GtkWidget*, gpointer data) { deliver(static_cast<PendingDialog*>(data), false); }

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }

// Prefers the focused window; with none focused it takes the first that still has a GTK window,
// and with no windows the dialog gets no parent.
GtkWindow* parent_window(App& app) {
  GtkWindow* fallback = nullptr;
  for (const auto& window : app.windows()) {
    GtkWindow* gtk = window->gtk_window();
    if (gtk == nullptr) continue;
    if (gtk_window_is_active(gtk)) return gtk;
    if (fallback == nullptr) fallback = gtk;
  }
  return fallback;
}

}  // namespace

void show_message(const AppHandle& app, DialogKind kind, std::string title, std::string text,
                  std::optional<std::pair<std::string, std::string>> two_buttons,
                  std::function<void(bool)> on_answer) {
  if (!app) return;
  // The posted task holds only a weak handle, so a queued dialog does not keep the app alive; if
  // the app is gone by then, no dialog appears and on_answer is never called.
  std::weak_ptr<App> weak = app;
  app->post([weak, kind, title = std::move(title), text = std::move(text),
             two_buttons = std::move(two_buttons), on_answer = std::move(on_answer)]() mutable {
    AppHandle strong = weak.lock();
    if (!strong) return;
    GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                        : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_window(*strong), GTK_DIALOG_DESTROY_WITH_PARENT, type,
        two_buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
    if (two_buttons) {
      // In the order given: the first (affirmative, default) button first.
      gtk_dialog_add_button(GTK_DIALOG(dialog), two_buttons->first.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_add_button(GTK_DIALOG(dialog), two_buttons->second.c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // Freed by free_pending when the response connection goes away; the destroy connection shares
    // it without owning it.
    auto* pending = new PendingDialog{std::move(on_answer)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, free_pending,
                          GConnectFlags(0));
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);

    gtk_widget_show_all(dialog);
    // With focus on the OK button, Return answers true even when there are two buttons.
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
      gtk_widget_grab_focus(ok);
    }
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace wsh
