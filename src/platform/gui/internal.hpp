// What the parts of the GUI layer share with each other (not for users).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "platform/gui/app.hpp"
#include "platform/gui/bridge.hpp"
#include "platform/gui/glib_ptr.hpp"
#include "platform/gui/window.hpp"

namespace wsh {

struct Component {
  std::string name;
  std::function<Result<Unit>(AppHandle)> setup;
  std::string page_script;  // "__WSH_GLOBAL__" stands for the global's name (JSON text)
  PluginHandler commands;   // "plugin:<name>|..."
};

struct App::Impl {
  AppConfig config;
  std::string origin;  // lower-case "<scheme>://<host>", or the development server's origin
  std::filesystem::path resource_dir;
  std::filesystem::path app_data_dir;
  std::filesystem::path storage_dir;
  std::optional<AssetTable> assets;
  std::thread::id main_thread;
  std::weak_ptr<App> self;

  mutable std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::vector<Component> components;
  std::function<bool(CommandCall&)> command_handler;
  std::function<void(AppHandle)> setup_hook;
  std::function<void(AppHandle, RunEvent)> on_event;
  std::unique_ptr<SingleInstance> single_instance;

  // Main thread only.
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  GObjectPtr<WebKitWebContext> web_context;
  // A hidden web view whose web process starts while the setup hook runs;
  // the first window's view shares that process.
  GObjectPtr<WebKitWebView> warm_view;
  bool loop_running = false;
  bool asking_pages = false;  // the exit waits for the pages' before-close answers
  bool exiting = false;
  bool cleaned_up = false;
  int exit_code = 0;

  std::mutex post_mutex;
  std::deque<std::function<void()>> posted;
  bool post_scheduled = false;

  void log(std::string_view line) const;
  void emit(RunEvent event);
  void begin_exit(int code);           // main thread: asks the pages, then exit_now
  void exit_now(int code);             // main thread
  [[noreturn]] void finish_exit();     // main thread, after the loop
  void window_destroyed(const std::string& label);  // main thread
};

struct CommandCall::State {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string page_url;
  bool page_is_local = false;  // the page is of the app origin
  std::weak_ptr<App> app;
  std::atomic<bool> answered{false};
  // Owned references, released on the main thread.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  ~State();
  // Sends {"ok":true,"value":..} or {"ok":false,"error":".."} once.
  void answer(bool ok, nlohmann::json payload);
};

// bridge.cpp
std::string bridge_handler_name();
std::string bridge_script(const AppConfig& config);
std::string component_script(const Component& component, const AppConfig& config);
// Handles one message of a window's page (main thread).
void handle_page_message(const AppHandle& app, const std::string& window_label,
                         WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
// Built-in and component commands (bridge.cpp, dialogs.cpp).
PluginHandler app_plugin();
PluginHandler window_plugin();
PluginHandler dialog_plugin();
PluginHandler shell_plugin();
std::string dialog_page_script();
std::string shell_page_script();

struct Window::Impl {
  std::string label;
  std::weak_ptr<App> app;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
};

// window.cpp: the one web context of the app's views, made on first use.
WebKitWebContext* shared_web_context(App::Impl& app);
// window.cpp: an icon from RGBA pixels, rows from the top.
GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const std::vector<unsigned char>& rgba, int width, int height);
// app_scheme.cpp
bool is_app_origin_url(const App::Impl& app, std::string_view url);
void register_app_scheme(WebKitWebContext* context, App::Impl& app);
// web_extensions.cpp: points the context at the app's web process extensions.
void load_web_extensions(WebKitWebContext* context, App::Impl& app);
// downloads.cpp
void watch_downloads(WebKitWebContext* context, App::Impl& app);
// view_signals.cpp
void connect_bridge_messages(WebKitUserContentManager* manager, const App::Impl& app,
                             const std::string& label);
void connect_view_signals(WebKitWebView* view, GtkWidget* window, const App::Impl& app,
                          const std::string& label);

}  // namespace wsh
