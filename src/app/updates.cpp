#include "app/updates.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/language.hpp"
#include "app/test_hooks.hpp"
#include "lib/engine.hpp"
#include "lib/state.hpp"
#include "lib/texts.hpp"
#include "lib/update_flow.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/task_runtime.hpp"
#include "platform/gui/dialogs.hpp"

namespace velmorant_desktop_lib {

namespace {

// The update flows on the window shell: native dialogs in the page's
// language, tasks on the shared runtime, the installer started detached. A
// started installer ends the program: the engine first (it holds the
// database), then the windows, then the process with code 0.
class AppUpdateHost final : public UpdateFlowHost {
 public:
  explicit AppUpdateHost(wsh::AppHandle app) : app_(std::move(app)) {}

  UpdateSettings settings() override { return update_settings(); }

  void offer_update(const std::string& version, std::function<void(bool)> answer) override {
    const Messages& texts = messages_for(resolve_lang(app_));
    wsh::show_message(app_, wsh::DialogKind::Info, std::string(texts.update_available_title),
                      std::string(texts.update_available_prefix) + version + std::string(texts.update_available_suffix),
                      std::make_pair(std::string(texts.install_now_label), std::string(texts.later_label)),
                      std::move(answer));
  }

  void show_failure(const std::string& text) override {
    const Messages& texts = messages_for(resolve_lang(app_));
    wsh::show_message(app_, wsh::DialogKind::Error, std::string(texts.update_title),
                      std::string(texts.update_failed_prefix) + text + std::string(texts.update_failed_suffix),
                      std::nullopt, [](bool) {});
  }

  void spawn(std::function<void()> task) override { wsh::TaskRuntime::global().spawn(std::move(task)); }

  wsh::Result<wsh::Unit> start(const std::string& program, const std::vector<std::string>& args) override {
    return wsh::spawn_detached(program, args);
  }

  std::optional<std::string> save_work() override { return app_->save_pages(); }

  void finish() override {
    end_engine(app_->state<SidecarState>());
    app_->run_pre_exit_cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

 private:
  wsh::AppHandle app_;
};

}  // namespace

UpdateSettings update_settings() { return test_hooks::settings<UpdateSettings>(); }

void spawn_startup_update_check(wsh::AppHandle app) {
  auto host = std::make_shared<AppUpdateHost>(std::move(app));
  host->spawn([host] { check_updates_on_startup(host); });
}

void spawn_check_updates(std::shared_ptr<PageCall> call, wsh::AppHandle app) {
  auto host = std::make_shared<AppUpdateHost>(std::move(app));
  host->spawn([call = std::move(call), host] { check_updates(*call, *host); });
}

void spawn_install_update(std::shared_ptr<PageCall> call, wsh::AppHandle app) {
  auto host = std::make_shared<AppUpdateHost>(std::move(app));
  host->spawn([call = std::move(call), host] { install_update(*call, *host); });
}

}  // namespace velmorant_desktop_lib
