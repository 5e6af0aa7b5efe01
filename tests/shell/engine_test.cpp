#include "lib/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "stderr_capture.hpp"

namespace v = velmorant_desktop_lib;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmorant-engine-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p, const std::string& content = "", bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

std::string env_value(const v::EnvList& env, const std::string& name) {
  for (const auto& [k, val] : env)
    if (k == name) return val;
  return "<absent>";
}

}  // namespace

TEST(FindWhisperCli, DepthFirstLastPushedFolderFirstAndOwnFilesBeforeSubfolders) {
  TempDir t;
  const fs::path w = t.path() / "whisper";
  EXPECT_FALSE(v::find_whisper_cli(w));  // missing folder

  touch(w / "sub" / "whisper-cli");
  touch(w / "whisper-cli");
  EXPECT_EQ(v::find_whisper_cli(w), w / "whisper-cli");

  fs::remove(w / "whisper-cli");
  touch(w / "Whisper-CLI");  // case differs: no match
  EXPECT_EQ(v::find_whisper_cli(w), w / "sub" / "whisper-cli");

  // A folder bearing the tool's name is searched, not taken.
  fs::remove_all(w / "sub");
  touch(w / "whisper-cli" / "bin" / "whisper-cli");
  EXPECT_EQ(v::find_whisper_cli(w), w / "whisper-cli" / "bin" / "whisper-cli");
}

TEST(FindWhisperCli, FolderLinksThatLoopAreSearchedOnce) {
  TempDir t;
  const fs::path w = t.path() / "whisper";
  fs::create_directories(w / "a");
  fs::create_directory_symlink(w, w / "a" / "back");
  fs::create_directory_symlink(w / "a", w / "again");
  EXPECT_FALSE(v::find_whisper_cli(w));  // terminates
  touch(w / "a" / "deep" / "whisper-cli");
  EXPECT_EQ(v::find_whisper_cli(w).value().filename(), "whisper-cli");
}

TEST(EngineEnvironment, ElevenVariablesInOrder) {
  TempDir t;
  const fs::path res = t.path() / "resources";
  const fs::path data = t.path() / "data";
  auto env = v::engine_environment(7, res, data);
  std::vector<std::string> names;
  for (const auto& [k, val] : env) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"PORT", "HOST", "NODE_ENV", "VELMORANT_SIDECAR", "SQLITE_PATH",
                                              "MEDIA_STORAGE_DIR", "MIGRATIONS_DIR", "WHISPER_BIN", "WHISPER_MODEL",
                                              "FFMPEG_BIN", "FFPROBE_BIN"}));
  EXPECT_EQ(env_value(env, "PORT"), "7");
  EXPECT_EQ(env_value(env, "HOST"), "127.0.0.1");
  EXPECT_EQ(env_value(env, "NODE_ENV"), "production");
  EXPECT_EQ(env_value(env, "VELMORANT_SIDECAR"), "1");
  EXPECT_EQ(env_value(env, "SQLITE_PATH"), (data / "db" / "velmorant.db").string());
  EXPECT_EQ(env_value(env, "MEDIA_STORAGE_DIR"), (data / "media").string());
  EXPECT_EQ(env_value(env, "MIGRATIONS_DIR"), (res / "sidecar" / "migrations").string());
  EXPECT_EQ(env_value(env, "WHISPER_BIN"), "whisper-cli");
  EXPECT_EQ(env_value(env, "WHISPER_MODEL"), (data / "models" / "ggml-small-q5_1.bin").string());
  EXPECT_EQ(env_value(env, "FFMPEG_BIN"), "ffmpeg");
  EXPECT_EQ(env_value(env, "FFPROBE_BIN"), "ffprobe");

  touch(res / "ffmpeg" / "ffprobe");
  touch(res / "whisper" / "v1" / "whisper-cli");
  env = v::engine_environment(32123, res, data);
  EXPECT_EQ(env_value(env, "PORT"), "32123");
  EXPECT_EQ(env_value(env, "FFMPEG_BIN"), "ffmpeg");
  EXPECT_EQ(env_value(env, "FFPROBE_BIN"), (res / "ffmpeg" / "ffprobe").string());
  EXPECT_EQ(env_value(env, "WHISPER_BIN"), (res / "whisper" / "v1" / "whisper-cli").string());
}

namespace {

struct Rig {
  TempDir t;
  fs::path program_dir = t.path() / "app";
  fs::path data = t.path() / "data";
  std::vector<wsh::CommandSpec> spawned;
  std::shared_ptr<wsh::EventChannel> echoed;

  v::EngineHost host() {
    v::EngineHost h;
    h.resource_dir = [this] { return wsh::Result<fs::path>(program_dir); };
    h.app_data_dir = [this] { return wsh::Result<fs::path>(data); };
    h.resolve_sidecar = [this](std::string_view name) { return wsh::Result<fs::path>(program_dir / name); };
    h.spawn = [this](const wsh::CommandSpec& spec) {
      spawned.push_back(spec);
      return wsh::spawn(spec);
    };
    h.start_output_echo = [this](std::shared_ptr<wsh::EventChannel> events) { echoed = std::move(events); };
    return h;
  }
};

}  // namespace

