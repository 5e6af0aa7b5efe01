/*
 * Makes each web view window behave like a desktop app window rather than a browser. Reload and
 * history keys and the mouse's back and forward buttons are swallowed, Ctrl+Q asks the app to
 * exit, and the context menu is cut down to text-field actions. A page script keeps select-all
 * inside fields. connect_desktop_signals attaches the handlers to one window; the window-level
 * ones each get a heap Target (weak app plus label) that is freed with its connection.
 * ask_pages_before_close runs the before-close script in each given view and calls back once all
 * have answered or the timer fires. on_delete uses it, keeping a per-window close state on the
 * widget.
 */
#include "platform/gui/desktop.hpp"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <memory>

#include "platform/gui/glib_ptr.hpp"

namespace wsh {

namespace {

// Select-all (Ctrl+A) selects inside a text field, never the whole window's
// text. Capture phase on the window: the page's own handlers still see it.
constexpr const char* kSelectAllGuard = R"JS((() => {
  const typing = (el) => !!el && (el.isContentEditable || el.tagName === 'TEXTAREA' ||
    (el.tagName === 'INPUT' && !/^(button|checkbox|radio|range|color|file|submit|reset|image|hidden)$/i.test(el.type)));
  addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'a' || e.key === 'A') && !typing(e.target)) e.preventDefault();
  }, true);
})();)JS";

// What the label of a window's handlers holds.
struct Target {
  // Weak, so the signal handlers do not keep the app alive.
  std::weak_ptr<App> app;
  std::string label;
};

// Destroy notify passed to g_signal_connect_data; it frees one Target when its connection goes.
void free_target(gpointer data, GClosure*) { delete static_cast<Target*>(data); }

// ---- keys and mouse

// Keys a browser reloads with or navigates its history by.
bool navigation_key(guint key, guint mods) {
  // Ctrl+R matches with or without Shift: Ctrl+Shift+R gives CONTROL|SHIFT, and masking out SHIFT
  // leaves CONTROL, so it is true. Ctrl+Alt+R is false. The arrow and Home keys count only with
  // Alt alone.
  switch (key) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
      return (mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;  // Ctrl+R, Ctrl+Shift+R
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      return mods == GDK_MOD1_MASK;  // Alt+Left, Alt+Right, Alt+Home
    default:
      return false;
  }
}

// The modifiers are masked to the default accelerator set, so lock keys do not spoil the match,
// and the key is lowered, so Caps Lock still gives q. Returning TRUE stops a key before the web
// view sees it; every other key passes through.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* target = static_cast<Target*>(data);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_q && mods == GDK_CONTROL_MASK) {
    if (AppHandle app = target->app.lock()) app->request_exit();
    return TRUE;
  }
  return navigation_key(key, mods) ? TRUE : FALSE;
}

// The mouse's back and forward buttons.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == 8 || event->button == 9 ? TRUE : FALSE;
}

// ---- the context menu: text-field actions inside fields, nothing elsewhere

bool field_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// Returning TRUE shows no menu. Outside an editable target nothing is shown. Inside one, only
// field actions stay, and leading, doubled and trailing separators are dropped. For example, [Sep,
// Copy, Back, Sep, Sep, Paste, Sep] keeps [Copy, Sep, Paste].
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;  // no menu
  std::vector<WebKitContextMenuItem*> kept;
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // No separator first, after another or last.
    if (separator ? kept.empty() || webkit_context_menu_item_is_separator(kept.back())
                  : !field_action(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
    } else {
      kept.push_back(item);
    }
  }
  while (!kept.empty() && webkit_context_menu_item_is_separator(kept.back())) {
    dropped.push_back(kept.back());
    kept.pop_back();
  }
  // Items are removed only after the walk, so the menu's list does not change while it is being
  // iterated.
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  return kept.empty() ? TRUE : FALSE;
}

// ---- closing a window: the page first

constexpr const char* kCloseState = "wsh-close-state";
// Kept as object data on the GTK window; a window with no data reads as 0, which is Open.
enum class CloseState { Open, AskingPage, Confirmed };

CloseState close_state(GtkWidget* window) {
  return static_cast<CloseState>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kCloseState)));
}

void set_close_state(GtkWidget* window, CloseState state) {
  g_object_set_data(G_OBJECT(window), kCloseState, GINT_TO_POINTER(static_cast<int>(state)));
}

