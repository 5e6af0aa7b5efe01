#include "app/run.hpp"

#include <pthread.h>

#include <memory>
#include <optional>
#include <string>

#include "app/development.hpp"
#include "app/language.hpp"
#include "app/test_hooks.hpp"
#include "app/updates.hpp"
#include "config/app_config.hpp"
#include "lib/app_info.hpp"
#include "lib/commands.hpp"
#include "lib/engine.hpp"
#include "lib/health.hpp"
#include "lib/log.hpp"
#include "lib/setup.hpp"
#include "lib/speech_model.hpp"
#include "lib/texts.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/text.hpp"
#include "platform/gui/app.hpp"
#include "platform/gui/bridge.hpp"
#include "platform/gui/dialogs.hpp"
#include "platform/gui/window.hpp"

namespace velmorant_config {
const wsh::EmbeddedAssets& embedded_assets();
extern const int window_icon_width;
extern const int window_icon_height;
extern const unsigned char window_icon_rgba[];
}

namespace velmorant_desktop_lib {
namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
constexpr std::size_t MODEL_THREAD_STACK = 2 * 1024 * 1024;

// A page call of the window-shell bridge seen through the shell's own interface.
class BridgeCall final : public PageCall {
 public:
  explicit BridgeCall(wsh::CommandCall call) : call_(std::move(call)) {}
  std::string_view name() const override { return call_.name(); }
  const nlohmann::json& args() const override { return call_.args(); }
  void resolve(nlohmann::json value) override { call_.resolve(std::move(value)); }
  void reject(std::string text) override { call_.reject(std::move(text)); }
  bool from_app_origin() const override { return call_.from_app_origin(); }

 private:
  wsh::CommandCall call_;
};

bool on_command(wsh::CommandCall& call) {
  wsh::AppHandle app = call.app();
  if (!app) return false;
  CommandContext context;
  context.ui_lang = &app->state<UiLang>();
  // The update bodies run as detached tasks and answer their calls themselves.
  context.start_check_updates = [app](std::shared_ptr<PageCall> page_call) {
    spawn_check_updates(std::move(page_call), app);
  };
  context.start_install_update = [app](std::shared_ptr<PageCall> page_call) {
    spawn_install_update(std::move(page_call), app);
  };
  context.memory.gate = &app->state<MemoryReleaseGate>();
  context.memory.release = [app, label = call.window_label()](std::function<void(wsh::Result<wsh::PageMemoryRelease>)> done) {
    if (auto window = app->get_window(label)) {
      window->release_page_memory(std::move(done));
    } else {
      done(wsh::Error{"the window " + label + " is closed"});
    }
  };
  return handle_command(std::make_shared<BridgeCall>(call), context);
}

void focus_main_window(const wsh::AppHandle& app, const wsh::Handover&) {
  app->post([weak = std::weak_ptr<wsh::App>(app)] {
    if (auto a = weak.lock())
      if (auto window = a->get_window("main")) window->present();
  });
}

class ShellSetupHost final : public SetupHost {
 public:
  explicit ShellSetupHost(wsh::AppHandle app) : app_(std::move(app)) {}

  std::uint16_t pick_engine_port() override { return velmorant_desktop_lib::pick_engine_port(); }

  // A plain detached thread with a 2 MiB stack; nobody waits for it.
  void start_speech_model_thread() override {
    struct Job {
      wsh::AppHandle app;
      ModelSettings settings;
    };
    auto* job = new Job{app_, test_hooks::settings<ModelSettings>()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, MODEL_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          std::unique_ptr<Job> job(static_cast<Job*>(p));
          ensure_speech_model(wsh::Result<std::filesystem::path>(job->app->app_data_dir()), job->settings);
          return nullptr;
        },
        job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete job;
      wsh::fatal("failed to spawn thread: " + wsh::os_error_text(rc));
    }
  }

  wsh::Result<std::shared_ptr<EngineProcess>> start_engine(std::uint16_t port) override {
    const std::filesystem::path data_dir = app_->app_data_dir();
    EngineHost host = real_engine_host([data_dir] { return wsh::Result<std::filesystem::path>(data_dir); });
    test_hooks::adjust(host);
    development::adjust(host, app_->origin());
    return velmorant_desktop_lib::start_engine(port, host);
  }

  void prepare_main_window() override { wsh::warm_up_web_process(app_); }

  HealthResult wait_for_engine(std::uint16_t port) override {
    return velmorant_desktop_lib::wait_for_engine(port, test_hooks::settings<HealthSettings>());
  }