TEST(StartEngine, FailuresInOrder) {
  {
    Rig rig;
    auto r = v::start_engine(7, rig.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bundle backend assente: " + (rig.program_dir / "resources/sidecar/server.mjs").string());
    EXPECT_FALSE(fs::exists(rig.data / "db"));  // nothing created before the script is found
  }
  {
    Rig rig;
    touch(rig.program_dir / "resources/sidecar/server.mjs");
    auto host = rig.host();
    host.app_data_dir = [] { return wsh::Result<fs::path>(wsh::Error{"no home"}); };
    auto r = v::start_engine(7, host);
    EXPECT_EQ(r.error(), "app data dir: no home");
  }
  {
    Rig rig;
    touch(rig.program_dir / "resources/sidecar/server.mjs");
    touch(rig.data);  // the data folder is a file
    auto r = v::start_engine(7, rig.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("creazione db: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  }
  {
    Rig rig;
    touch(rig.program_dir / "resources/sidecar/server.mjs");
    auto host = rig.host();
    host.resolve_sidecar = [](std::string_view) { return wsh::Result<fs::path>(wsh::Error{"exe dir unknown"}); };
    EXPECT_EQ(v::start_engine(7, host).error(), "risoluzione sidecar node: exe dir unknown");
  }
  {
    Rig rig;  // no node beside the program
    touch(rig.program_dir / "resources/sidecar/server.mjs");
    auto r = v::start_engine(7, rig.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("spawn: ", 0), 0u) << r.error();
    for (const char* d : {"db", "media", "models"}) EXPECT_TRUE(fs::is_directory(rig.data / d)) << d;
  }
}

TEST(StartEngine, StartsNodeWithTheScriptAndEchoesItsOutput) {
  Rig rig;
  const fs::path script = rig.program_dir / "resources/sidecar/server.mjs";
  touch(script);
  // A stand-in for node: prints its argument, two variables, a CRLF line and bad UTF-8.
  touch(rig.program_dir / "node",
        "#!/bin/sh\nprintf 'arg=%s\\n' \"$1\"\nprintf 'options=%s\\n' \"$NODE_OPTIONS\"\n"
        "printf 'port=%s\\r\\n' \"$PORT\"\nprintf '\\303(' >&2\n",
        true);
  auto started = v::start_engine(4242, rig.host());
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(rig.spawned.size(), 1u);
  EXPECT_EQ(rig.spawned[0].program, rig.program_dir / "node");
  EXPECT_EQ(rig.spawned[0].args, std::vector<std::string>{script.string()});
  // The eleven variables in their order, then how node runs the engine.
  const auto& env = rig.spawned[0].env;
  ASSERT_EQ(env.size(), 11u + v::ENGINE_RUNTIME_ENVIRONMENT.size());
  EXPECT_EQ(env[0].first, "PORT");
  EXPECT_EQ(env[10].first, "FFPROBE_BIN");
  ASSERT_TRUE(rig.echoed);

  StderrCapture capture;
  v::forward_engine_output(rig.echoed);  // returns when the process has ended
  const std::string log = capture.text();
  EXPECT_NE(log.find("[velmorant] backend: arg=" + script.string() + "\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[velmorant] backend: options=--expose-gc\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[velmorant] backend: port=4242\r\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[velmorant] backend: \xEF\xBF\xBD(\n"), std::string::npos) << log;
  EXPECT_TRUE(started.value()->kill());  // already ended: still a success
}

TEST(StartEngine, DevelopmentVariablesReachTheEngineOnlyWhenAllowedAndItsInputIsAHeldPipe) {
  ::setenv("VELMORANT_DEV_ORIGINS", "http://evil.example", 1);
  ::setenv("VELMORANT_FEEDBACK_URL", "http://127.0.0.1:9/x", 1);
  for (bool pass : {false, true}) {
    Rig rig;
    touch(rig.program_dir / "resources/sidecar/server.mjs");
    // Prints what it inherited, then waits for the end of its input.
    touch(rig.program_dir / "node",
          "#!/bin/sh\nprintf '%s|%s|%s\\n' \"${VELMORANT_DEV_ORIGINS-none}\" \"${VELMORANT_FEEDBACK_URL-none}\" "
          "\"$VELMORANT_SIDECAR\"\ncat\necho input-ended\n",
          true);
    auto host = rig.host();
    host.pass_development_variables = pass;
    auto started = v::start_engine(7, host);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(rig.spawned.at(0).input, wsh::ChildInput::HeldPipe);
    auto first = rig.echoed->recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, pass ? "http://evil.example|http://127.0.0.1:9/x|1\n" : "none|none|1\n");
    // Releasing the shell's handle closes the pipe: the engine sees its end.
    started.value().reset();
    auto next = rig.echoed->recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, "input-ended\n");
  }
  ::unsetenv("VELMORANT_DEV_ORIGINS");
  ::unsetenv("VELMORANT_FEEDBACK_URL");
}
