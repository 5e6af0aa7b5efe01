/*
 * Wraps libsodium for SHA-256 and BLAKE2b-512 hashing, Ed25519 signature checks and standard
 * Base64. Each entry point calls ensure_sodium first, so the library is initialised once before
 * use. The hash classes keep libsodium's state in a heap-held State, and their final methods
 * re-initialise it so the object can hash again. Decoding is done by hand and rejects wrong
 * length, wrong padding and nonzero leftover bits with messages naming the fault.
 */
#include "platform/core/crypto.hpp"

#include <sodium.h>

#include "platform/core/text.hpp"

namespace wsh {

namespace {

void ensure_sodium() {
  // A function-local static is initialised once even across threads, so sodium_init runs a single
  // time; failure ends the program through fatal.
  static const bool ready = [] {
    if (sodium_init() < 0) fatal("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives two lowercase digits per byte, high nibble first. For example, 0xAB gives "ab", and a
// 32-byte digest gives 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// ---- SHA-256

struct Sha256::State {
  crypto_hash_sha256_state s;
};

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.final_hex();
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_hash_sha256_init(&state_->s);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { crypto_hash_sha256_update(&state_->s, bytes_of(bytes), bytes.size()); }

std::array<unsigned char, 32> Sha256::final_bytes() {
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256_final(&state_->s, out.data());
  // After final the object starts a fresh hash, so a later update never extends the finished one.
  crypto_hash_sha256_init(&state_->s);
  return out;
}

std::string Sha256::final_hex() {
  const auto digest = final_bytes();
  return hex(digest.data(), digest.size());
}

// ---- Ed25519

bool ed25519_verify(std::string_view signature64, std::string_view message, std::string_view public_key32) {
  // Wrong sizes return false before libsodium is touched.
  if (signature64.size() != crypto_sign_BYTES || public_key32.size() != crypto_sign_PUBLICKEYBYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(bytes_of(signature64), bytes_of(message), message.size(),
                                     bytes_of(public_key32)) == 0;
}

// ---- BLAKE2b-512

struct Blake2b512::State {
  crypto_generichash_state s;
};

std::array<unsigned char, 64> blake2b512(std::string_view bytes) {
  Blake2b512 h;
  h.update(bytes);
  return h.final();
}

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // A null key of length 0 makes the hash unkeyed; the output length 64 matches the one passed to
  // final.
  crypto_generichash_init(&state_->s, nullptr, 0, 64);
}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;

void Blake2b512::update(std::string_view bytes) { crypto_generichash_update(&state_->s, bytes_of(bytes), bytes.size()); }

std::array<unsigned char, 64> Blake2b512::final() {
  std::array<unsigned char, 64> out{};
  crypto_generichash_final(&state_->s, out.data(), out.size());
  crypto_generichash_init(&state_->s, nullptr, 0, 64);
  return out;
}

// ---- Base64

std::string base64_standard(std::string_view bytes) {
  ensure_sodium();
  // The length counts the terminating NUL that sodium_bin2base64 writes, removed by the resize
  // below; e.g. 3 bytes give 4 characters plus the NUL.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // drop the terminating NUL
  return out;
}

namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> base64_standard_decode(std::string_view text) {
  // Find where the padding starts; a '=' followed by anything else is an
  // invalid symbol.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < data_len ? symbol_value(c) < 0 : false)
      return Error{"Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + "."};
  }
  // A lone symbol carries only 6 bits, less than a byte, so a length of 1 modulo 4 is never valid.
  if (data_len % 4 == 1) return Error{"Invalid input length: " + std::to_string(data_len)};
  const std::size_t padding = text.size() - data_len;
  // Padding fills the last group to 4 characters: 2 leftover symbols need "==", 3 need "=", and a
  // full group needs none.
  const std::size_t expected_padding = (4 - data_len % 4) % 4;
  if (padding != expected_padding) return Error{"Invalid padding"};
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Only the low bits are read, so bits shifted out of the 32-bit accumulator never matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero. Example: "QQ==" reaches acc 1040 and emits 65 ('A'), leaving 4
  // bits; 1040 & 15 is 0, so it is accepted. "QR==" leaves 1041 & 15 = 1 and is rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return Error{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                      std::to_string(last) + "."};
  }
  return out;
}

}  // namespace wsh
