// The update check, the download and the installation against the loopback
// HTTPS fixture server with a test CA.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "../fixtures/updates/fixture.hpp"
#include "lib/update.hpp"
#include "platform/core/http.hpp"
#include "stderr_capture.hpp"

namespace v = velmorant_desktop_lib;
namespace fx = update_fixture;

namespace {

// Fixture for the update check against the loopback HTTPS server. Every test in the suite shares
// one server, and each test gets its own temporary folder, signing key and copy of the default
// settings in base.
class UpdateNetwork : public ::testing::Test {
 protected:
  // The server is created once before the first test of the suite and deleted after the last, so
  // all tests share its request log and its CA file.
  static void SetUpTestSuite() { server = new fx::Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // Copies base on each call, so a test can change base between calls and the next checker picks
  // up the change. The CA file lets the TLS client accept the fixture's certificate. The pubkey
  // matches the key that offer signs with. The temp folder is created here because the install
  // tests list it afterwards.
  v::UpdateSettings settings(std::vector<std::string> endpoints) {
    v::UpdateSettings s = base;
    s.endpoints = std::move(endpoints);
    s.ca_file = server->ca;
    s.pubkey = key.pubkey;
    s.temp_dir = dir.path / "tmp";
    s.start_args = {"/opt/velmorant/velmorant"};
    std::filesystem::create_directories(s.temp_dir);
    return s;
  }
  // Builds an address for the server's echo handler, which answers with the given status and body.
  // The body is query-encoded so quotes and braces survive in the URL.
  std::string echo(int status, const std::string& body = "") {
    return server->url("/echo?status=" + std::to_string(status) + "&body=" + fx::query(body));
  }
  // Turns each outcome into one comparable line. A settings error or a check error gives "error "
  // and the formatted text, an offer gives "available" with its version and package address, and
  // anything else gives "none". build_updater is asked first, so a settings error never reaches
  // check_for_update.
  std::string check(std::vector<std::string> endpoints) {
    auto checker = v::build_updater(settings(std::move(endpoints)));
    if (auto* e = std::get_if<v::UpdateError>(&checker)) return "error " + v::format_update_error(*e);
    auto outcome = v::check_for_update(std::get<v::UpdateChecker>(checker));
    if (auto* e = std::get_if<v::UpdateError>(&outcome)) return "error " + v::format_update_error(*e);
    if (auto* u = std::get_if<v::AvailableUpdate>(&outcome)) return "available " + u->version + " " + u->download_url;
    return "none";
  }
  // Builds a release JSON with a single linux-x86_64 entry and a fixed signature field. Only the
  // version and the package address vary between calls.
  static std::string manifest(const std::string& version, const std::string& url = "https://e.test/p.run") {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":"c2ln"}}})";
  }

  // Set only between the suite hooks above and null otherwise.
  static fx::Server* server;
  // What a test changes of the built-in settings.
  v::UpdateSettings base = [] {
    v::UpdateSettings s;
    // Both the head wait and the stall wait are 2000 ms for every test that does not change base
    // itself.
    s.head_timeout = s.stall_timeout = std::chrono::milliseconds(2000);
    return s;
  }();
  // dir is declared before key, and members are built in declaration order, so dir.path exists
  // when key is given it.
  fx::TempDir dir;
  fx::SigningKey key{dir.path, "test"};
};

fx::Server* UpdateNetwork::server = nullptr;

TEST_F(UpdateNetwork, CheckOverTheEndpoints) {
  EXPECT_EQ(check({echo(204)}), "none");
  // A 404 from the only endpoint leaves no release, which is reported as the generic fetch failure
  // rather than as the status.
  EXPECT_EQ(check({echo(404)}), "error Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(check({echo(200, "<html>not json")}), "error error decoding response body");
  // A body that is not JSON stops the check: the next endpoint is not asked.
  EXPECT_EQ(check({echo(200, "nope"), echo(200, manifest("0.6.0"))}), "error error decoding response body");
  // A leading v in the manifest's version is dropped in the reported version.
  EXPECT_EQ(check({echo(200, manifest("v0.6.0"))}), "available 0.6.0 https://e.test/p.run");
  // The running version behaves as 0.5.0 here. The same version and its pre-release give none,
  // while build metadata +2 ranks above it and is offered.
  EXPECT_EQ(check({echo(200, manifest("0.5.0"))}), "none");
  EXPECT_EQ(check({echo(200, manifest("0.5.0-rc.1"))}), "none");
  EXPECT_EQ(check({echo(200, manifest("0.5.0+2"))}), "available 0.5.0+2 https://e.test/p.run");
  EXPECT_EQ(check({echo(200, R"({"version":"0.4.0","platforms":{}})")}),
            "error None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
  // An unreadable manifest moves on; a later good one wins.
  EXPECT_EQ(check({echo(200, R"({"version":"x"})"), echo(200, manifest("0.6.0"))}),
            "available 0.6.0 https://e.test/p.run");
  // Unreachable first endpoint, then 404: the first failure is the result.
  const std::string closed = "https://127.0.0.1:9/latest.json";
  // Nothing answers on this port, so the first request fails; the later 404 does not replace that
  // first failure in the result.
  EXPECT_EQ(check({closed, echo(404)}), "error error sending request for url (" + closed + ")");
  // Unreachable first, then a manifest: the manifest wins.
  EXPECT_EQ(check({closed, echo(200, manifest("0.6.0"))}), "available 0.6.0 https://e.test/p.run");
  // 204 after a failure ends with no update.
  EXPECT_EQ(check({closed, echo(204)}), "none");
  // A package address must be https, like the endpoints, unless the
  // insecure setting is on.
  const std::string plain = "http://127.0.0.1:9/p.run";
  EXPECT_EQ(check({echo(200, manifest("0.6.0", plain))}),
            "error The update package address must use a secure protocol like `https`: " + plain);
  // The scheme test ignores case: an upper-case HTTPS address is accepted and reported exactly as
  // written.
  EXPECT_EQ(check({echo(200, manifest("0.6.0", "HTTPS://e.test/p.run"))}), "available 0.6.0 HTTPS://e.test/p.run");
  // The insecure switch is set in base so that the next settings() copy carries it. It is turned
  // off again before the header probe below.
  base.dangerous_insecure_transport_protocol = true;
  EXPECT_EQ(check({echo(200, manifest("0.6.0", plain))}), "available 0.6.0 " + plain);
  base.dangerous_insecure_transport_protocol = false;
  // The request carries Accept and the product token.
  EXPECT_EQ(check({server->url("/echo?status=204&probe=headers")}), "none");
  // The fixture logs every request it received. Reading that log back as JSON shows which headers
  // the updater sent.
  std::string seen;
  wsh::HttpOptions options;
  options.ca_file = server->ca;
  // The head callback accepts any status and the body callback keeps every chunk. Returning true
  // from either lets the transfer go on.
  ASSERT_TRUE(wsh::http_get(
      server->url("/_requests"), options, [](const wsh::HttpHead&) { return true; },
      [&](std::string_view chunk) {
        seen.append(chunk);
        return true;
      }));
  bool found = false;
  for (const auto& request : nlohmann::json::parse(seen)) {
    // Only the probe request is checked, since the log also holds every earlier request of the
    // suite.
    if (request["url"].get<std::string>().find("probe=headers") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(request["headers"]["accept"], "application/json");
    EXPECT_EQ(request["headers"]["user-agent"], "velmorant-updater/2.11.0");
  }
  // Fails if the probe request never reached the server.
  EXPECT_TRUE(found);
}

// Records what would be started, whether the work was saved first, and
// whether the program would end.
struct FakeInstallHost : v::InstallHost {
  std::string program;
  std::vector<std::string> args;
  bool finished = false;
  bool saved_before_start = false;
  // When set, start still records the program and arguments, then returns this text as its error.
  std::optional<std::string> fail;
  std::optional<std::string> unsaved;  // the pages' answer to the save
  std::vector<std::string> seen_files;
  int saves = 0;
  // Counts each request to save and answers with unsaved: nullopt means the save worked, and a
  // text is the pages' reason for failing.
  std::optional<std::string> save_work() override {
    ++saves;
    return unsaved;
  }
  wsh::Result<wsh::Unit> start(const std::string& p, const std::vector<std::string>& a) override {
    // True only when exactly one save ran before start, so either no save or a repeated save shows
    // up as false.
    saved_before_start = saves == 1;
    program = p;
    args = a;
    struct stat st;
    // Records the program path only if it exists on disk at the moment of starting, which shows
    // the installer was written before being launched.
    if (::stat(p.c_str(), &st) == 0) seen_files.push_back(p);
    if (fail) return wsh::Error{*fail};
    return wsh::Unit{};
  }
  // Only reached on success; tests use it to tell whether the program would end.
  void finish() override { finished = true; }
};

// Adds helpers that serve a signed package from the fixture, run the installation against a
// FakeInstallHost, and inspect what the temp folder holds afterwards.
class UpdateInstall : public UpdateNetwork {
 protected:
  // A signed package served by the fixture, offered as 0.6.0.
  v::AvailableUpdate offer(const std::string& bytes, const std::string& query = "") {
    // counter gives each offered package its own file name, so one test can offer several packages
    // without overwriting one already offered.
    const auto path = dir.path / ("pkg" + std::to_string(counter++));
    fx::write_file(path, bytes);
    v::AvailableUpdate u;
    u.version = "0.6.0";
    u.current_version = "0.5.0";
    // The fixture's file handler serves the file at path. The query adds fixture options such as
    // chunks, length or status to that address.
    u.download_url = server->url("/file?path=" + fx::query(path.string()) + query);
    // Signed with the fixture's key, whose public half settings() puts into the checker, so an
    // unchanged file passes verification.
    u.signature = key.sign(path);
    return u;
  }
  std::string apply(const v::AvailableUpdate& u, FakeInstallHost& host,
                    const v::ProgressCallback& progress = v::log_download_progress) {
    // The endpoint only has to make build_updater succeed. The offer u is passed in directly
    // instead of being found by a check.
    auto checker = std::get<v::UpdateChecker>(v::build_updater(settings({echo(204)})));
    auto e = v::apply_update(checker, u, progress, [] {}, host);
    // A missing error maps to "ok"; otherwise the formatted error text is returned for comparison.
    return e ? v::format_update_error(*e) : "ok";
  }
  // Lists what the installation left in the temp folder. Tests expect one folder after a success
  // and none after any refusal.
  std::vector<std::filesystem::path> temp_entries() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path / "tmp")) out.push_back(e.path());
    return out;
  }
  // Builds a Zip archive in memory. Each entry is a name, a content, and whether it is a symbolic
  // link whose target is that content.
  static std::string zip(const std::vector<std::tuple<std::string, std::string, bool>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Keeps the source alive past zip_close, which would otherwise free it, so the finished
    // archive can be read back from it.
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    for (const auto& [name, content, link] : entries) {
      // The last argument 1 hands the strdup copy to the buffer source, so the entry data lives
      // until zip_close writes the archive.
      zip_source_t* data = zip_source_buffer(z, strdup(content.c_str()), content.size(), 1);
      const zip_int64_t i = zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // The high 16 bits of the external attributes carry the Unix mode; 0120777 is the
      // symbolic-link file type with all permission bits set.
      if (link) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (0120777u << 16));
    }
    // zip_close writes the whole archive into src; only after that does src hold the bytes to read
    // back.
    zip_close(z);
    zip_source_open(src);
    // Seeking to the end and asking the position gives the archive size, which sizes the output
    // string before the single read.
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
  int counter = 0;
};

TEST_F(UpdateInstall, SelfContainedInstallerIsWrittenPrivatelyAndStarted) {
  const std::string script = "#!/bin/sh\necho new version\n";
  FakeInstallHost host;
  EXPECT_EQ(apply(offer(script), host), "ok");
  EXPECT_TRUE(host.saved_before_start);
  EXPECT_TRUE(host.finished);
  const auto entries = temp_entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string folder = entries[0].filename().string();
  // The folder name is this prefix followed by exactly 6 more characters, which the next line
  // checks through the length: 24 + 6 = 30.
  EXPECT_TRUE(folder.starts_with("Velmorant-0.6.0-updater-")) << folder;
  EXPECT_EQ(folder.size(), std::string("Velmorant-0.6.0-updater-").size() + 6);
  struct stat st;
  ASSERT_EQ(::stat(entries[0].c_str(), &st), 0);
  // The folder and the installer inside it are both readable, writable and executable by the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(host.program, (entries[0] / "Velmorant-0.6.0-installer.run").string());
  ASSERT_EQ(::stat(host.program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fx::read_file(host.program), script);
  // A self-contained installer is started with these four arguments, in this order.
  EXPECT_EQ(host.args, (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
}

TEST_F(UpdateInstall, ProgressLinesPerChunk) {
  // 10 bytes of header plus 990 filler bytes make exactly 1000 bytes, the total shown in each
  // progress line.
  const std::string bytes = "#!/bin/sh\n" + std::string(990, '#');
  {
    StderrCapture capture;
    FakeInstallHost host;
    // With chunks=600 the body arrives as 600 bytes, then the remaining 400. Each chunk prints one
    // line with its own size over the total, not a running sum.
    EXPECT_EQ(apply(offer(bytes, "&chunks=600"), host), "ok");
    EXPECT_EQ(capture.text(),
              "[velmorant] download aggiornamento: 600/1000 byte\n[velmorant] download aggiornamento: 400/1000 byte\n");
  }
  {
    StderrCapture capture;
    FakeInstallHost host;
    // With this fixture option the body arrives in one piece, so a single line shows 1000 of 1000.
    EXPECT_EQ(apply(offer(bytes, "&length=plus"), host), "ok");
    EXPECT_EQ(capture.text(), "[velmorant] download aggiornamento: 1000/1000 byte\n");
  }
  {
    // No Content-Length: no progress line, and the installation goes on.
    StderrCapture capture;
    FakeInstallHost host;
    EXPECT_EQ(apply(offer(bytes, "&length=none"), host), "ok");
    EXPECT_TRUE(host.finished);
    EXPECT_EQ(capture.text(), "");
  }
}

TEST_F(UpdateInstall, PackageIsWrittenToItsPrivateFolderAsItArrives) {
  const std::string bytes = "#!/bin/sh\n" + std::string(990, '#');
  // At the second chunk the first one already lies on disk, in the 0700
  // folder, and nowhere else.
  std::vector<std::string> seen;
  // The progress callback gets each chunk's size and the announced total. With chunks=600 the
  // second call carries 400, so the look happens after the first 600 bytes were handled.
  auto look = [&](std::uint64_t chunk, std::optional<std::uint64_t>) {
    if (chunk != 400) return;
    for (const auto& folder : temp_entries()) {
      struct stat st;
      ::stat(folder.c_str(), &st);
      // Only the first 24 characters, "Velmorant-0.6.0-updater-", are kept, since the rest of the
      // folder name differs on each run.
      seen.push_back(folder.filename().string().substr(0, 24) + " " + std::to_string(st.st_mode & 0777));
      for (const auto& file : std::filesystem::directory_iterator(folder)) {
        ::stat(file.path().c_str(), &st);
        seen.push_back(file.path().filename().string() + " " + std::to_string(st.st_mode & 0777) + " " +
                       std::to_string(st.st_size));
      }
    }
  };
  FakeInstallHost host;
  EXPECT_EQ(apply(offer(bytes, "&chunks=600"), host, look), "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"Velmorant-0.6.0-updater- " + std::to_string(0700),
                                            "Velmorant-0.6.0-package " + std::to_string(0600) + " 600"}));
  EXPECT_TRUE(host.finished);
  EXPECT_EQ(fx::read_file(host.program), bytes);
}

TEST_F(UpdateInstall, InsecureOrOversizePackagesAreRefused) {
  // Set in base so that apply's settings() copy carries the limit: 1000 bytes fit, 1001 do not.
  base.max_package_bytes = 1000;
  const std::string fits = "#!/bin/sh\n" + std::string(990, '#');
  const std::string over = fits + "#";
  const std::string limit = "The update package is larger than the limit of 1000 bytes";
  struct Case {
    std::string bytes, query, expected;
  };
  const std::vector<Case> cases = {
      {fits, "", "ok"},
      {over, "", limit},                           // announced: refused at the head
      {over, "&length=none&chunks=600", limit},    // not announced: refused while arriving
      {over + std::string(100000, '#'), "&length=none", limit},
  };
  for (const auto& [bytes, query, expected] : cases) {
    FakeInstallHost host;
    std::uint64_t received = 0;
    // Sums the sizes reported by the progress callback, to show how far the download ran before a
    // refusal.
    EXPECT_EQ(apply(offer(bytes, query), host, [&](std::uint64_t n, auto) { received += n; }), expected) << query;
    EXPECT_EQ(host.finished, expected == "ok");
    if (expected != "ok") {
      EXPECT_TRUE(temp_entries().empty());
      EXPECT_LE(received, 1000u + 65536u) << query;  // stopped at the first chunk past the limit
    }
    // Resets the temp folder, because the accepted case leaves its folder behind and a refused
    // case expects an empty one.
    std::filesystem::remove_all(dir.path / "tmp");
    std::filesystem::create_directories(dir.path / "tmp");
  }

  // An address that is not https is refused before any request.
  auto plain = offer(fits);
  // A plain http address on an unanswering port; the refusal must come from the scheme, not from a
  // failed connection.
  plain.download_url = "http://127.0.0.1:9/p.run";
  FakeInstallHost host;
  EXPECT_EQ(apply(plain, host), "The update package address must use a secure protocol like `https`: " + plain.download_url);
  EXPECT_FALSE(host.finished);
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(UpdateInstall, FailuresLeaveNothingStarted) {
  FakeInstallHost host;
  // The first four cases share one host; none of them reaches start, so its fields stay untouched.
  EXPECT_EQ(apply(offer("#!/bin/sh\n", "&status=404"), host), "`Download request failed with status: 404 Not Found`");
  // 599 has no standard reason phrase, so the text falls back to "<unknown status code>".
  EXPECT_EQ(apply(offer("#!/bin/sh\n", "&status=599"), host),
            "`Download request failed with status: 599 <unknown status code>`");
  auto bad = offer("#!/bin/sh\necho a\n");
  // A valid signature by the right key but for other bytes, so only the content comparison can
  // catch it.
  bad.signature = offer("#!/bin/sh\necho b\n").signature;
  EXPECT_EQ(apply(bad, host), "The signature verification failed");
  // Signed and downloaded correctly, but the bytes match none of the package kinds the updater
  // knows.
  EXPECT_EQ(apply(offer("just some text"), host), "invalid updater binary format");
  EXPECT_FALSE(host.finished);
  EXPECT_TRUE(host.program.empty());
  EXPECT_TRUE(temp_entries().empty());

  // The installer cannot be started: the system's text, the folder removed,
  // and the program not ended.
  FakeInstallHost refusing;
  refusing.fail = "Permission denied (os error 13)";
  // Begins with the ELF magic, so the package is accepted as a program and reaches start, where
  // the host's error text is returned unchanged.
  EXPECT_EQ(apply(offer("\x7f"
                        "ELF....."),
                  refusing),
            "Permission denied (os error 13)");
  EXPECT_FALSE(refusing.finished);
  EXPECT_TRUE(temp_entries().empty());

  // The pages could not save their work: nothing started, the folder
  // removed, the program not ended, and the pages' reason given.
  FakeInstallHost unsaved;
  unsaved.unsaved = "Error: the disk is full";
  EXPECT_EQ(apply(offer("#!/bin/sh\n"), unsaved),
            "The update was not installed because the open work could not be saved: Error: the disk is full");
  EXPECT_EQ(unsaved.saves, 1);
  EXPECT_EQ(unsaved.program, "");
  EXPECT_FALSE(unsaved.finished);
  EXPECT_TRUE(temp_entries().empty());

  // Redirects stay on https and are limited. Eleven TLS connections for one
  // head: a loaded machine needs a longer wait.
  base.head_timeout = std::chrono::seconds(30);
  auto hops = offer("#!/bin/sh\n");
  hops.download_url = server->url("/redirect/11?to=" + fx::query("/echo?status=200"));
  // The fixture chains eleven redirects, and the updater gives up with this message instead of
  // reaching the final 200.
  EXPECT_EQ(apply(hops, host), "error following redirect for url (" + hops.download_url + ")");
}

TEST_F(UpdateInstall, ZipArchivesAndDebianPackages) {
  FakeInstallHost host;
  // An ar archive with a debian-binary member, enough to be recognised as a Debian package.
  const std::string deb = "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n";
  // With a text file, a .run and a .deb in one archive, the .deb entry is the one installed.
  EXPECT_EQ(
      apply(offer(zip({{"notes.txt", "hi", false}, {"b.run", "#!/bin/sh\n", false}, {"a.deb", deb, false}})), host),
      "ok");
  ASSERT_EQ(host.args.size(), 3u);
  // A Debian package is installed through pkexec running dpkg -i on the extracted file, whose
  // content is kept byte for byte.
  EXPECT_EQ(host.program, "pkexec");
  EXPECT_EQ(host.args[0], "dpkg");
  EXPECT_EQ(host.args[1], "-i");
  EXPECT_TRUE(host.args[2].ends_with("/a.deb")) << host.args[2];
  EXPECT_EQ(fx::read_file(host.args[2]), deb);

  FakeInstallHost plain;
  EXPECT_EQ(apply(offer(deb), plain), "ok");
  // A Debian package that is not inside an archive is saved under a fixed name ending in .deb.
  EXPECT_TRUE(plain.args.back().ends_with("/Velmorant-0.6.0-installer.deb"));
  // Reset, since the two successful installs above each left a folder and the refusals below
  // expect none.
  std::filesystem::remove_all(dir.path / "tmp");
  std::filesystem::create_directories(dir.path / "tmp");

  // Each archive is refused before anything starts. The first four show parent folders, absolute
  // paths and links. The last has only SETUP.RUN and setup.exe, and is refused because the
  // upper-case .RUN does not count as a match.
  const std::vector<std::pair<std::vector<std::tuple<std::string, std::string, bool>>, std::string>> refused = {
      {{{"../escape.run", "#!/bin/sh\n", false}}, "invalid Zip archive: parent folder in entry ../escape.run"},
      {{{"a/../../escape.run", "#!/bin/sh\n", false}},
       "invalid Zip archive: parent folder in entry a/../../escape.run"},
      {{{"/tmp/escape.run", "#!/bin/sh\n", false}}, "invalid Zip archive: absolute path in entry /tmp/escape.run"},
      {{{"link.run", "/etc/passwd", true}}, "invalid Zip archive: link in entry link.run"},
      {{{"SETUP.RUN", "#!/bin/sh\n", false}, {"setup.exe", "MZ", false}},
       "binary for the current target not found in the archive"},
  };
  for (const auto& [entries, expected] : refused) {
    FakeInstallHost h;
    EXPECT_EQ(apply(offer(zip(entries)), h), expected);
    EXPECT_FALSE(h.finished);
    EXPECT_TRUE(temp_entries().empty());
  }
  // Neither escaping name ended up on disk, beside the test folder or under /tmp.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "escape.run"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.run"));
}

TEST_F(UpdateInstall, TheInstallationsKindChoosesTheEntryAndThePackage) {
  const std::string deb = "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n";
  // A manifest with both a self-contained entry and a Debian entry, so the address that is chosen
  // shows which key the installation kind picked.
  const std::string both = R"({"version":"0.6.0","platforms":{
      "linux-x86_64":{"url":"https://e.test/p.run","signature":"c2ln"},
      "linux-x86_64-deb":{"url":"https://e.test/p.deb","signature":"c2ln"}}})";
  // read_install_kind looks in program_folder; the resources folder must exist before the record
  // file can be written into it.
  base.program_folder = dir.path / "program";
  std::filesystem::create_directories(base.program_folder / "resources");
  const auto installed_from = [&](const std::string& kind) {
    fx::write_file(base.program_folder / v::PACKAGE_KIND_FILE, kind + "\n");
  };

