#pragma once
// Language packs: one directory of JSON files per locale under the language directory, loaded
// once at start-up; translation in the locale of the request being served or a given one.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/format.h"

namespace zb::core {

void set_language_dir(const std::string& dir);
std::string language_dir();
std::string fallback_locale();

Result<void> InitLocales();
std::vector<std::string> SupportedLocales();
std::string NormalizeLocale(std::string_view code);
bool LanguagePackExists(std::string_view code);
// A flat catalog is loaded for exactly this code (no normalisation).
bool LocaleAvailable(std::string_view code);
size_t loaded_locale_count();
std::vector<std::string> loaded_locales();

std::string TL(std::string_view locale, std::string_view key);
std::string TpL(std::string_view locale, std::string_view file, std::string_view key);
std::string tf_args(std::string_view locale, std::string_view key, std::span<const util::FmtArg> args);

std::string CurrentLocale();  // defined with the request binding
inline std::string T(std::string_view key) {
  return TL("", key);
}
inline std::string Tp(std::string_view file, std::string_view key) {
  return TpL(CurrentLocale(), file, key);
}

template <class... A>
std::string TfL(std::string_view locale, std::string_view key, A&&... a) {
  const util::FmtArg args[] = {util::FmtArg(util::FmtNil{}), util::to_fmt_arg(std::forward<A>(a))...};
  return tf_args(locale, key, std::span<const util::FmtArg>(args + 1, sizeof...(A)));
}
template <class... A>
std::string Tf(std::string_view key, A&&... a) {
  return TfL("", key, std::forward<A>(a)...);
}

std::string LanguagePackNativeName(std::string_view code);
std::string LangPackFlagIconURL(std::string_view code);
std::string HTMLLangAttr(std::string_view code);

}  // namespace zb::core
