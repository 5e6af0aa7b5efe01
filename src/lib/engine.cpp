#include "lib/engine.hpp"

#include <set>
#include <system_error>
#include <thread>

#include "lib/log.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/text.hpp"

namespace velmorant_desktop_lib {
namespace fs = std::filesystem;

namespace {

// A path as text: the bytes of a Linux path, made valid UTF-8.
std::string path_text(const fs::path& p) { return wsh::utf8_lossy(p.native()); }

// Whether anything exists at the path, links followed.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

class ChildEngine final : public EngineProcess {
 public:
  explicit ChildEngine(std::shared_ptr<wsh::ChildProcess> child) : child_(std::move(child)) {}
  wsh::Result<wsh::Unit> kill() override { return child_->kill(); }

 private:
  std::shared_ptr<wsh::ChildProcess> child_;
};

std::string tool_or_name(const fs::path& p, const char* bare) { return exists_followed(p) ? path_text(p) : bare; }

}  // namespace

EngineHost real_engine_host(std::function<wsh::Result<fs::path>()> app_data_dir) {
  EngineHost host;
  host.resource_dir = [] { return wsh::resource_dir(); };
  host.app_data_dir = std::move(app_data_dir);
  host.resolve_sidecar = [](std::string_view name) { return wsh::resolve_sidecar(name); };
  host.spawn = [](const wsh::CommandSpec& spec) { return wsh::spawn(spec); };
  host.start_output_echo = [](std::shared_ptr<wsh::EventChannel> events) {
    std::thread(forward_engine_output, std::move(events)).detach();
  };
  return host;
}

std::optional<fs::path> find_whisper_cli(const fs::path& whisper_dir) {
  std::vector<fs::path> stack{whisper_dir};
  // Folders by their real path, so a link back up is walked once.
  std::set<fs::path> visited;
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code real_ec;
    const fs::path real = fs::canonical(folder, real_ec);
    if (real_ec || !fs::is_directory(real, real_ec)) continue;
    if (!visited.insert(real).second) continue;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path entry = it->path();
      std::error_code dir_ec;
      if (fs::is_directory(entry, dir_ec)) {
        stack.push_back(entry);
        continue;
      }
      if (entry.filename().native() == "whisper-cli") return entry;
    }
  }
  return std::nullopt;
}

EnvList engine_environment(std::uint16_t port, const fs::path& resources_dir, const fs::path& app_data_dir) {
  const fs::path whisper = find_whisper_cli(resources_dir / "whisper").value_or("whisper-cli");
  return {
      {"PORT", std::to_string(port)},
      {"HOST", "127.0.0.1"},
      {"NODE_ENV", "production"},
      {"VELMORANT_SIDECAR", "1"},
      {"SQLITE_PATH", path_text(app_data_dir / "db" / "velmorant.db")},
      {"MEDIA_STORAGE_DIR", path_text(app_data_dir / "media")},
      {"MIGRATIONS_DIR", path_text(resources_dir / "sidecar" / "migrations")},
      {"WHISPER_BIN", path_text(whisper)},
      {"WHISPER_MODEL", path_text(app_data_dir / "models" / "ggml-small-q5_1.bin")},
      {"FFMPEG_BIN", tool_or_name(resources_dir / "ffmpeg" / "ffmpeg", "ffmpeg")},
      {"FFPROBE_BIN", tool_or_name(resources_dir / "ffmpeg" / "ffprobe", "ffprobe")},
  };
}

wsh::Result<std::shared_ptr<EngineProcess>> start_engine(std::uint16_t port, const EngineHost& host) {
  auto resource_dir = host.resource_dir();
  if (!resource_dir) wsh::fatal("resource dir non risolvibile: " + resource_dir.error());
  const fs::path resources = resource_dir.value() / "resources";

  auto data_dir = host.app_data_dir();
  if (!data_dir) return wsh::Error{"app data dir: " + data_dir.error()};

  const fs::path script = resources / "sidecar" / "server.mjs";
  if (!exists_followed(script)) return wsh::Error{"bundle backend assente: " + path_text(script)};

  for (const char* name : {"db", "media", "models"}) {
    std::error_code ec;
    fs::create_directories(data_dir.value() / name, ec);
    if (ec) return wsh::Error{std::string("creazione ") + name + ": " + wsh::os_error_text(ec.value())};
  }

  wsh::CommandSpec spec;
  spec.env = engine_environment(port, resources, data_dir.value());
  spec.env.insert(spec.env.end(), ENGINE_RUNTIME_ENVIRONMENT.begin(), ENGINE_RUNTIME_ENVIRONMENT.end());
  spec.env.insert(spec.env.end(), host.extra_environment.begin(), host.extra_environment.end());
  spec.input = wsh::ChildInput::HeldPipe;
  if (!host.pass_development_variables) spec.env_remove = ENGINE_DEVELOPMENT_VARIABLES;

  auto node = host.resolve_sidecar("node");
  if (!node) return wsh::Error{"risoluzione sidecar node: " + node.error()};
  spec.program = node.value();
  spec.args = {script.native()};

  auto child = host.spawn(spec);
  if (!child) return wsh::Error{"spawn: " + child.error()};

  host.start_output_echo(child.value().events);
  return std::shared_ptr<EngineProcess>(std::make_shared<ChildEngine>(child.value().process));
}

void forward_engine_output(const std::shared_ptr<wsh::EventChannel>& events) {
  while (auto event = events->recv()) {
    if (event->kind == wsh::ChildEvent::Kind::Stdout || event->kind == wsh::ChildEvent::Kind::Stderr) {
      write_log_line("backend: " + wsh::utf8_lossy(event->data));
    }
  }
}

}  // namespace velmorant_desktop_lib
