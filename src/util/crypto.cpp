/*
 * Wraps OpenSSL for random bytes, SHA-1, SHA-256, HMAC-SHA256 and constant-time comparison, and
 * does hex and base64 coding by hand. Digests come back as raw bytes, and the _hex variants pass
 * them through hex_encode. Both base64 flavours share one encoder and one decoder, differing only
 * in alphabet and whether padding is used.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zb::util {

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // For n of 0 the random source is not called and an empty string is returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("crypto/rand: random source failed");
  return out;
}

Result<std::string> random_hex(size_t n_bytes) {
  auto b = random_bytes(n_bytes);
  if (!b) return std::unexpected(b.error());
  return hex_encode(*b);
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0x0f becomes "0f".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

std::string sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha1_hex(std::string_view data) {
  return hex_encode(sha1(data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool padding) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A tail of one or two bytes gives two or three characters. "M" (0x4d) gives "TQ", plus "=="
  // when padded.
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (padding) out.append("==");
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (padding) out.push_back('=');
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool padding) {
  int table[256];
  for (int& t : table) t = -1;
  // Characters outside the alphabet, "=" included, stay -1 and are rejected below.
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  if (padding) {
    if (text.size() % 4 != 0) return fail("illegal base64 data: bad length");
    size_t pads = 0;
    while (!text.empty() && text.back() == '=' && pads < 2) text.remove_suffix(1), ++pads;
  }
  // A remainder of one character carries only six bits, less than a byte.
  if (text.size() % 4 == 1) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail("illegal base64 data");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Each time eight bits are pending, the top eight of them form a byte. For "TQ", the values
      // 19 and 16 give twelve bits that yield 0x4d, with four zero bits left over.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so each byte string has only one encoding: "TR" leaves bits 0001
  // and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("illegal base64 data: trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
  return encode(data, kStd, true);
}
std::string base64url_encode(std::string_view data) {
  return encode(data, kUrl, false);
}
Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStd, true);
}
Result<std::string> base64url_decode(std::string_view text) {
  // Without padding, "TQ==" fails because "=" is not in the alphabet.
  return decode(text, kUrl, false);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the length is compared early. For equal-length inputs the time taken does not depend on
  // where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zb::util
