// Versions, manifest, platform choice, base64 and the minisign check.
#include "lib/update.hpp"

#include <gtest/gtest.h>

#include "../fixtures/updates/fixture.hpp"
#include "platform/core/crypto.hpp"
#include "platform/core/http.hpp"

namespace v = velmorant_desktop_lib;
namespace fx = update_fixture;

namespace {

// Parses the text and prints it back through version_text on success, or returns the parser's
// message on failure.
std::string parse_text(std::string_view text) {
  auto r = v::parse_version(text);
  return r ? "ok " + v::version_text(r.value()) : "err " + r.error();
}

TEST(UpdateVersion, ParsingAndItsMessages) {
  // Numeric parts and numeric pre-release identifiers refuse leading zeros, but build metadata
  // keeps them, as in build.05. 18446744073709551615 is 2^64 - 1, the last value that fits; one
  // more is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.6.0", "ok 0.6.0"},
      {"1.2.3-rc.1+build.05", "ok 1.2.3-rc.1+build.05"},
      {"0.5.0+2", "ok 0.5.0+2"},
      {"", "err empty string, expected a semver version"},
      {"1", "err unexpected end of input while parsing major version number"},
      {"1.2", "err unexpected end of input while parsing minor version number"},
      {"1.2.", "err unexpected end of input while parsing patch version number"},
      {"V0.6.0", "err unexpected character 'V' while parsing major version number"},
      {"1.x.0", "err unexpected character 'x' while parsing minor version number"},
      {"1.2.3 ", "err unexpected character ' ' after patch version number"},
      {"1,2.3", "err unexpected character ',' after major version number"},
      {"01.0.0", "err invalid leading zero in major version number"},
      {"1.0.0-01", "err invalid leading zero in pre-release identifier"},
      {"1.0.0-", "err empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "err empty identifier segment in pre-release identifier"},
      {"1.0.0+", "err empty identifier segment in build metadata"},
      {"1.0.0-a$", "err unexpected character '$' after pre-release identifier"},
      {"18446744073709551616.0.0", "err value of major version number exceeds u64::MAX"},
      {"18446744073709551615.0.0", "ok 18446744073709551615.0.0"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_text(input), expected) << input;
}

// The chain shows that build metadata takes part in the order: 0.5.0 is below 0.5.0+0. Equal
// numbers rank shorter forms first (+1, +01, +001), numbers rank below letters, and pre-release
// numbers compare as numbers (beta.2 below beta.11).
TEST(UpdateVersion, OrderWithPreReleaseAndBuild) {
  // Each version ranks strictly below the next.
  const std::vector<std::string> chain = {
      "0.4.9",      "0.5.0-beta",   "0.5.0-rc.1",    "0.5.0",         "0.5.0+0",
      "0.5.0+00",   "0.5.0+1",      "0.5.0+01",      "0.5.0+001",     "0.5.0+2",
      "0.5.0+a",    "0.5.0+a.1",    "0.6.0-alpha",   "0.6.0-alpha.1", "0.6.0-alpha.beta",
      "0.6.0-beta", "0.6.0-beta.2", "0.6.0-beta.11", "0.6.0",         "0.10.0",
      "1.0.0"};
  // Each adjacent pair is checked in both directions, so the comparison must give opposite signs
  // for every pair in the chain.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const auto a = v::parse_version(chain[i]).value();
    const auto b = v::parse_version(chain[i + 1]).value();
    EXPECT_LT(v::compare_versions(a, b), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v::compare_versions(b, a), 0) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(v::compare_versions(v::parse_version("0.5.0").value(), v::parse_version("0.5.0").value()), 0);
}

// The JSON is parsed before reading, so only the manifest reader's own messages reach the result.
std::string manifest_text(const std::string& json) {
  auto m = v::read_manifest(nlohmann::json::parse(json));
  if (!m) return "err " + m.error();
  return "ok " + v::version_text(m.value().version);
}

TEST(UpdateManifest, ReadingAndItsMessages) {
  const std::string sig = R"("signature":"c2ln")";
  const std::string url = R"("url":"https://example.test/p.run")";
  // A lower-case v prefix is dropped, even when repeated, while V is a parse error. name stands in
  // for version, but the two together are a duplicate. Unknown fields are ignored. The array form
  // needs all six positions.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"version\":\"v0.6.0\"," + url + "," + sig + "}", "ok 0.6.0"},
      {"{\"version\":\"vv0.6.0\"," + url + "," + sig + "}", "ok 0.6.0"},
      {"{\"version\":\"V0.6.0\"," + url + "," + sig + "}",
       "err unexpected character 'V' while parsing major version number"},
      {"{\"name\":\"0.6.0\"," + url + "," + sig + "}", "ok 0.6.0"},
      {"{\"name\":\"0.6.0\",\"version\":\"0.6.0\"," + url + "," + sig + "}", "err duplicate field `version`"},
      {"{" + url + "," + sig + "}", "err missing field `version`"},
      {"{\"version\":\"0.6.0\"}", "err the `url` field was not set on the updater response"},
      {"{\"version\":\"0.6.0\"," + url + "}", "err the `signature` field was not set on the updater response"},
      {"{\"version\":\"0.6.0\",\"pub_date\":\"soon\"," + url + "," + sig + "}",
       "err invalid value for `pub_date`: the 'year' component could not be parsed"},
      {"{\"version\":\"0.6.0\",\"pub_date\":\"2026-12-14T10:00:00.5+01:00\"," + url + "," + sig + "}", "ok 0.6.0"},
      {"{\"version\":\"0.6.0\",\"pub_date\":\"2026-13-14T10:00:00Z\"," + url + "," + sig + "}",
       "err invalid value for `pub_date`: the 'month' component was not in range"},
      {"{\"version\":\"0.6.0\",\"unknown\":[1,2]," + url + "," + sig + "}", "ok 0.6.0"},
      {"{\"version\":5}", "err invalid type: integer `5`, expected a string"},
      {"\"0.6.0\"", "err invalid type: string \"0.6.0\", expected struct RemoteRelease"},
      {"[\"0.6.0\",null,null,null,\"https://example.test/p\",\"c2ln\"]", "ok 0.6.0"},
      {"[\"0.6.0\"]", "err invalid length 1, expected struct RemoteRelease with 6 elements"},
      // A malformed entry for another platform refuses the whole manifest.
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://e.test/a","signature":"s"},
          "windows-x86_64":{"url":"not an address","signature":"s"}}})",
       "err relative URL without a base"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://e.test/a"}}})",
       "err missing field `signature`"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://:80/a","signature":"s"}}})", "err empty host"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://h:99999/a","signature":"s"}}})",
       "err invalid port number"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(manifest_text(json), expected) << json;
}

