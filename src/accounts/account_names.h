#pragma once
// The rules of account names beyond the column checks.
//
// Sign-in takes a user name or an e-mail address in one field and prefers a user name, so a
// name that reads as another account's address would take that account's sign-in by address:
// a new name may not hold "@" and may not equal an existing account's e-mail address.
//
// No name may pass for the console administrator's (admin.username): names are compared after
// Unicode compatibility folding, case folding and the removal of invisible characters
// (NFKC_Casefold), then trimmed, so "Admin", fullwidth "ａｄｍｉｎ" and "admin" followed by a
// zero-width space all stand for "admin". Letters that merely look alike in other scripts are
// not folded.
#include <string>
#include <string_view>

namespace zb::accounts {

// The name as names are compared: NFKC_Casefold, then trimmed of blanks. Text that is not valid
// UTF-8 is returned unchanged (the field checks refuse it).
std::string fold_account_name(std::string_view name);
// Whether the name, folded, is the console administrator's name, folded.
bool is_reserved_name(std::string_view name);

}  // namespace zb::accounts
