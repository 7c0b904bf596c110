#pragma once
// The shape of an e-mail address as the account forms take it: the browser's own rule for an
// e-mail field (a local part of letters, digits and .!#$%&'*+/=?^_`{|}~-, an at-sign, and a
// domain of dot-separated labels of letters, digits and inner hyphens, each at most 63
// characters), within the column's 191 characters.
#include <string_view>

namespace zb::accounts {

bool valid_email_address(std::string_view address);

}  // namespace zb::accounts
