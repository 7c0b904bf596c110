/*
 * Checks that an address has the shape the account forms accept. The local part is everything
 * before the first at-sign. It must be non-empty and made only of allowed characters. The rest is
 * split at each dot into labels, and every label is checked.
 */
#include "accounts/email_address.h"

#include "accounts/auth_page.h"
#include "util/strings.h"

namespace zb::accounts {

namespace {

constexpr size_t kMaxLabelChars = 63;

bool local_part_char(char c) {
  return util::is_alnum(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelChars) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!util::is_alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool valid_email_address(std::string_view address) {
  if (address.size() > kMaxEmailChars) return false;
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (char c : address.substr(0, at))
    if (!local_part_char(c)) return false;
  std::string_view domain = address.substr(at + 1);
  // Each pass checks the text up to the next dot. An empty domain, a trailing dot or "b..c"
  // produces an empty label and fails. A second at-sign fails as a label character.
  for (;;) {
    const size_t dot = domain.find('.');
    if (!valid_label(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

}  // namespace zb::accounts
