#pragma once
// Password hashing with bcrypt ("$2b$", cost 10) through libxcrypt.
//
// bcrypt reads at most 72 bytes and stops at a NUL byte, so a longer password or one holding a
// NUL is refused outright instead of being cut silently: hash_password fails and check_password
// answers false. Only stored values of the bcrypt forms "$2a$", "$2b$" and "$2y$" can verify;
// anything else stored in the column (an empty text, a legacy or unusable value) never does.
#include <string>
#include <string_view>

#include "util/error.h"

namespace zb::accounts {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxBytes = 72;

// Whether the stored value has a bcrypt form that can verify.
bool is_bcrypt_hash(std::string_view stored_hash);
// Whether bcrypt can take the password whole: at most 72 bytes and no NUL.
bool bcrypt_accepts(std::string_view password);
Result<std::string> hash_password(std::string_view password);
bool check_password(std::string_view stored_hash, std::string_view password);
// One comparison against a hash of a random text, so that a name without an account costs the
// same time as a wrong password.
void dummy_password_check(std::string_view password);

}  // namespace zb::accounts