// Returning TRUE keeps the window open. The first close press marks the window AskingPage and asks
// its page; further presses are ignored until the page answers. The answer marks the window
// Confirmed and destroys it. When the app is gone, is exiting, or has no before-close script, the
// close goes ahead at once.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* target = static_cast<Target*>(data);
  AppHandle app = target->app.lock();
  if (!app || app->impl().exiting || app->config().before_close_script.empty()) return FALSE;
  switch (close_state(widget)) {
    case CloseState::Confirmed:
      return FALSE;
    case CloseState::AskingPage:
      return TRUE;
    case CloseState::Open:
      break;
  }
  auto window = app->get_window(target->label);
  if (!window || window->web_view() == nullptr) return FALSE;
  set_close_state(widget, CloseState::AskingPage);
  // The failure text is ignored, so the window closes even when the page failed or timed out. The
  // window is looked up again by label because it may be gone by then.
  ask_pages_before_close(app->impl(), {window->web_view()}, [weak = target->app, label = target->label](auto) {
    AppHandle strong = weak.lock();
    if (!strong) return;
    auto w = strong->get_window(label);
    if (!w || w->gtk_window() == nullptr) return;
    set_close_state(GTK_WIDGET(w->gtk_window()), CloseState::Confirmed);
    gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  });
  return TRUE;
}

// ---- asking pages

struct PageFlush {
  // Shared by the timer and each pending script call; each of these holds its own heap
  // FlushHandle, freed by its callback or destroy notify.
  std::weak_ptr<App> app;
  PagesAnswered then;
  std::optional<std::string> failure;  // the first one
  std::size_t waiting = 0;
  guint timer = 0;
  bool done = false;
};
using FlushHandle = std::shared_ptr<PageFlush>;

// The done flag makes the callback run once, even when the last answer and the timer both arrive.
// `then` is moved out before it runs.
void finish_flush(const FlushHandle& flush) {
  if (flush->done) return;
  flush->done = true;
  if (flush->timer != 0) g_source_remove(flush->timer);
  flush->timer = 0;
  auto then = std::move(flush->then);
  then(std::move(flush->failure));
}

// Owns one handle copy and deletes it on return. An error is logged and only the first failure is
// kept. The script's result value is discarded. Answers that arrive after the timeout still count
// down, but finish_flush has nothing left to do.
void on_page_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FlushHandle> flush(static_cast<FlushHandle*>(data));
  GErrorOut error;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (error) {
    if (AppHandle app = (*flush)->app.lock())
      app->impl().log(std::string("a page could not save its work: ") + error.message());
    if (!(*flush)->failure) (*flush)->failure = error.message();
  }
  if (--(*flush)->waiting == 0) finish_flush(*flush);
}

// Borrows the handle owned by the timer's destroy notify; clearing `timer` first keeps
// finish_flush from removing the source that is being dispatched.
gboolean on_flush_timeout(gpointer data) {
  const FlushHandle& flush = *static_cast<FlushHandle*>(data);
  flush->timer = 0;  // this source ends here
  if (!flush->done) {
    if (AppHandle app = flush->app.lock()) app->impl().log("closing without waiting longer for the page to save");
    if (!flush->failure) flush->failure = "the page did not finish saving in time";
    finish_flush(flush);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

const char* desktop_page_script() { return kSelectAllGuard; }

// Each window signal gets its own Target, so each connection frees its own. The view's
// context-menu and button handlers need no data.
void connect_desktop_signals(WebKitWebView* view, GtkWidget* window, const App::Impl& app,
                             const std::string& label) {
  auto connect = [&](gpointer instance, const char* signal, GCallback handler) {
    g_signal_connect_data(instance, signal, handler, new Target{app.self, label}, free_target, GConnectFlags(0));
  };
  connect(window, "key-press-event", G_CALLBACK(on_key_press));
  connect(window, "delete-event", G_CALLBACK(on_delete));
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
}

// With no before-close script or no views, `then` runs at once, before this returns, with no
// failure. Otherwise the timeout is clamped to at least 0 (-5 ms gives 0, 2000 stays 2000). Each
// view runs the script as the body of an async function with no arguments, and `then` later gets
// the first failure or nothing.
void ask_pages_before_close(App::Impl& app, const std::vector<WebKitWebView*>& views, PagesAnswered then) {
  if (app.config.before_close_script.empty() || views.empty()) {
    then(std::nullopt);
    return;
  }
  auto flush = std::make_shared<PageFlush>();
  flush->app = app.self;
  flush->then = std::move(then);
  flush->waiting = views.size();
  const auto ms = std::max<long long>(0, app.config.before_close_timeout.count());
  flush->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_flush_timeout,
                                    new FlushHandle(flush), [](gpointer d) { delete static_cast<FlushHandle*>(d); });
  for (WebKitWebView* view : views) {
    webkit_web_view_call_async_javascript_function(view, app.config.before_close_script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_page_answered,
                                                   new FlushHandle(flush));
  }
}

}  // namespace wsh
