#include "lib/speech_model.hpp"

#include "lib/log.hpp"
#include "lib/update.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/files.hpp"
#include "platform/core/http.hpp"
#include "platform/core/text.hpp"

namespace velmorant_desktop_lib {

std::filesystem::path model_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "models" / std::string(MODEL_FILE_NAME);
}

std::optional<std::string> provision_speech_model(const wsh::Result<std::filesystem::path>& app_data_dir,
                                                  const ModelSettings& settings) {
  if (!app_data_dir) return "app data dir: " + app_data_dir.error();
  const std::filesystem::path model = model_path(app_data_dir.value());
  std::error_code ec;
  if (std::filesystem::exists(model, ec)) return std::nullopt;
  std::filesystem::create_directories(model.parent_path(), ec);
  if (ec) return "mkdir: " + wsh::os_error_text(ec.value());

  write_log_line("download modello whisper (" + std::string(MODEL_FILE_NAME) + ", ~182MB)…");
  std::filesystem::path part = model;
  part.replace_extension("part");

  wsh::HttpOptions options;
  options.head_timeout = settings.head_timeout;
  options.stall_timeout = settings.stall_timeout;
  options.ca_file = settings.ca_file;
  options.max_redirects = 10;
  options.https_only_redirects = true;

  std::optional<wsh::FileWriter> file;
  std::optional<long> status;
  std::optional<std::string> create_error;
  bool write_failed = false;
  auto head = wsh::http_get(
      settings.url, options,
      [&](const wsh::HttpHead& h) {
        status = h.status;
        if (h.status < 200 || h.status > 299) return false;
        auto created = wsh::FileWriter::create(part, 0644, wsh::CreateMode::Replace);
        if (!created) {
          create_error = "create: " + created.error();
          return false;
        }
        file.emplace(std::move(created.value()));
        return true;
      },
      [&](std::string_view chunk) {
        write_failed = !file->write(chunk);
        return !write_failed;
      });
  file.reset();

  if (!head) {
    if (!status) {
      return "get: " + http_failure_kind(head.error()) + " for url (" + settings.url + ")";
    }
    const bool stalled = head.error().starts_with("no data for ");
    return std::string("copia: ") +
           (stalled || write_failed ? "error decoding response body" : "request or response body error");
  }
  if (create_error) return *create_error;
  if (head.value().status < 200 || head.value().status > 299) return "HTTP " + wsh::http_status_text(head.value().status);

  wsh::Sha256 hash;
  if (auto read = wsh::read_file_pieces(part, [&](std::string_view piece) { hash.update(piece); }); !read)
    return "hash: " + read.error();
  const std::string digest = hash.final_hex();
  if (digest != settings.sha256) {
    std::filesystem::remove(part, ec);
    return "sha256 mismatch: atteso " + settings.sha256 + ", ottenuto " + digest;
  }
  std::filesystem::rename(part, model, ec);
  if (ec) return "rename: " + wsh::os_error_text(ec.value());
  write_log_line("modello pronto: " + wsh::utf8_lossy(model.string()));
  return std::nullopt;
}

void ensure_speech_model(const wsh::Result<std::filesystem::path>& app_data_dir, const ModelSettings& settings) {
  if (auto failure = provision_speech_model(app_data_dir, settings)) write_log_line("modello whisper: " + *failure);
}

}  // namespace velmorant_desktop_lib
