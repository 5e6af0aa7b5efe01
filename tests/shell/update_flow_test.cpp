// The update flows over a fake host: what is offered, shown, answered and
// started, against the loopback update server.
#include "lib/update_flow.hpp"

#include <gtest/gtest.h>

#include "../fixtures/updates/fixture.hpp"
#include "stderr_capture.hpp"

namespace v = velmorant_desktop_lib;
namespace fx = update_fixture;

namespace {

// Records the dialogs and what would be started; tasks run at once, and the
// offer is answered as the test says.
struct FakeFlowHost : v::UpdateFlowHost {
  v::UpdateSettings chosen;
  bool accept_offer = false;
  std::optional<std::string> unsaved;
  std::vector<std::string> offers, failures;
  std::string program;
  std::vector<std::string> args;
  int saves = 0;
  bool finished = false;

  v::UpdateSettings settings() override { return chosen; }
  void offer_update(const std::string& version, std::function<void(bool)> answer) override {
    offers.push_back(version);
    answer(accept_offer);
  }
  void show_failure(const std::string& text) override { failures.push_back(text); }
  void spawn(std::function<void()> task) override { task(); }
  wsh::Result<wsh::Unit> start(const std::string& p, const std::vector<std::string>& a) override {
    program = p;
    args = a;
    return wsh::Unit{};
  }
  std::optional<std::string> save_work() override {
    ++saves;
    return unsaved;
  }
  void finish() override { finished = true; }
};

struct FakeCall : v::PageCall {
  nlohmann::json args_;
  std::optional<nlohmann::json> resolved;
  std::optional<std::string> rejected;
  std::string_view name() const override { return "test"; }
  const nlohmann::json& args() const override { return args_; }
  void resolve(nlohmann::json value) override { resolved = std::move(value); }
  void reject(std::string text) override { rejected = std::move(text); }
};

class UpdateFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new fx::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    const auto package = dir.path / "package.run";
    fx::write_file(package, "#!/bin/sh\necho installing\n");
    offer_manifest = R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":")" +
                     server->url("/file?path=" + fx::query(package.string())) + R"(","signature":")" +
                     key.sign(package) + R"("}}})";
  }
  // A host whose update endpoint answers with the status and body.
  std::shared_ptr<FakeFlowHost> host_for(int status, const std::string& body = "") {
    auto host = std::make_shared<FakeFlowHost>();
    host->chosen.endpoints = {server->url("/echo?status=" + std::to_string(status) + "&body=" + fx::query(body))};
    host->chosen.ca_file = server->ca;
    host->chosen.pubkey = key.pubkey;
    host->chosen.temp_dir = dir.path / "tmp";
    host->chosen.start_args = {"/opt/velmorant/velmorant"};
    host->chosen.head_timeout = host->chosen.stall_timeout = std::chrono::seconds(10);
    std::filesystem::create_directories(host->chosen.temp_dir);
    return host;
  }
  bool nothing_left() { return std::filesystem::is_empty(dir.path / "tmp"); }

  static fx::Server* server;
  fx::TempDir dir;
  fx::SigningKey key{dir.path, "test"};
  std::string offer_manifest;
};
fx::Server* UpdateFlow::server = nullptr;

TEST_F(UpdateFlow, StartupOfferLaterInstallsNothingInstallNowSavesAndInstalls) {
  {
    StderrCapture capture;
    auto later = host_for(200, offer_manifest);
    v::check_updates_on_startup(later);
    EXPECT_EQ(later->offers, (std::vector<std::string>{"0.6.0"}));
    EXPECT_EQ(later->saves, 0);
    EXPECT_EQ(later->program, "");
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(capture.text(),
              "[velmorant] aggiornamento disponibile: 0.6.0\n[velmorant] aggiornamento rimandato: 0.6.0\n");
  }
  auto now = host_for(200, offer_manifest);
  now->accept_offer = true;
  v::check_updates_on_startup(now);
  EXPECT_EQ(now->saves, 1);
  EXPECT_TRUE(now->program.ends_with("/Velmorant-0.6.0-installer.run")) << now->program;
  EXPECT_EQ(now->args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
  EXPECT_TRUE(now->finished);
  EXPECT_TRUE(now->failures.empty());
}

TEST_F(UpdateFlow, StartupWithoutAnOfferIsSilentFailuresAreOnlyLogged) {
  StderrCapture capture;
  auto none = host_for(204);
  v::check_updates_on_startup(none);
  auto broken = host_for(500, "no");
  v::check_updates_on_startup(broken);
  auto unconfigured = host_for(204);
  unconfigured->chosen.endpoints.clear();
  v::check_updates_on_startup(unconfigured);
  for (const auto& host : {none, broken, unconfigured}) {
    EXPECT_TRUE(host->offers.empty());
    EXPECT_TRUE(host->failures.empty());
  }
  EXPECT_EQ(capture.text(),
            "[velmorant] check aggiornamenti: Could not fetch a valid release JSON from the remote\n"
            "[velmorant] updater non configurato: Updater does not have any endpoints set.\n");
}

TEST_F(UpdateFlow, AnAcceptedInstallThatFailsIsShownAndLogged) {
  const std::string missing = R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":")" +
                              server->url("/echo?status=404") + R"(","signature":"c2ln"}}})";
  const std::string unsaved_text =
      "The update was not installed because the open work could not be saved: the disk is full";
  struct Case {
    std::string manifest;
    std::optional<std::string> unsaved;
    std::string shown;
  };
  const Case cases[] = {
      {missing, std::nullopt, "`Download request failed with status: 404 Not Found`"},
      {offer_manifest, "the disk is full", unsaved_text},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto host = host_for(200, c.manifest);
    host->accept_offer = true;
    host->unsaved = c.unsaved;
    v::check_updates_on_startup(host);
    EXPECT_EQ(host->failures, (std::vector<std::string>{c.shown}));
    EXPECT_NE(capture.text().find("[velmorant] installazione aggiornamento: " + c.shown + "\n"), std::string::npos)
        << capture.text();
    EXPECT_EQ(host->program, "");
    EXPECT_FALSE(host->finished);
    EXPECT_TRUE(nothing_left());
  }
}

TEST_F(UpdateFlow, PageCommandsAnswerTheirCalls) {
  const auto run = [](void (*flow)(v::PageCall&, v::UpdateFlowHost&), FakeFlowHost& host) {
    FakeCall call;
    flow(call, host);
    EXPECT_NE(call.resolved.has_value(), call.rejected.has_value());
    return call.rejected ? "error " + *call.rejected : call.resolved->dump();
  };
  EXPECT_EQ(run(v::check_updates, *host_for(204)), R"({"status":"up_to_date"})");
  EXPECT_EQ(run(v::check_updates, *host_for(200, offer_manifest)), R"({"status":"available","version":"0.6.0"})");
  EXPECT_EQ(run(v::check_updates, *host_for(500)), "error Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(run(v::install_update, *host_for(204)), "null");

  auto refused = host_for(200, offer_manifest);
  refused->unsaved = "the page did not finish saving in time";
  EXPECT_EQ(run(v::install_update, *refused),
            "error The update was not installed because the open work could not be saved: the page did not finish "
            "saving in time");
  EXPECT_FALSE(refused->finished);

  // An install that ends the program answers nothing; the page never needs it.
  auto installs = host_for(200, offer_manifest);
  FakeCall call;
  v::install_update(call, *installs);
  EXPECT_TRUE(installs->finished);
  EXPECT_FALSE(call.resolved || call.rejected);
  EXPECT_TRUE(installs->offers.empty() && installs->failures.empty());
}

}  // namespace
