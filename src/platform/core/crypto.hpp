// Hashes, signature check and Base64 (libsodium).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace wsh {

std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // Either final form ends the hash; the object is reset afterwards.
  std::string final_hex();
  std::array<unsigned char, 32> final_bytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when signature64 (64 bytes) is a valid Ed25519 signature of message
// under public_key32 (32 bytes). Wrong sizes give false.
bool ed25519_verify(std::string_view signature64, std::string_view message,
                    std::string_view public_key32);

std::array<unsigned char, 64> blake2b512(std::string_view bytes);

class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  void update(std::string_view bytes);
  // Ends the hash; the object is reset afterwards.
  std::array<unsigned char, 64> final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard Base64 with padding.
std::string base64_standard(std::string_view bytes);
// Standard Base64 with canonical padding. The error names the first fault:
// "Invalid symbol <byte>, offset <n>.", "Invalid input length: <n>",
// "Invalid padding" or "Invalid last symbol <byte>, offset <n>.".
Result<std::string> base64_standard_decode(std::string_view text);

}  // namespace wsh
