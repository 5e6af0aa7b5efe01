/*
 * Runs the updater for three entry points: the start-up check that offers an update to the user,
 * and the page's check and install commands. Each flow begins with open_update_flow, which builds
 * a fresh checker from the host's settings and then checks, unless an offer the user has already
 * accepted is passed in. Each flow passes its own failure callback, which logs the text, shows it,
 * or rejects the page call. Installing goes through apply_update, where the host saves the work,
 * starts the installer and ends the program. An accepted start-up offer is installed on a task
 * given to host.spawn.
 */
#include "lib/update_flow.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "lib/log.hpp"

namespace velmorant_desktop_lib {
namespace {

// Tells a settings failure apart from a check failure; only the start-up flow's log line uses it.
enum class UpdateStage { Build, Check };
using FlowFailure = std::function<void(UpdateStage, const std::string& text)>;

struct OpenedFlow {
  UpdateChecker checker;
  std::optional<AvailableUpdate> update;  // none: no newer version
};

// The opening every flow shares: a checker of its own from the settings,
// then a fresh check unless the flow installs an offer the user has already
// accepted. A failure goes to `failed` and ends the flow.
std::optional<OpenedFlow> open_update_flow(UpdateFlowHost& host, const FlowFailure& failed,
                                           std::optional<AvailableUpdate> accepted = std::nullopt) {
  auto checker = build_updater(host.settings());
  if (auto* e = std::get_if<UpdateError>(&checker)) {
    failed(UpdateStage::Build, format_update_error(*e));
    return std::nullopt;
  }
  OpenedFlow flow{std::move(std::get<UpdateChecker>(checker)), std::move(accepted)};
  // An accepted offer is installed as offered, without a second check; the settings are still
  // validated again by build_updater.
  if (flow.update) return flow;
  CheckOutcome outcome = check_for_update(flow.checker);
  if (auto* e = std::get_if<UpdateError>(&outcome)) {
    failed(UpdateStage::Check, format_update_error(*e));
    return std::nullopt;
  }
  // NoUpdate leaves update empty.
  if (auto* update = std::get_if<AvailableUpdate>(&outcome)) flow.update = std::move(*update);
  return flow;
}

// Download, signature check, saving and installer; returns only on failure.
std::optional<std::string> install(const OpenedFlow& flow, UpdateFlowHost& host) {
  // Needs flow.update to be set. Progress goes to the log, and the finished callback does nothing.
  if (auto failure = apply_update(flow.checker, *flow.update, log_download_progress, [] {}, host))
    return format_update_error(*failure);
  return std::nullopt;
}

// After the user accepted the offer: install what the start-up check found.
void install_offered_update(AvailableUpdate update, UpdateFlowHost& host) {
  // Failures of an accepted install are both logged and shown to the user.
  auto report = [&host](const std::string& text) {
    write_log_line("installazione aggiornamento: " + text);
    host.show_failure(text);
  };
  auto flow = open_update_flow(host, [&](UpdateStage, const std::string& text) { report(text); }, std::move(update));
  if (!flow) return;
  if (auto failure = install(*flow, host)) report(*failure);
}

// The call is captured by reference, so the returned function is only used while the caller's call
// is alive.
FlowFailure reject_call(PageCall& call) {
  return [&call](UpdateStage, const std::string& text) { call.reject(text); };
}

}  // namespace

void check_updates_on_startup(const std::shared_ptr<UpdateFlowHost>& host) {
  auto flow = open_update_flow(*host, [](UpdateStage stage, const std::string& text) {
    write_log_line((stage == UpdateStage::Build ? "updater non configurato: " : "check aggiornamenti: ") + text);
  });
  if (!flow || !flow->update) return;
  const std::string version = flow->update->version;
  write_log_line("aggiornamento disponibile: " + version);
  // The offer is held by shared pointer because the answer callback can run after this function
  // returns; the copied host pointer keeps the host alive as well.
  auto offered = std::make_shared<AvailableUpdate>(std::move(*flow->update));
  host->offer_update(version, [host, offered](bool accepted) {
    if (!accepted) {
      write_log_line("aggiornamento rimandato: " + offered->version);
      return;
    }
    host->spawn([host, offered] { install_offered_update(std::move(*offered), *host); });
  });
}

void check_updates(PageCall& call, UpdateFlowHost& host) {
  auto flow = open_update_flow(host, reject_call(call));
  if (!flow) return;
  if (flow->update) write_log_line("aggiornamento disponibile (su richiesta): " + flow->update->version);
  call.resolve(update_check_result(flow->update));
}

void install_update(PageCall& call, UpdateFlowHost& host) {
  auto flow = open_update_flow(host, reject_call(call));
  if (!flow) return;
  if (!flow->update) {
    // Resolves with null when nothing is newer; on a successful install the call is never
    // resolved, because the host ends the program.
    call.resolve(nullptr);
    return;
  }
  write_log_line("download aggiornamento " + flow->update->version + " (su richiesta)…");
  if (auto failure = install(*flow, host)) call.reject(*failure);
}

}  // namespace velmorant_desktop_lib
