#include "platform/core/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(wsh::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(wsh::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, IncrementalMatchesOneShotAndResets) {
  wsh::Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.final_hex(), wsh::sha256_hex("abc"));
  h.update("abc");  // a new hash after final
  const auto bytes = h.final_bytes();
  EXPECT_EQ(hex(bytes.data(), bytes.size()), wsh::sha256_hex("abc"));
}

TEST(Blake2b512, KnownVectorAndIncremental) {
  const std::string expected =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  const auto one = wsh::blake2b512("abc");
  EXPECT_EQ(hex(one.data(), one.size()), expected);
  wsh::Blake2b512 h;
  h.update("ab");
  h.update("c");
  const auto inc = h.final();
  EXPECT_EQ(hex(inc.data(), inc.size()), expected);
}

TEST(Ed25519, Rfc8032TestOneAndTampering) {
  const std::string pk = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  ASSERT_EQ(pk.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(wsh::ed25519_verify(sig, "", pk));

  std::string flipped = sig;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  EXPECT_FALSE(wsh::ed25519_verify(flipped, "", pk));
  EXPECT_FALSE(wsh::ed25519_verify(sig, "x", pk));  // other message
  EXPECT_FALSE(wsh::ed25519_verify(sig.substr(0, 63), "", pk));  // wrong sizes
  EXPECT_FALSE(wsh::ed25519_verify(sig, "", pk.substr(0, 31)));
}

TEST(Base64, Standard) {
  EXPECT_EQ(wsh::base64_standard(""), "");
  EXPECT_EQ(wsh::base64_standard("f"), "Zg==");
  EXPECT_EQ(wsh::base64_standard("fo"), "Zm8=");
  EXPECT_EQ(wsh::base64_standard("foobar"), "Zm9vYmFy");
  EXPECT_EQ(wsh::base64_standard(std::string("\xfb\xff", 2)), "+/8=");
}


TEST(Base64, DecodingAndItsErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aGk=", "ok hi"},
      {"aGVsbG8=", "ok hello"},
      {"", "ok "},
      {"aG!k", "err Invalid symbol 33, offset 2."},
      {"aG=k", "err Invalid symbol 61, offset 2."},
      {"aGk", "err Invalid padding"},
      {"aGk==", "err Invalid padding"},
      {"aGvs=", "err Invalid padding"},
      {"aGVsb", "err Invalid input length: 5"},
      {"aGl=", "err Invalid last symbol 108, offset 2."},
  };
  for (const auto& [input, expected] : cases) {
    auto r = wsh::base64_standard_decode(input);
    EXPECT_EQ(r ? "ok " + r.value() : "err " + r.error(), expected) << input;
  }
  const std::string all_bytes = [] {
    std::string b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<char>(i));
    return b;
  }();
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    const std::string bytes = all_bytes.substr(0, n);
    EXPECT_EQ(wsh::base64_standard_decode(wsh::base64_standard(bytes)).value(), bytes) << n;
  }
}

}  // namespace
