/*
 * Hashes bytes with OpenSSL's one-shot EVP_Digest into lower-case hex, throwing util::Error when
 * OpenSSL reports failure.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/util.hpp"

namespace util {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so a byte of 0xA3 appends "a3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace util
