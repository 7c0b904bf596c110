#pragma once
// A console message that is made in one place and read in another: by a background task, or
// kept in a status record that administrators of any language read later. It holds a
// language-pack key and its arguments and is translated when shown, in the reader's language;
// a message without a key is a plain text (a system error in its own words) shown as it is.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace zb::admin {

struct LaterText {
  std::string key;
  std::vector<std::string> args;
  std::string plain;

  bool empty() const { return key.empty() && plain.empty(); }
  // In the given locale; an empty one is the locale of the request being served.
  std::string text(std::string_view locale = {}) const;
};

template <class... A>
LaterText later_text(std::string key, A&&... args) {
  return LaterText{std::move(key), {std::string(std::forward<A>(args))...}, {}};
}
inline LaterText plain_text(std::string text) {
  return LaterText{{}, {}, std::move(text)};
}

// The outcome of a step whose failure the console shows later.
template <class T = void>
using TextResult = std::expected<T, LaterText>;

template <class... A>
std::unexpected<LaterText> fail_later(std::string key, A&&... args) {
  return std::unexpected<LaterText>(later_text(std::move(key), std::forward<A>(args)...));
}
// A system error, shown in its own words.
inline std::unexpected<LaterText> fail_plain(const Error& e) {
  return std::unexpected<LaterText>(plain_text(e.message));
}

// {"key": ..., "args": [...]} or {"text": ...}, for a status file that is read back.
Json to_json(const LaterText& t);
LaterText later_text_from_json(const Json& j);

}  // namespace zb::admin
