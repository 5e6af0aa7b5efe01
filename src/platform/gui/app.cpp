#include "platform/gui/app.hpp"

#include <cxxabi.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/core/net.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/text.hpp"
#include "platform/gui/desktop.hpp"
#include "platform/gui/internal.hpp"

namespace wsh {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

// ---- App::Impl ----

void App::Impl::log(std::string_view line) const {
  if (config.log) {
    config.log(line);
  } else {
    write_stderr_line(line);
  }
}

void App::Impl::emit(RunEvent event) {
  if (!on_event) return;
  AppHandle app = self.lock();
  if (!app) return;
  try {
    on_event(app, event);
  } catch (const std::exception& e) {
    log(std::string("run-event handler failed: ") + e.what());
  } catch (...) {
    log("run-event handler failed");
  }
}

void App::Impl::begin_exit(int code) {
  if (exiting || asking_pages) return;
  std::vector<WebKitWebView*> views;
  for (const auto& [label, window] : windows) {
    if (WebKitWebView* view = window->web_view()) views.push_back(view);
  }
  asking_pages = true;
  ask_pages_before_close(*this, views, [weak = self, code](auto) {
    if (AppHandle app = weak.lock()) {
      app->impl().asking_pages = false;
      app->impl().exit_now(code);
    }
  });
}

void App::Impl::exit_now(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  emit(RunEvent::ExitRequested);
  if (loop_running) {
    gtk_main_quit();
  } else {
    finish_exit();
  }
}

void App::Impl::finish_exit() {
  exiting = true;
  emit(RunEvent::Exit);
  if (AppHandle app = self.lock()) app->run_pre_exit_cleanup();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads (tasks, child-process readers, dialogs) may still be
  // running; static destructors would wait for or race with them.
  std::_Exit(exit_code);
}

void App::Impl::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  windows.erase(it);
  if (exiting) return;
  emit(RunEvent::WindowEvent);
  if (windows.empty()) begin_exit(0);
}

// ---- App ----

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

void* App::find_state(const std::type_info& type) const {
  std::lock_guard lock(impl_->states_mutex);
  auto it = impl_->states.find(std::type_index(type));
  return it == impl_->states.end() ? nullptr : it->second.get();
}

void App::missing_state(const std::type_info& type) const {
  fatal("state not managed: " + demangled_type_name(type));
}

namespace {

struct PostSource {
  std::weak_ptr<App> app;
};

gboolean run_posted(gpointer data) {
  auto* source = static_cast<PostSource*>(data);
  AppHandle app = source->app.lock();
  if (!app) return G_SOURCE_REMOVE;
  App::Impl& impl = app->impl();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(impl.post_mutex);
    batch.swap(impl.posted);
    impl.post_scheduled = false;
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      impl.log(std::string("task on the main thread failed: ") + e.what());
    } catch (...) {
      impl.log("task on the main thread failed");
    }
  }
  return G_SOURCE_REMOVE;
}

void free_post_source(gpointer data) { delete static_cast<PostSource*>(data); }

}  // namespace

void App::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->post_mutex);
    impl_->posted.push_back(std::move(task));
    if (impl_->post_scheduled) return;
    impl_->post_scheduled = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostSource{weak_from_this()},
                  free_post_source);
}

bool App::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, window] : impl_->windows) out.push_back(window);
  return out;
}

const AppConfig& App::config() const { return impl_->config; }
const std::string& App::origin() const { return impl_->origin; }
const std::filesystem::path& App::resource_dir() const { return impl_->resource_dir; }
const std::filesystem::path& App::app_data_dir() const { return impl_->app_data_dir; }
const AssetTable& App::assets() const { return *impl_->assets; }

void App::exit(int code) {
  post([weak = weak_from_this(), code] {
    if (AppHandle app = weak.lock()) app->impl().begin_exit(code);
  });
}

std::optional<std::string> App::save_pages() {
  if (on_main_thread()) return "the pages cannot be asked from the main thread";
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> answered = answer->get_future();
  post([weak = weak_from_this(), answer] {
    AppHandle app = weak.lock();
    if (!app || app->impl().exiting || app->impl().asking_pages) {
      answer->set_value("the program is closing");
      return;
    }
    std::vector<WebKitWebView*> views;
    for (const auto& [label, window] : app->impl().windows) {
      if (WebKitWebView* view = window->web_view()) views.push_back(view);
    }
    ask_pages_before_close(app->impl(), views,
                           [answer](std::optional<std::string> failure) { answer->set_value(std::move(failure)); });
  });
  // The pages' own limit bounds the answer; the margin covers a busy loop.
  const auto limit = impl_->config.before_close_timeout + std::chrono::seconds(10);
  if (answered.wait_for(limit) != std::future_status::ready) return "the window did not answer";
  try {
    return answered.get();
  } catch (const std::future_error&) {  // the loop ended before the question ran
    return "the program is closing";
  }
}

