// Runs the program's own update code against a published release: checks the
// manifest at the given address, downloads the package it offers, verifies
// its signature and "starts" its installer through a host that only records
// what would run. Prints {"version", "program", "args"} as JSON; on a failure
// prints the updater's text and exits with 1. The program folder is the
// installation the update is for (its packaging's record decides which
// package it takes); without it, this program's own folder.
//   package_check <manifest address> <public key, base64> <CA file> <temporary folder> [program folder]
#include <iostream>
#include <nlohmann/json.hpp>

#include "lib/update.hpp"

namespace u = velmorant_desktop_lib;

namespace {

class RecordingHost final : public u::InstallHost {
 public:
  wsh::Result<wsh::Unit> start(const std::string& program, const std::vector<std::string>& args) override {
    program_ = program;
    args_ = args;
    return wsh::Unit{};
  }
  std::optional<std::string> save_work() override { return std::nullopt; }
  void finish() override { finished_ = true; }

  nlohmann::json report(const std::string& version) const {
    return {{"version", version}, {"program", program_}, {"args", args_}, {"finished", finished_}};
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  bool finished_ = false;
};

int fail(const std::string& step, const u::UpdateError& error) {
  std::cerr << step << ": " << u::format_update_error(error) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: package_check <manifest address> <public key> <CA file> <temporary folder> [program folder]\n";
    return 2;
  }
  u::UpdateSettings settings;
  settings.endpoints = {argv[1]};
  settings.pubkey = argv[2];
  settings.ca_file = argv[3];
  settings.temp_dir = argv[4];
  settings.current_version = "0.0.0-0";  // below every release
  settings.start_args = {"velmorant"};
  if (argc == 6) settings.program_folder = argv[5];

  auto checker = u::build_updater(settings);
  if (auto* e = std::get_if<u::UpdateError>(&checker)) return fail("updater", *e);
  const u::UpdateChecker& ready = std::get<u::UpdateChecker>(checker);
  u::CheckOutcome outcome = u::check_for_update(ready);
  if (auto* e = std::get_if<u::UpdateError>(&outcome)) return fail("check", *e);
  auto* update = std::get_if<u::AvailableUpdate>(&outcome);
  if (!update) {
    std::cerr << "check: no update offered\n";
    return 1;
  }
  RecordingHost host;
  if (auto e = u::apply_update(ready, *update, nullptr, nullptr, host)) return fail("install", *e);
  std::cout << host.report(update->version).dump() << "\n";
  return 0;
}
