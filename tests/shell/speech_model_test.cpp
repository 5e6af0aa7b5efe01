// The speech-model download against the loopback HTTPS fixture server.
#include "lib/speech_model.hpp"

#include <gtest/gtest.h>

#include "../fixtures/updates/fixture.hpp"
#include "platform/core/crypto.hpp"
#include "stderr_capture.hpp"

namespace v = velmorant_desktop_lib;
namespace fx = update_fixture;

namespace {

class SpeechModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new fx::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    data = dir.path / "data";
    source = dir.path / "served-model.bin";
    content = std::string(50000, 'm') + "end";
    fx::write_file(source, content);
  }

  v::ModelSettings settings(const std::string& url) {
    v::ModelSettings s;
    s.url = url;
    s.sha256 = wsh::sha256_hex(content);
    s.ca_file = server->ca;
    // Long enough for TLS handshakes on a loaded machine; the stall tests
    // shorten the wait they are about through stalling().
    s.head_timeout = s.stall_timeout = std::chrono::seconds(30);
    return s;
  }
  enum class Stall { head, body };
  v::ModelSettings stalling(const std::string& url, Stall where) {
    auto s = settings(url);
    (where == Stall::head ? s.head_timeout : s.stall_timeout) = std::chrono::milliseconds(1000);
    return s;
  }
  std::string file_url(const std::string& extra = "") {
    return server->url("/file?path=" + fx::query(source.string()) + extra);
  }
  // Runs the thread's body and returns the log it wrote.
  std::string run(const v::ModelSettings& s) {
    StderrCapture capture;
    v::ensure_speech_model(wsh::Result<std::filesystem::path>(data), s);
    return capture.text();
  }
  std::filesystem::path model() const { return data / "models" / "ggml-small-q5_1.bin"; }
  std::filesystem::path part() const { return data / "models" / "ggml-small-q5_1.part"; }

  static constexpr const char* START = "[velmorant] download modello whisper (ggml-small-q5_1.bin, ~182MB)…\n";
  static fx::Server* server;
  fx::TempDir dir;
  std::filesystem::path data, source;
  std::string content;
};

fx::Server* SpeechModel::server = nullptr;

TEST_F(SpeechModel, GoodDigestRenamesIntoPlace) {
  EXPECT_EQ(run(settings(file_url("&chunks=20000"))),
            std::string(START) + "[velmorant] modello pronto: " + model().string() + "\n");
  EXPECT_EQ(fx::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(part()));
  // Present now: the next run asks nothing and writes nothing.
  EXPECT_EQ(run(settings(server->url("/stall-head"))), "");
}

TEST_F(SpeechModel, AnythingAtTheModelPathCountsAsPresent) {
  std::filesystem::create_directories(model());  // a folder
  EXPECT_EQ(run(settings(server->url("/stall-head"))), "");
  std::filesystem::remove(model());
  fx::write_file(model(), "");  // an empty file
  EXPECT_EQ(run(settings(server->url("/stall-head"))), "");
  EXPECT_EQ(fx::read_file(model()), "");
}

TEST_F(SpeechModel, StatusOutsideTwoHundredsLeavesAnOldPartFile) {
  std::filesystem::create_directories(part().parent_path());
  fx::write_file(part(), "old part");
  EXPECT_EQ(run(settings(server->url("/echo?status=404"))),
            std::string(START) + "[velmorant] modello whisper: HTTP 404 Not Found\n");
  EXPECT_EQ(fx::read_file(part()), "old part");
  EXPECT_EQ(run(settings(server->url("/echo?status=300"))),
            std::string(START) + "[velmorant] modello whisper: HTTP 300 Multiple Choices\n");
  EXPECT_EQ(fx::read_file(part()), "old part");
  EXPECT_FALSE(std::filesystem::exists(model()));
  // A 299 answer is accepted (and here its body does not match).
  const auto s = settings(server->url("/echo?status=299&body=x"));
  EXPECT_EQ(run(s), std::string(START) + "[velmorant] modello whisper: sha256 mismatch: atteso " + s.sha256 +
                        ", ottenuto " + wsh::sha256_hex("x") + "\n");
}

TEST_F(SpeechModel, DigestMismatchRemovesThePartFile) {
  auto s = settings(file_url());
  s.sha256 = std::string(64, '0');
  EXPECT_EQ(run(s), std::string(START) + "[velmorant] modello whisper: sha256 mismatch: atteso " + s.sha256 +
                        ", ottenuto " + wsh::sha256_hex(content) + "\n");
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_FALSE(std::filesystem::exists(model()));
}

TEST_F(SpeechModel, RedirectsUpToTen) {
  auto hops = settings(server->url("/redirect/10?to=" + fx::query(file_url().substr(file_url().find("/file")))));
  EXPECT_EQ(run(hops),
            std::string(START) + "[velmorant] modello pronto: " + model().string() + "\n");
  std::filesystem::remove(model());
  const std::string url = server->url("/redirect/11?to=" + fx::query("/echo"));
  hops.url = url;
  EXPECT_EQ(run(hops),
            std::string(START) + "[velmorant] modello whisper: get: error following redirect for url (" + url + ")\n");
}

TEST_F(SpeechModel, StallsAndBreaks) {
  const std::string head = server->url("/stall-head");
  EXPECT_EQ(run(stalling(head, Stall::head)),
            std::string(START) + "[velmorant] modello whisper: get: error sending request for url (" + head + ")\n");
  EXPECT_FALSE(std::filesystem::exists(part()));

  EXPECT_EQ(run(stalling(server->url("/stall-body?size=100"), Stall::body)),
            std::string(START) + "[velmorant] modello whisper: copia: error decoding response body\n");
  EXPECT_EQ(fx::read_file(part()), std::string(10, 'a'));  // incomplete part file stays

  EXPECT_EQ(run(stalling(server->url("/break-body?size=100"), Stall::body)),
            std::string(START) + "[velmorant] modello whisper: copia: request or response body error\n");
  EXPECT_FALSE(std::filesystem::exists(model()));

  const std::string closed = "https://127.0.0.1:9/resolve/main/ggml-small-q5_1.bin";
  EXPECT_EQ(run(stalling(closed, Stall::head)),
            std::string(START) + "[velmorant] modello whisper: get: error sending request for url (" + closed + ")\n");
}

TEST_F(SpeechModel, FolderFailuresComeBeforeAnyRequest) {
  {
    StderrCapture capture;
    v::ensure_speech_model(wsh::Error{"unknown path"}, settings(server->url("/stall-head")));
    EXPECT_EQ(capture.text(), "[velmorant] modello whisper: app data dir: unknown path\n");
  }
  std::filesystem::create_directories(data);
  fx::write_file(data / "models", "a file");
  EXPECT_EQ(run(settings(server->url("/stall-head"))),
            "[velmorant] modello whisper: mkdir: Not a directory (os error 20)\n");
}

}  // namespace