void App::run_pre_exit_cleanup() {
  if (!on_main_thread()) {
    // GTK belongs to the main thread: the clean-up runs there, and this thread
    // waits for it a bounded time (the main thread may be busy or gone).
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([weak = weak_from_this(), done] {
      if (AppHandle app = weak.lock()) app->run_pre_exit_cleanup();
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(5));
    std::fflush(stdout);
    std::fflush(stderr);
    return;
  }
  if (impl_->cleaned_up) return;
  impl_->cleaned_up = true;
  impl_->exiting = true;
  // Closing the web views lets WebKit hand what it holds (local storage) to
  // its storage process before this one ends.
  auto windows = impl_->windows;
  for (auto& [label, window] : windows) {
    if (GtkWindow* gtk = window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(gtk));
  }
  impl_->windows.clear();
  if (impl_->warm_view) {
    gtk_widget_destroy(GTK_WIDGET(impl_->warm_view.get()));
    impl_->warm_view.reset();
  }
  impl_->web_context.reset();
  // Let the messages of the closing views go out, within bounds: a page's
  // timers could keep the loop busy for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (!g_main_context_iteration(nullptr, FALSE)) break;
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// ---- Builder ----

struct Builder::Impl {
  struct PendingComponent {
    Component component;
    // The single-instance guard, which needs the handle and the callback.
    std::optional<std::pair<std::string, std::function<void(AppHandle, Handover)>>> guard;
  };
  std::vector<PendingComponent> components;
  std::function<bool(CommandCall&)> command_handler;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::optional<std::string> duplicate_state;
  std::function<void(AppHandle)> setup_hook;
  bool dialogs = false;
  bool child_processes = false;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(std::string identifier,
                                  std::function<void(AppHandle, Handover)> callback) {
  Impl::PendingComponent pending;
  pending.component.name = "single-instance";
  pending.guard.emplace(std::move(identifier), std::move(callback));
  impl_->components.push_back(std::move(pending));
  return *this;
}

Builder& Builder::dialogs() {
  if (impl_->dialogs) return *this;
  impl_->dialogs = true;
  return component("dialog", {}, dialog_page_script(), dialog_plugin());
}

Builder& Builder::child_processes() {
  if (impl_->child_processes) return *this;
  impl_->child_processes = true;
  return component("shell", {}, shell_page_script(), shell_plugin());
}

Builder& Builder::component(std::string name, std::function<Result<Unit>(AppHandle)> setup,
                            std::string page_script, PluginHandler commands) {
  Impl::PendingComponent pending;
  pending.component =
      Component{std::move(name), std::move(setup), std::move(page_script), std::move(commands)};
  impl_->components.push_back(std::move(pending));
  return *this;
}

Builder& Builder::command_handler(std::function<bool(CommandCall&)> handler) {
  impl_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::add_state(const std::type_info& type, std::shared_ptr<void> value) {
  std::type_index index(type);
  for (const auto& [existing, _] : impl_->states) {
    if (existing == index) {
      impl_->duplicate_state = demangled_type_name(type);
      return *this;
    }
  }
  impl_->states.emplace_back(index, std::move(value));
  return *this;
}

Builder& Builder::setup(std::function<void(AppHandle)> hook) {
  impl_->setup_hook = std::move(hook);
  return *this;
}

namespace {

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !g_ascii_isalpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The program's own argument vector, as the kernel keeps it.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

gboolean on_exit_signal(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<App>*>(data);
  if (AppHandle app = weak->lock()) app->impl().begin_exit(0);
  return G_SOURCE_CONTINUE;
}

void free_weak_app(gpointer data) { delete static_cast<std::weak_ptr<App>*>(data); }

}  // namespace

namespace {

// Without a GPU render node the web view's DMA-BUF renderer has no device to
// share buffers with and renders in software at about twice the memory of
// WebKit's older path; use that one there, unless the user chose already.
// Runs before WebKit starts and before the layer starts any thread.
void choose_web_renderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

Result<AppHandle> Builder::build(const AppConfig& config) {
  if (impl_->duplicate_state) {
    return Error{"state managed twice: " + *impl_->duplicate_state};
  }
  if (config.identifier.empty()) return Error{"the app identifier is empty"};
  if (!valid_scheme(config.scheme)) return Error{"invalid app scheme \"" + config.scheme + "\""};
  if (config.host.empty()) return Error{"the app host is empty"};
  if (config.assets == nullptr) return Error{"no embedded assets"};
  if (config.default_window_icon && config.default_window_icon->size() != 128u * 128u * 4u) {
    return Error{"default window icon: expected 65536 bytes of 128 x 128 RGBA, got " +
                 std::to_string(config.default_window_icon->size())};
  }
  choose_web_renderer();

  auto impl = std::make_unique<App::Impl>();
  impl->config = config;
  impl->origin = ascii_lower(config.scheme) + "://" + ascii_lower(config.host);
  if (!config.dev_server_url.empty()) {
    auto dev_origin = loopback_dev_origin(config.dev_server_url);
    if (!dev_origin) return Error{"development server: " + dev_origin.error()};
    impl->origin = *dev_origin;
  }
  auto resources = resource_dir();
  if (!resources) return Error{"resource folder: " + resources.error()};
  impl->resource_dir = *resources;
  impl->app_data_dir = app_data_dir(config.identifier);
  impl->storage_dir = config.webview_storage_dir.empty() ? impl->app_data_dir / "webview"
                                                         : config.webview_storage_dir;
  impl->assets.emplace(*config.assets);
  impl->main_thread = std::this_thread::get_id();
  impl->command_handler = std::move(impl_->command_handler);
  impl->setup_hook = std::move(impl_->setup_hook);
  for (auto& [type, value] : impl_->states) impl->states.emplace(type, std::move(value));
  impl_->states.clear();

  auto app = std::make_shared<App>(std::move(impl));
  App::Impl& a = app->impl();
  a.self = app;

  // The single-instance guard comes before the display: a second copy hands
  // over even where it could not open a window of its own.
  for (auto& pending : impl_->components) {
    if (!pending.guard) continue;
    auto& [identifier, callback] = *pending.guard;
    Handover self;
    std::error_code ec;
    self.cwd = std::filesystem::current_path(ec).string();
    self.args = own_arguments();
    std::weak_ptr<App> weak = app;
    auto outcome = SingleInstance::acquire(
        identifier, user_runtime_dir(), std::move(self),
        [weak](std::function<void()> task) {
          if (AppHandle strong = weak.lock()) strong->post(std::move(task));
        },
        [weak, callback](Handover handover) {
          AppHandle strong = weak.lock();
          if (strong && callback) callback(strong, std::move(handover));
        });
    if (!outcome) return Error{"single instance: " + outcome.error()};
    switch (outcome->kind) {
      case SingleInstanceOutcome::Kind::Primary:
        a.single_instance = std::move(outcome->primary);
        break;
      case SingleInstanceOutcome::Kind::HandedOver:
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
      case SingleInstanceOutcome::Kind::Standalone:
        a.log("single instance: the running copy does not answer; running on its own");
        break;
    }
  }

  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  if (config.default_window_icon)
    gtk_window_set_default_icon(pixbuf_from_rgba(*config.default_window_icon, 128, 128).get());

  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_exit_signal,
                           new std::weak_ptr<App>(app), free_weak_app);
  }

  for (auto& pending : impl_->components) {
    if (pending.guard) continue;  // taken above
    Component& component = pending.component;
    if (component.setup) {
      auto done = component.setup(app);
      if (!done) return Error{"component " + component.name + ": " + done.error()};
    }
    a.components.push_back(std::move(component));
  }
  impl_->components.clear();
  return app;
}

namespace {

gboolean start_app(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<App>*>(data);
  AppHandle app = weak->lock();
  if (!app) return G_SOURCE_REMOVE;
  App::Impl& impl = app->impl();
  if (impl.setup_hook) {
    try {
      impl.setup_hook(app);
    } catch (const std::exception& e) {
      fatal(std::string("setup hook failed: ") + e.what());
    } catch (...) {
      fatal("setup hook failed");
    }
  }
  impl.emit(RunEvent::Ready);
  return G_SOURCE_REMOVE;
}

}  // namespace

void Builder::run(AppHandle app, std::function<void(AppHandle, RunEvent)> on_event) {
  if (!app) fatal("run: no application");
  App::Impl& impl = app->impl();
  if (!app->on_main_thread()) fatal("run: not on the thread that built the application");
  impl.on_event = std::move(on_event);
  // Highest priority: the setup hook runs before any other source (posted
  // tasks, signals, window events) is dispatched, and the loop waits for it.
  g_idle_add_full(G_PRIORITY_HIGH - 100, start_app, new std::weak_ptr<App>(app), free_weak_app);
  impl.loop_running = true;
  if (!impl.exiting) gtk_main();
  impl.loop_running = false;
  impl.finish_exit();
}

}  // namespace wsh