TEST(UpdateManifest, InstallKindFromThePackagingsRecord) {
  fx::TempDir dir;
  // A folder without the record file counts as unpackaged.
  EXPECT_EQ(v::read_install_kind(dir.path), v::InstallKind::Unpackaged);  // no record
  const std::vector<std::pair<std::string, v::InstallKind>> cases = {
      {"deb\n", v::InstallKind::Debian},
      {"run", v::InstallKind::Installer},
      {"", v::InstallKind::Unpackaged},
      {"rpm\n", v::InstallKind::Unpackaged},
  };
  // A trailing newline is accepted but not required; an empty or unknown record also counts as
  // unpackaged.
  for (const auto& [text, kind] : cases) {
    std::filesystem::create_directories(dir.path / "resources");
    fx::write_file(dir.path / v::PACKAGE_KIND_FILE, text);
    EXPECT_EQ(v::read_install_kind(dir.path), kind) << text;
  }
  // Each installation takes its own entry only; a build run in place either.
  EXPECT_EQ(v::platform_keys(v::InstallKind::Debian), (std::vector<std::string>{"linux-x86_64-deb"}));
  EXPECT_EQ(v::platform_keys(v::InstallKind::Installer), (std::vector<std::string>{"linux-x86_64"}));
  // An unpackaged build tries the Debian key first, then the self-contained one.
  EXPECT_EQ(v::platform_keys(v::InstallKind::Unpackaged),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(UpdateManifest, PlatformChoice) {
  const auto keys = v::platform_keys(v::InstallKind::Unpackaged);
  // Reads a manifest that must be valid, and returns either the chosen entry's address or the
  // formatted error.
  const auto choose = [&](const std::string& json) -> std::string {
    auto m = v::read_manifest(nlohmann::json::parse(json)).value();
    auto r = v::choose_platform(m, keys);
    if (auto* e = std::get_if<v::UpdateError>(&r)) return v::format_update_error(*e);
    return std::get<v::PlatformEntry>(r).url;
  };
  EXPECT_EQ(
      choose(R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://e.test/plain","signature":"s"}}})"),
      "https://e.test/plain");
  // With both keys present the Debian entry wins, because it comes first in the unpackaged key
  // list.
  EXPECT_EQ(choose(R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://e.test/plain","signature":"s"},
                       "linux-x86_64-deb":{"url":"https://e.test/deb","signature":"s"}}})"),
            "https://e.test/deb");
  // A manifest with a top-level url and no platforms object is used whatever the keys are.
  EXPECT_EQ(choose(R"({"version":"0.6.0","url":"https://e.test/top","signature":"s"})"), "https://e.test/top");
  EXPECT_EQ(choose(R"({"version":"0.6.0","platforms":{"windows-x86_64":{"url":"https://e.test/w","signature":"s"}}})"),
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

// Signatures made by Debian's minisign, checked by ours.
class MinisignInterop : public ::testing::Test {
 protected:
  // Writes a small shell script as the package before each test. key and other are two different
  // signing keys in the same folder.
  void SetUp() override {
    package = dir.path / "package.run";
    fx::write_file(package, "#!/bin/sh\necho installing\n");
  }
  // Checks bytes in memory against a base64 signature file and a public key, giving "ok" or the
  // formatted error.
  std::string check(std::string_view bytes, const std::string& sig, const std::string& pubkey) {
    auto e = v::verify_update_signature(bytes, sig, pubkey);
    return e ? v::format_update_error(*e) : "ok";
  }
  // Rewrites line `index` of the decoded signature file.
  static std::string edit_line(const std::string& sig_b64, std::size_t index,
                               const std::function<std::string(std::string)>& change) {
    std::string text = wsh::base64_standard_decode(sig_b64).value();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on newlines and writes every line back followed by a newline, so a file ending in a
    // newline comes out the same apart from the changed line.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    lines[index] = change(lines[index]);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return fx::base64(out);
  }
  // Decodes one base64 line, overwrites one byte and re-encodes it. In a minisign blob bytes 0-1
  // are the algorithm tag and bytes 2-9 the key id, so position 1 changes the tag and position 40
  // lands in the signature itself.
  static std::string edit_blob(const std::string& line, std::size_t at, char value) {
    std::string raw = wsh::base64_standard_decode(line).value();
    raw[at] = value;
    return fx::base64(raw);
  }

  fx::TempDir dir;
  std::filesystem::path package;
  fx::SigningKey key{dir.path, "one"};
  fx::SigningKey other{dir.path, "two"};
};

TEST_F(MinisignInterop, AcceptsPrehashedAndLegacySignatures) {
  const std::string bytes = fx::read_file(package);
  // Without the flag key.sign makes a prehashed signature, and with true a legacy one; both must
  // verify against the same public key.
  const std::string prehashed = key.sign(package);
  EXPECT_EQ(check(bytes, prehashed, key.pubkey), "ok");
  const std::string legacy = key.sign(package, true);
  EXPECT_EQ(check(bytes, legacy, key.pubkey), "ok");
  // The two really carry the two algorithm tags.
  const auto tag = [](const std::string& sig) {
    const std::string text = wsh::base64_standard_decode(sig).value();
    const std::size_t l2 = text.find('\n') + 1;
    return wsh::base64_standard_decode(text.substr(l2, text.find('\n', l2) - l2)).value().substr(0, 2);
  };
  EXPECT_EQ(tag(prehashed), "ED");
  EXPECT_EQ(tag(legacy), "Ed");

  // The same answers from the package as a file, and for the file changed by
  // one byte; a missing file is the system's text.
  const auto check_file = [&](const std::string& sig) {
    auto e = v::verify_update_signature_file(package, sig, key.pubkey);
    return e ? v::format_update_error(*e) : "ok";
  };
  EXPECT_EQ(check_file(prehashed), "ok");
  EXPECT_EQ(check_file(legacy), "ok");
  std::string changed = bytes;
  // Flips the lowest bit of the last byte, the smallest possible change to the file.
  changed.back() ^= 1;
  fx::write_file(package, changed);
  EXPECT_EQ(check_file(prehashed), "The signature verification failed");
  EXPECT_EQ(check_file(legacy), "The signature verification failed");
  std::filesystem::remove(package);
  // A missing file is not a signature error: the operating system's message is passed through.
  EXPECT_EQ(check_file(prehashed), "No such file or directory (os error 2)");
  EXPECT_EQ(check_file(legacy), "No such file or directory (os error 2)");
}

TEST_F(MinisignInterop, RefusesAnyChangeInItsOrder) {
  std::string bytes = fx::read_file(package);
  const std::string sig = key.sign(package);
  const std::string legacy = key.sign(package, true);

  std::string changed = bytes;
  changed[3] ^= 1;
  // Flipping one bit of the fourth byte must defeat both the prehashed and the legacy signature.
  EXPECT_EQ(check(changed, sig, key.pubkey), "The signature verification failed");
  EXPECT_EQ(check(changed, legacy, key.pubkey), "The signature verification failed");
  // Trusted comment changed by one byte: the global signature fails.
  EXPECT_EQ(check(bytes,
                  edit_line(sig, 2,
                            [](std::string l) {
                              l.back() ^= 1;
                              return l;
                            }),
                  key.pubkey),
            "The signature verification failed");
  // Signature bytes changed by one byte.
  EXPECT_EQ(check(bytes, edit_line(sig, 1, [](std::string l) { return edit_blob(l, 40, 'x'); }), key.pubkey),
            "The signature verification failed");
  // Global signature changed by one byte.
  EXPECT_EQ(check(bytes, edit_line(sig, 3, [](std::string l) { return edit_blob(l, 5, 'x'); }), key.pubkey),
            "The signature verification failed");
  // Another key: the key id is checked before the signature, even when the
  // package was changed too.
  EXPECT_EQ(check(changed, other.sign(package), key.pubkey),
            "The signature was created with a different key than the one provided");
  // Algorithm tags.
  EXPECT_EQ(check(bytes, edit_line(sig, 1, [](std::string l) { return edit_blob(l, 1, 'x'); }), key.pubkey),
            "This signature algorithm is not supported by this implementation");
  // The public key file has two lines and k2 is where the second starts. Without its trailing
  // newline that line is the base64 key, and setting its first byte to F turns the tag Ed into Fd.
  const std::string key_text = wsh::base64_standard_decode(key.pubkey).value();
  const std::size_t k2 = key_text.find('\n') + 1;
  const std::string bad_key =
      key_text.substr(0, k2) + edit_blob(key_text.substr(k2, key_text.size() - k2 - 1), 0, 'F') + "\n";
  EXPECT_EQ(check(bytes, sig, fx::base64(bad_key)), "This signature algorithm is not supported by this implementation");
  // Layout.
  EXPECT_EQ(
      check(bytes, edit_line(sig, 2, [](std::string l) { return "trusted remark: " + l.substr(17); }), key.pubkey),
      "Invalid encoding in minisign data");
  // Dropping 4 base64 characters removes 3 bytes, so the signature blob no longer has its fixed
  // length.
  EXPECT_EQ(check(bytes, edit_line(sig, 1, [](std::string l) { return l.substr(4); }), key.pubkey),
            "Invalid encoding in minisign data");
  // A file that has only its first line.
  EXPECT_EQ(check(bytes, fx::base64("untrusted comment: x\n"), key.pubkey), "Invalid encoding in minisign data");
  // CR before LF is not part of a line.
  const std::string crlf = fx::base64([&] {
    std::string t = wsh::base64_standard_decode(sig).value(), out;
    for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }());
  EXPECT_EQ(check(bytes, crlf, key.pubkey), "ok");
  // Outer encoding.
  EXPECT_EQ(check(bytes, "not base64!", key.pubkey), "Invalid symbol 32, offset 3.");
  // Base64 that decodes but cannot be read as a signature file gets the longer message, which
  // quotes the signature as it was given.
  EXPECT_EQ(check(bytes, fx::base64("\xff\xfe"), key.pubkey),
            "The signature " + fx::base64("\xff\xfe") +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file generated by the packaging tool, as a string.");
}

TEST(UpdateSignature, BuiltInPublicKeyHasItsForm) {
  // 114 bytes encode to exactly 152 base64 characters with no padding, since 114 is a multiple of
  // 3.
  EXPECT_EQ(v::UPDATE_PUBLIC_KEY.size(), 152u);
  EXPECT_NE(v::UPDATE_PUBLIC_KEY.back(), '=');
  const std::string text = wsh::base64_standard_decode(v::UPDATE_PUBLIC_KEY).value();
  ASSERT_EQ(text.size(), 114u);
  // Two lines of 56 characters, each followed by a newline: 56 + 1 + 56 + 1 = 114.
  EXPECT_EQ(text.find('\n'), 56u);
  // The 56-character second line decodes to 42 bytes: the 2-byte minisign tag, an 8-byte key id
  // and a 32-byte Ed25519 key.
  const std::string key = wsh::base64_standard_decode(text.substr(57, 56)).value();
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(UpdateErrors, TextsAndContentLength) {
  EXPECT_EQ(v::format_update_error(
                {v::UpdateErrorKind::download_status, "Download request failed with status: " + wsh::http_status_text(404)}),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(wsh::http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(v::format_update_error({v::UpdateErrorKind::no_release, ""}),
            "Could not fetch a valid release JSON from the remote");
  // A leading plus sign is accepted. A comma, an empty value and 18446744073709551616 (2^64, one
  // past the u64 range) all give nullopt.
  EXPECT_EQ(v::parse_content_length("1000"), 1000u);
  EXPECT_EQ(v::parse_content_length("+1000"), 1000u);
  EXPECT_EQ(v::parse_content_length("1,000"), std::nullopt);
  EXPECT_EQ(v::parse_content_length("18446744073709551616"), std::nullopt);
  EXPECT_EQ(v::parse_content_length(""), std::nullopt);
  // Without an update the result carries only the status; with one it adds the version.
  EXPECT_EQ(v::update_check_result(std::nullopt).dump(), R"({"status":"up_to_date"})");
  v::AvailableUpdate u;
  u.version = "0.6.0";
  EXPECT_EQ(v::update_check_result(u).dump(), R"({"status":"available","version":"0.6.0"})");
  v::UpdateSettings insecure;
  insecure.endpoints = {"http://127.0.0.1/latest.json"};
  // An http endpoint fails validation unless the insecure switch is on.
  ASSERT_TRUE(v::validate_update_settings(insecure));
  EXPECT_EQ(v::format_update_error(*v::validate_update_settings(insecure)),
            "The configured updater endpoint must use a secure protocol like `https`.");
  insecure.dangerous_insecure_transport_protocol = true;
  EXPECT_FALSE(v::validate_update_settings(insecure));
  v::UpdateSettings none;
  none.endpoints.clear();
  // build_updater refuses an empty endpoint list itself, so the error comes back before any check
  // can run.
  auto built = v::build_updater(none);
  ASSERT_TRUE(std::holds_alternative<v::UpdateError>(built));
  EXPECT_EQ(v::format_update_error(std::get<v::UpdateError>(built)), "Updater does not have any endpoints set.");
}

}  // namespace