  installed_from("deb");
  EXPECT_EQ(check({echo(200, both)}), "available 0.6.0 https://e.test/p.deb");
  // A Debian installation looks only for its own key, so a manifest with just the self-contained
  // entry fails instead of falling back.
  EXPECT_EQ(check({echo(200, manifest("0.6.0"))}),
            "error None of the fallback platforms `[\"linux-x86_64-deb\"]` were found in the response `platforms` object");
  FakeInstallHost run_for_deb;
  // The package is judged by its content, not its address: a self-contained installer offered to a
  // Debian installation is refused.
  EXPECT_EQ(apply(offer("#!/bin/sh\n"), run_for_deb),
            "The update package is a self-contained installer, but this copy was installed from a Debian package");

  installed_from("run");
  EXPECT_EQ(check({echo(200, both)}), "available 0.6.0 https://e.test/p.run");
  FakeInstallHost deb_for_run;
  EXPECT_EQ(apply(offer(deb), deb_for_run),
            "The update package is a Debian package, but this copy was installed with the self-contained installer");
  FakeInstallHost zipped_deb_for_run;
  // The kind check also looks inside a Zip archive, so a zipped .deb is refused for a
  // self-contained installation.
  EXPECT_EQ(apply(offer(zip({{"a.deb", deb, false}})), zipped_deb_for_run),
            "The update package is a Debian package, but this copy was installed with the self-contained installer");

  // Refused before anything ran or was asked: no elevation, no saving.
  for (const FakeInstallHost* host : {&run_for_deb, &deb_for_run, &zipped_deb_for_run}) {
    EXPECT_EQ(host->program, "");
    EXPECT_EQ(host->saves, 0);
    EXPECT_FALSE(host->finished);
  }
  EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
