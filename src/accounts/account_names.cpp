/*
 * Folds account names into the form they are compared in. Valid UTF-8 goes through ICU to UTF-16,
 * is folded with NFKC_Casefold, comes back to UTF-8 and is trimmed; if any ICU step fails, the
 * unfolded name is trimmed instead. Each conversion makes two ICU calls: the first, with no
 * buffer, learns the needed length, and the second fills a buffer of exactly that size.
 * is_reserved_name folds both sides the same way before comparing them.
 */
#include "accounts/account_names.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <limits>
#include <optional>

#include "core/config.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::accounts {

namespace {

// UTF-8 to UTF-16 and back through ICU; nothing on any failure.
std::optional<std::u16string> to_utf16(std::string_view s) {
  // ICU takes lengths as int32_t, so overlong input is refused before the cast instead of wrapping
  // to a negative length.
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // With no buffer, ICU reports U_BUFFER_OVERFLOW_ERROR along with the length it needs, so that
  // one error is expected here. Empty input leaves status at zero and length at 0.
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  // ICU calls return at once when handed a status that already holds a failure, so the status must
  // be reset before the second pass.
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// The same two-pass conversion in the other direction.
std::optional<std::string> to_utf8(const std::u16string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<std::u16string> nfkc_casefold(const std::u16string& s) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance belongs to ICU and is not freed here.
  const UNormalizer2* folding = unorm2_getNFKCCasefoldInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto length = static_cast<int32_t>(s.size());
  // Folding can change the length: "ß" folds to "ss", so the buffer is sized from this pass, not
  // from the input.
  int32_t need = unorm2_normalize(folding, s.data(), length, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<size_t>(need), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(folding, s.data(), length, out.data(), need, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string fold_account_name(std::string_view name) {
  // This path returns the name untrimmed, unlike the two below.
  if (!util::utf8_valid(name)) return std::string(name);
  auto wide = to_utf16(name);
  auto folded = wide ? nfkc_casefold(*wide) : std::nullopt;
  auto text = folded ? to_utf8(*folded) : std::nullopt;
  // A failure anywhere in the chain skips folding, so "Admin" would then compare as "Admin".
  return text ? util::trim(*text) : util::trim(name);
}

bool is_reserved_name(std::string_view name) {
  // The administrator's name is folded again on every call.
  return fold_account_name(name) == fold_account_name(core::AdminUsername());
}

}  // namespace zb::accounts
