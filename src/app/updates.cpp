#include "app/updates.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "app/language.hpp"
#include "app/test_hooks.hpp"
#include "lib/engine.hpp"
#include "lib/log.hpp"
#include "lib/state.hpp"
#include "lib/texts.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/task_runtime.hpp"
#include "platform/gui/dialogs.hpp"

namespace velmorant_desktop_lib {

namespace {

// A started installer ends the program: the engine first (it holds the
// database), then the windows, then the process with code 0.
class AppInstallHost final : public InstallHost {
 public:
  explicit AppInstallHost(wsh::AppHandle app) : app_(std::move(app)) {}
  wsh::Result<wsh::Unit> start(const std::string& program, const std::vector<std::string>& args) override {
    return wsh::spawn_detached(program, args);
  }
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

enum class UpdateStage { Build, Check };
using FlowFailure = std::function<void(UpdateStage, const std::string& text)>;

struct OpenedFlow {
  UpdateChecker checker;
  std::optional<AvailableUpdate> update;  // none: no newer version
};

// The opening every update flow shares: a checker of its own from the
// settings, then a fresh check unless the flow installs an offer the user has
// already accepted. A failure goes to `failed` and ends the flow.
std::optional<OpenedFlow> open_update_flow(const FlowFailure& failed,
                                           std::optional<AvailableUpdate> accepted = std::nullopt) {
  auto checker = build_updater(update_settings());
  if (auto* e = std::get_if<UpdateError>(&checker)) {
    failed(UpdateStage::Build, format_update_error(*e));
    return std::nullopt;
  }
  OpenedFlow flow{std::move(std::get<UpdateChecker>(checker)), std::move(accepted)};
  if (flow.update) return flow;
  CheckOutcome outcome = check_for_update(flow.checker);
  if (auto* e = std::get_if<UpdateError>(&outcome)) {
    failed(UpdateStage::Check, format_update_error(*e));
    return std::nullopt;
  }
  if (auto* update = std::get_if<AvailableUpdate>(&outcome)) flow.update = std::move(*update);
  return flow;
}

// Download, signature check and installer; returns only on failure.
std::optional<std::string> install(const OpenedFlow& flow, const wsh::AppHandle& app) {
  AppInstallHost host(app);
  if (auto failure = apply_update(flow.checker, *flow.update, log_download_progress, [] {}, host))
    return format_update_error(*failure);
  return std::nullopt;
}

void show_update_failure(const wsh::AppHandle& app, const std::string& error_text) {
  const Messages& texts = messages_for(resolve_lang(app));
  wsh::show_message(app, wsh::DialogKind::Error, std::string(texts.update_title),
                    std::string(texts.update_failed_prefix) + error_text + std::string(texts.update_failed_suffix),
                    std::nullopt, [](bool) {});
}

// After the user accepted the prompt: install what the start-up check found.
void install_prompted_update(AvailableUpdate update, const wsh::AppHandle& app) {
  auto report = [&app](const std::string& text) {
    write_log_line("installazione aggiornamento: " + text);
    show_update_failure(app, text);
  };
  auto flow = open_update_flow([&](UpdateStage, const std::string& text) { report(text); }, std::move(update));
  if (!flow) return;
  if (auto failure = install(*flow, app)) report(*failure);
}

void check_updates_on_startup(const wsh::AppHandle& app) {
  auto flow = open_update_flow([](UpdateStage stage, const std::string& text) {
    write_log_line((stage == UpdateStage::Build ? "updater non configurato: " : "check aggiornamenti: ") + text);
  });
  if (!flow || !flow->update) return;
  const std::string version = flow->update->version;
  write_log_line("aggiornamento disponibile: " + version);
  const Messages& texts = messages_for(resolve_lang(app));
  auto offered = std::make_shared<AvailableUpdate>(std::move(*flow->update));
  wsh::show_message(app, wsh::DialogKind::Info, std::string(texts.update_available_title),
                    std::string(texts.update_available_prefix) + version + std::string(texts.update_available_suffix),
                    std::make_pair(std::string(texts.install_now_label), std::string(texts.later_label)),
                    [app, offered](bool accepted) {
                      if (!accepted) return;
                      wsh::TaskRuntime::global().spawn(
                          [app, offered] { install_prompted_update(std::move(*offered), app); });
                    });
}

FlowFailure reject_call(const std::shared_ptr<PageCall>& call) {
  return [call](UpdateStage, const std::string& text) { call->reject(text); };
}

void check_updates(const std::shared_ptr<PageCall>& call) {
  auto flow = open_update_flow(reject_call(call));
  if (!flow) return;
  if (flow->update) write_log_line("aggiornamento disponibile (su richiesta): " + flow->update->version);
  call->resolve(update_check_result(flow->update));
}

void install_update(const std::shared_ptr<PageCall>& call, const wsh::AppHandle& app) {
  auto flow = open_update_flow(reject_call(call));
  if (!flow) return;
  if (!flow->update) {
    call->resolve(nullptr);
    return;
  }
  write_log_line("download aggiornamento " + flow->update->version + " (su richiesta)…");
  if (auto failure = install(*flow, app)) call->reject(*failure);
}

}  // namespace

UpdateSettings update_settings() { return test_hooks::settings<UpdateSettings>(); }

void spawn_startup_update_check(wsh::AppHandle app) {
  wsh::TaskRuntime::global().spawn([app = std::move(app)] { check_updates_on_startup(app); });
}

void spawn_check_updates(std::shared_ptr<PageCall> call) {
  wsh::TaskRuntime::global().spawn([call = std::move(call)] { check_updates(call); });
}

void spawn_install_update(std::shared_ptr<PageCall> call, wsh::AppHandle app) {
  wsh::TaskRuntime::global().spawn([call = std::move(call), app = std::move(app)] { install_update(call, app); });
}

}  // namespace velmorant_desktop_lib
