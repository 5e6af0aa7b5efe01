// Starting the local engine (`node` running resources/sidecar/server.mjs) and
// echoing its output into the shell's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/state.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/result.hpp"

namespace velmorant_desktop_lib {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What start_engine needs of the platform; each member defaults to the real one
// where there is one, so tests replace only what they fake.
struct EngineHost {
  std::function<wsh::Result<std::filesystem::path>()> resource_dir;
  std::function<wsh::Result<std::filesystem::path>()> app_data_dir;
  std::function<wsh::Result<std::filesystem::path>(std::string_view)> resolve_sidecar;
  std::function<wsh::Result<wsh::SpawnedChild>(const wsh::CommandSpec&)> spawn;
  // Runs the echo of the engine's output; by default a detached thread.
  std::function<void(std::shared_ptr<wsh::EventChannel>)> start_output_echo;
  // Whether the engine's development variables of the user's environment
  // reach it: only in the test build.
  bool pass_development_variables = false;
  // Added to the engine's environment after its own variables (a
  // development run's page origin).
  EnvList extra_environment;
};

// The engine's development and test variables ("VELMORANT_*": extra page
// origins, addresses of fake services...), as child-process removal patterns.
// A release shell takes them out of what the engine inherits; the variables
// the shell sets itself are added afterwards.
inline const std::vector<std::string> ENGINE_DEVELOPMENT_VARIABLES = {"VELMORANT_*"};

// How node runs the engine, added after its own variables: with the full
// collection that the engine runs when it goes idle after heavy work, so the
// memory of large bodies and uploads goes back instead of staying at the peak.
inline const EnvList ENGINE_RUNTIME_ENVIRONMENT = {
    {"NODE_OPTIONS", "--expose-gc"},
};

// The real platform: resource folder and companion executables beside the
// running program, the given data folder, real processes and threads.
EngineHost real_engine_host(std::function<wsh::Result<std::filesystem::path>()> app_data_dir);

// Depth-first search of the whisper folder for a file named "whisper-cli".
// A folder reached again through a link is not searched twice.
std::optional<std::filesystem::path> find_whisper_cli(const std::filesystem::path& whisper_dir);

// The engine's environment, in its fixed order.
EnvList engine_environment(std::uint16_t port, const std::filesystem::path& resources_dir,
                           const std::filesystem::path& app_data_dir);

// Starts the engine on the port; the failure text is shown to the user after
// the "could not start" text. The engine gets a pipe on its standard input
// that the shell never writes: it ends when that pipe closes, so it never
// outlives the shell.
wsh::Result<std::shared_ptr<EngineProcess>> start_engine(std::uint16_t port, const EngineHost& host);

// Writes every output line of the engine as a "backend: " log line; returns
// when the channel has closed.
void forward_engine_output(const std::shared_ptr<wsh::EventChannel>& events);

}  // namespace velmorant_desktop_lib
