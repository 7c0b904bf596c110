#pragma once
// Hashes, random bytes, encodings and constant-time compares through OpenSSL.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::util {

Result<std::string> random_bytes(size_t n);  // an error when the random source fails
Result<std::string> random_hex(size_t n_bytes);
std::string hex_encode(std::string_view bytes);
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string sha1(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data);  // URL-safe alphabet, no padding
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zb::util
