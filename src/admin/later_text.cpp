// Messages translated when they are shown.
#include "admin/later_text.h"

#include "core/i18n.h"
#include "util/format.h"

namespace zb::admin {

// A keyed message is formatted when read, in the given locale, with its string arguments. A
// message without a key returns its plain text unchanged.
std::string LaterText::text(std::string_view locale) const {
  if (key.empty()) return plain;
  std::vector<util::FmtArg> values(args.begin(), args.end());
  return core::tf_args(locale, key, values);
}

Json to_json(const LaterText& t) {
  // Only one form is written: key with args, or text, never both.
  if (t.key.empty()) return Json::object({{"text", t.plain}});
  return Json::object({{"key", t.key}, {"args", t.args}});
}

LaterText later_text_from_json(const Json& j) {
  LaterText t;
  if (!j.is_object()) return t;
  // A string key wins over any text, and non-string args are skipped. A value that is not an
  // object yields an empty message.
  if (auto k = j.find("key"); k != j.end() && k->is_string()) {
    t.key = k->get<std::string>();
    if (auto a = j.find("args"); a != j.end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) t.args.push_back(v.get<std::string>());
    return t;
  }
  if (auto p = j.find("text"); p != j.end() && p->is_string()) t.plain = p->get<std::string>();
  return t;
}

}  // namespace zb::admin