  std::string resolve_ui_lang() override { return resolve_lang(app_); }

  // Once the dialog is closed the start is abandoned: without a window the
  // process would otherwise live on, holding the single-instance lock.
  void show_startup_dialog(const std::string& title, const std::string& text) override {
    std::weak_ptr<wsh::App> weak = app_;
    wsh::show_message(app_, wsh::DialogKind::Error, title, text, std::nullopt, [weak](bool) {
      if (auto app = weak.lock()) app->exit(1);
    });
  }

  wsh::Result<wsh::Unit> build_main_window(const MainWindowSpec& spec) override {
    auto window = wsh::WindowBuilder(spec.label, spec.page)
                      .title(spec.title)
                      .inner_size(spec.size.width, spec.size.height)
                      .min_inner_size(spec.min_size.width, spec.min_size.height)
                      .initialization_script(spec.initialization_script)
                      .build(app_);
    if (!window) return wsh::Error{window.error()};
    test_hooks::watch_page(*window.value());
    return wsh::Unit{};
  }

  void spawn_update_check() override {
    spawn_startup_update_check(app_);
  }

  // The start cannot go on: the exit ends the engine (on_run_event) and the
  // process ends with code 1, which gives up the single-instance lock.
  void abandon_start() override { app_->exit(1); }

 private:
  wsh::AppHandle app_;
};

wsh::AppConfig generate_context() {
  wsh::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.scheme = std::string(kAppScheme);
  config.host = std::string(kAppHost);
  config.assets = &velmorant_config::embedded_assets();
  config.dev_server_url = development::server_url();
  config.content_security_policy =
      velmorant_config::content_security_policy(velmorant_config::error_report_origin(velmorant_config::error_report_dsn()));
  config.global_object = std::string(kShellGlobal);
  config.default_window_icon.emplace(
      velmorant_config::window_icon_rgba,
      velmorant_config::window_icon_rgba + velmorant_config::window_icon_width * velmorant_config::window_icon_height * 4);
  auto acl = std::make_shared<wsh::AccessList>();
  for (const std::string& command : velmorant_config::main_window_commands()) acl->allow(command, {"main", true});
  config.access_list = std::move(acl);
  config.log = [](std::string_view line) { write_log_line(line); };
  // Beside the program, never from the environment.
  config.web_extensions_dir = std::string(kWebExtensionsDir);
  // Closing the window (or Ctrl+Q, or a signal) lets the page save what is
  // pending before the engine is ended.
  config.before_close_script = "const flush = window." + std::string(kBeforeCloseGlobal) +
                               "; if (typeof flush === 'function') await flush(); return null;";
  return config;
}

// Constructs the configuration on a thread with a large stack and waits for it.
wsh::AppConfig construct_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  struct Slot {
    std::optional<wsh::AppConfig> config;
  } slot;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        try {
          static_cast<Slot*>(p)->config = generate_context();
        } catch (...) {
          wsh::write_stderr_line("the generated configuration failed during its creation");
          std::_Exit(101);
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) wsh::fatal("unable to create thread with 8MiB stack: " + wsh::os_error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(*slot.config);
}

}  // namespace

void run() {
  wsh::Builder builder;
  builder.single_instance(std::string(kIdentifier), focus_main_window)
      .dialogs()
      .child_processes()
      .command_handler(on_command)
      .manage_new<SidecarState>()
      .manage_new<UiLang>()
      .manage_new<MemoryReleaseGate>()
      .setup([](wsh::AppHandle app) {
        ShellSetupHost host(app);
        app_setup(host, app->state<SidecarState>());
      });

  // Update endpoints must be https unless the insecure setting is on.
  if (auto refused = validate_update_settings(update_settings()))
    wsh::fatal("avvio di Velmorant fallito: plugins.updater: " + format_update_error(*refused));

  const wsh::AppConfig config = construct_context();
  auto app = builder.build(config);
  if (!app) wsh::fatal("avvio di Velmorant fallito: " + app.error());

  builder.run(app.value(), [](wsh::AppHandle a, wsh::RunEvent event) {
    ShellEvent shell_event = ShellEvent::Other;
    if (event == wsh::RunEvent::Ready) shell_event = ShellEvent::Ready;
    if (event == wsh::RunEvent::ExitRequested) shell_event = ShellEvent::ExitRequested;
    if (event == wsh::RunEvent::Exit) shell_event = ShellEvent::Exit;
    on_run_event(shell_event, a->state<SidecarState>());
  });
}

}  // namespace velmorant_desktop_lib
