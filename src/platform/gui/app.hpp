// The application: builder, handle, managed values, event loop and exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/core/acl.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/result.hpp"
#include "platform/core/single_instance.hpp"
#include "platform/core/task_runtime.hpp"

namespace wsh {

class App;
class Window;
class CommandCall;
using AppHandle = std::shared_ptr<App>;

enum class RunEvent {
  Ready,          // the setup hook has run; the loop handles events from now on
  ExitRequested,  // the loop is about to end (last window closed, signal, exit())
  Exit,           // the loop has ended; the process ends after this event
  WindowEvent,    // a window was closed
};

struct AppConfig {
  std::string identifier;    // names the data folder and the single-instance objects
  std::string product_name;  // default window title
  std::string version;
  // The page origin is <scheme>://<host>, served from `assets`.
  std::string scheme;
  std::string host = "localhost";
  const EmbeddedAssets* assets = nullptr;
  // Development runs only: the pages come from this loopback server
  // (http://localhost:<port>/ and the like, see loopback_dev_origin) instead
  // of `assets`, and its origin is the app's own for navigation, page
  // scripts and commands. Any other address fails the build. Empty: off.
  std::string dev_server_url;
  std::string content_security_policy;  // base policy of HTML answers (empty: none)
  // Name of the page's global script object (window.<name>.invoke); empty: the
  // bridge script is not injected.
  std::string global_object;
  // Which commands pages may call; null means an empty list (only the app's
  // own commands, from pages of the app origin).
  std::shared_ptr<const AccessList> access_list;
  // 128 x 128 RGBA pixels, rows from the top: the icon of windows without one.
  std::optional<std::vector<unsigned char>> default_window_icon;
  // Where the web view keeps local storage, caches and the like; empty:
  // "<app data dir>/webview".
  std::filesystem::path webview_storage_dir;
  // A folder of web process extensions, relative to the program's folder
  // (or absolute): every web process loads the libraries in it and is told
  // the app origin. Empty, or a folder holding none: no extension.
  std::filesystem::path web_extensions_dir;
  // Diagnostic lines of the layer (refused navigations, failed downloads...);
  // default: written to stderr as they are.
  std::function<void(std::string_view)> log;
  // Called on the main thread when a download ends: the saved file, or the
  // failure text.
  std::function<void(const Result<std::filesystem::path>&)> on_download_finished;
  // Before a window closes and before the app ends (close button, Ctrl+Q, a
  // signal, exit()), this async function body runs in each open page (say,
  // to save what is pending); the close goes on once every page has answered,
  // or after `before_close_timeout`. Empty: pages are not asked.
  std::string before_close_script;
  std::chrono::milliseconds before_close_timeout{2000};
};

class App : public std::enable_shared_from_this<App> {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The managed value of type T; a missing one ends the program (fatal).
  template <class T>
  T& state() {
    if (void* value = find_state(typeid(T))) return *static_cast<T*>(value);
    missing_state(typeid(T));
  }
  template <class T>
  T* try_state() {
    return static_cast<T*>(find_state(typeid(T)));
  }

  // Runs the task on the main thread, after what is already queued. Any thread.
  void post(std::function<void()> task);
  bool on_main_thread() const;

  // Main thread only.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  const AppConfig& config() const;
  // "<scheme>://<host>", or the development server's origin.
  const std::string& origin() const;
  const std::filesystem::path& resource_dir() const;
  const std::filesystem::path& app_data_dir() const;
  const AssetTable& assets() const;
  TaskRuntime& tasks() const { return TaskRuntime::global(); }

  // Ends the program the normal way (the pages asked before closing, then
  // ExitRequested, Exit, pre-exit clean-up) with the code. Any thread; a
  // second request while exiting is ignored.
  void exit(int code);
  void request_exit() { exit(0); }
  // Asks every open page to save what is pending, as before a close (the
  // before-close script, within its time limit), and closes nothing. Any
  // thread but the main one: waits for the answers. Nothing when every page
  // saved, else the failure's text (a page's error, the time limit, the
  // program already closing).
  std::optional<std::string> save_pages();
  // Closes the windows and lets the web view finish its writes. Runs once;
  // call it before ending the process by another road (e.g. an installer).
  void run_pre_exit_cleanup();

  Impl& impl() { return *impl_; }

 private:
  void* find_state(const std::type_info& type) const;
  [[noreturn]] void missing_state(const std::type_info& type) const;

  std::unique_ptr<Impl> impl_;
};

// A component's handler for the commands "plugin:<group>|<name>": returns
// false for a name it does not know.
using PluginHandler = std::function<bool(CommandCall&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Components, set up in registration order while the app is built.
  // A second copy of the program hands its working folder and arguments over
  // to the first and ends with code 0 during build; the first gets them in
  // `callback` on its main thread.
  Builder& single_instance(std::string identifier,
                           std::function<void(AppHandle, Handover)> callback);
  // Native message dialogs: the page gets window.<global>.dialog (message,
  // confirm) and alert/confirm routed to "plugin:dialog|message|confirm".
  Builder& dialogs();
  // Child processes: the page gets window.<global>.shell.open and its links
  // for a new window (http, https, mailto, tel) become "plugin:shell|open".
  Builder& child_processes();
  // Any other component: a setup step run during build, its page script
  // (added after the bridge script) and its "plugin:<name>|..." commands.
  Builder& component(std::string name, std::function<Result<Unit>(AppHandle)> setup = {},
                     std::string page_script = {}, PluginHandler commands = {});

  // The app's own commands (names without "plugin:"); false = not handled,
  // which fails the call with "Command <name> not found".
  Builder& command_handler(std::function<bool(CommandCall&)> handler);

  // One managed value per type, kept for the life of the app.
  template <class T>
  Builder& manage(T value) {
    return add_state(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // The same for types that cannot be moved (a value holding a mutex).
  template <class T, class... Args>
  Builder& manage_new(Args&&... args) {
    return add_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }

  // Runs once on the main thread when the loop is ready, before anything else.
  Builder& setup(std::function<void(AppHandle)> hook);

  // Main thread. Initialises GTK and sets the components up.
  Result<AppHandle> build(const AppConfig& config);

  // Runs the event loop; ends the process, never returns.
  [[noreturn]] void run(AppHandle app, std::function<void(AppHandle, RunEvent)> on_event);

  struct Impl;

 private:
  Builder& add_state(const std::type_info& type, std::shared_ptr<void> value);
  std::unique_ptr<Impl> impl_;
};

// The readable full name of a type, e.g. "my_app::Settings".
std::string demangled_type_name(const std::type_info& type);

}  // namespace wsh
