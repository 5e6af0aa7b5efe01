#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include "stderr_capture.hpp"

#include <optional>

namespace v = velmorant_desktop_lib;
using nlohmann::json;

namespace {

struct FakeCall : v::PageCall {
  FakeCall(std::string n, json a) : name_(std::move(n)), args_(std::move(a)) {}
  std::string_view name() const override { return name_; }
  const json& args() const override { return args_; }
  void resolve(json value) override { resolved = std::move(value); }
  void reject(std::string text) override { rejected = std::move(text); }

  bool from_app_origin() const override { return local; }

  std::string name_;
  json args_;
  bool local = true;
  std::optional<json> resolved;
  std::optional<std::string> rejected;
};

struct Harness {
  v::UiLang lang;
  std::vector<std::string> started;
  v::CommandContext context{&lang,
                            [this](std::shared_ptr<v::PageCall> c) { started.push_back("check:" + std::string(c->name())); },
                            [this](std::shared_ptr<v::PageCall> c) { started.push_back("install:" + std::string(c->name())); },
                            {}};
};

}  // namespace

TEST(SetUiLang, StoresEnOnlyForExactlyEnAndItOtherwise) {
  const std::pair<json, std::string> cases[] = {
      {json{{"lang", "en"}}, "en"}, {json{{"lang", "it"}}, "it"},    {json{{"lang", "EN"}}, "it"},
      {json{{"lang", "en-US"}}, "it"}, {json{{"lang", "fr"}}, "it"}, {json{{"lang", ""}}, "it"},
  };
  for (const auto& [args, stored] : cases) {
    Harness h;
    h.lang.set("x");
    auto call = std::make_shared<FakeCall>("set_ui_lang", args);
    EXPECT_TRUE(v::handle_command(call, h.context));
    EXPECT_EQ(h.lang.get(), stored) << args.dump();
    ASSERT_TRUE(call->resolved.has_value()) << args.dump();
    EXPECT_TRUE(call->resolved->is_null());
    EXPECT_FALSE(call->rejected);
  }
}

TEST(SetUiLang, BadArgumentIsRejectedAndKeepsTheLanguage) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "invalid args `lang` for command `set_ui_lang`: command set_ui_lang missing required key lang"},
      {json{{"lang", 1}}, "invalid args `lang` for command `set_ui_lang`: invalid type: number, expected a string"},
      {json{{"lang", nullptr}}, "invalid args `lang` for command `set_ui_lang`: invalid type: null, expected a string"},
      {json{{"lang", json::object()}},
       "invalid args `lang` for command `set_ui_lang`: invalid type: object, expected a string"},
  };
  for (const auto& [args, text] : cases) {
    Harness h;
    h.lang.set("en");
    auto call = std::make_shared<FakeCall>("set_ui_lang", args);
    EXPECT_TRUE(v::handle_command(call, h.context));
    EXPECT_EQ(call->rejected.value_or(""), text);
    EXPECT_FALSE(call->resolved);
    EXPECT_EQ(h.lang.get(), "en");
  }
}

TEST(HandleCommand, UpdateCommandsStartTasksAndOtherNamesAreNotHandled) {
  Harness h;
  EXPECT_TRUE(v::handle_command(std::make_shared<FakeCall>("check_updates", json::object()), h.context));
  EXPECT_TRUE(v::handle_command(std::make_shared<FakeCall>("check_updates", json::object()), h.context));
  EXPECT_TRUE(v::handle_command(std::make_shared<FakeCall>("install_update", json::object()), h.context));
  EXPECT_EQ(h.started, (std::vector<std::string>{"check:check_updates", "check:check_updates",
                                                  "install:install_update"}));
  for (const char* name : {"set_theme", "Check_updates", "SET_UI_LANG", ""}) {
    auto call = std::make_shared<FakeCall>(name, json::object());
    EXPECT_FALSE(v::handle_command(call, h.context)) << name;
    EXPECT_FALSE(call->resolved || call->rejected) << name;
  }
  EXPECT_EQ(h.started.size(), 3u);
}

namespace {

// The shell's side of the page's memory release, with a clock that the test
// moves and a web process whose answers the test gives.
struct ReleaseHarness {
  v::UiLang lang;
  v::MemoryReleaseGate gate;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::function<void(wsh::Result<wsh::PageMemoryRelease>)>> asked;  // releases sent, unanswered
  v::CommandContext context{&lang, {}, {}, {&gate, [this] { return now; }, [this](auto done) { asked.push_back(std::move(done)); }}};

  std::shared_ptr<FakeCall> call(bool local = true) {
    auto c = std::make_shared<FakeCall>("release_memory", json::object());
    c->local = local;
    EXPECT_TRUE(v::handle_command(c, context));
    return c;
  }
};

}  // namespace

TEST(ReleaseMemory, RefusedToAPageOfAnotherOriginWithoutUsingItsTurn) {
  ReleaseHarness h;
  auto remote = h.call(false);
  EXPECT_EQ(remote->rejected.value_or(""), "Command release_memory not allowed by ACL");
  EXPECT_TRUE(h.asked.empty());
  h.call();
  EXPECT_EQ(h.asked.size(), 1u);
}

TEST(ReleaseMemory, OncePerThirtySecondsAndExtraAsksAreAnsweredWithTheWait) {
  ReleaseHarness h;
  StderrCapture capture;
  auto first = h.call();
  ASSERT_EQ(h.asked.size(), 1u);
  EXPECT_FALSE(first->resolved) << "answered before the web process";
  h.asked[0](wsh::PageMemoryRelease{21.4, 3.2, "full"});
  EXPECT_EQ(first->resolved.value_or(json()), (json{{"released", true}, {"collectMs", 21.4}, {"trimMs", 3.2}}));
  EXPECT_NE(capture.text().find("memoria della pagina rilasciata in 25 ms (raccolta 21 ms, full; trim 3 ms)"),
            std::string::npos)
      << capture.text();

  // Asks inside the interval.
  for (auto [after, wait] : {std::pair{0, 30000}, {10'000, 20000}, {29'999, 1}}) {
    h.now = std::chrono::steady_clock::time_point{std::chrono::hours(1)} + std::chrono::milliseconds(after);
    auto extra = h.call();
    EXPECT_EQ(extra->resolved.value_or(json()), (json{{"released", false}, {"retryAfterMs", wait}})) << after;
    EXPECT_FALSE(extra->rejected);
  }
  EXPECT_EQ(h.asked.size(), 1u);

  h.now = std::chrono::steady_clock::time_point{std::chrono::hours(1)} + std::chrono::seconds(30);
  h.call();
  EXPECT_EQ(h.asked.size(), 2u);
}

TEST(ReleaseMemory, AReleaseThatCannotRunIsLoggedAndAnsweredWithoutFailing) {
  ReleaseHarness h;
  StderrCapture capture;
  auto c = h.call();
  ASSERT_EQ(h.asked.size(), 1u);
  h.asked[0](wsh::Error{"no web process extension took the request"});
  EXPECT_EQ(c->resolved.value_or(json()), (json{{"released", false}}));
  EXPECT_FALSE(c->rejected);
  EXPECT_NE(capture.text().find("rilascio memoria della pagina non riuscito: no web process extension took the request"),
            std::string::npos)
      << capture.text();
}
