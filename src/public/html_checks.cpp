#include "public/html_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tmpl/char_refs.h"
#include "util/strings.h"

namespace zb::pub {

namespace {

// Stand-ins for the "<" and ">" of the given text while its references are decoded; bytes a
// stored HTML text has no use for (a text holding them reads them as "<" and ">", which can only
// refuse more).
constexpr char kLt = '\x01';
constexpr char kGt = '\x02';

struct RuleSet {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::vector<HtmlRule> rules;
};

}  // namespace

std::array<std::string, 3> check_views(std::string_view text) {
  std::string marked(text);
  for (char& c : marked) {
    if (c == '<')
      c = kLt;
    else if (c == '>')
      c = kGt;
  }
  std::string decoded = tmpl::detail::decode_attr_char_refs(marked);
  std::string inert;
  inert.reserve(decoded.size());
  for (char c : decoded) {
    if (c == '<' || c == '>')
      inert.append("\xEF\xBF\xBD");  // U+FFFD: a referenced bracket is text
    else if (c == kLt)
      inert.push_back('<');
    else if (c == kGt)
      inert.push_back('>');
    else
      inert.push_back(c);
  }
  std::string stripped;
  stripped.reserve(inert.size());
  for (char c : inert)
    if (c != '\t' && c != '\r' && c != '\n') stripped.push_back(c);
  return {std::string(text), std::move(inert), std::move(stripped)};
}

std::optional<std::string_view> first_refusal(std::string_view text, std::span<const HtmlRule> rules) {
  auto views = check_views(text);
  for (const auto& rule : rules)
    for (const auto& v : views)
      if (re2::RE2::PartialMatch(v, *rule.pattern)) return rule.message;
  return std::nullopt;
}

namespace {

// kActiveTags without the names in kept.
std::string forbidden_tags(std::string_view kept) {
  const std::vector<std::string> keep = util::split(kept, "|");
  std::string out;
  for (const std::string& tag : util::split(kActiveTags, "|")) {
    if (std::find(keep.begin(), keep.end(), tag) != keep.end()) continue;
    if (!out.empty()) out += '|';
    out += tag;
  }
  return out;
}

}  // namespace

std::span<const HtmlRule> fragment_rules(std::string_view kept) {
  static std::mutex mu;
  static std::map<std::string, RuleSet, std::less<>> sets;
  std::lock_guard lock(mu);
  auto it = sets.find(kept);
  if (it == sets.end()) {
    RuleSet s;
    auto add = [&s](std::string pattern, std::string_view message) {
      s.patterns.push_back(std::make_unique<re2::RE2>(pattern));
      s.rules.push_back({s.patterns.back().get(), message});
    };
    add("[\\x00-\\x08\\x0B\\x0E-\\x1F\\x7F]", kControlChars);
    add("(?is)<\\s*/?\\s*(" + forbidden_tags(kept) + ")\\b", kForbiddenTags);
    add("(?i)\\bon[a-z]+\\s*=", kInlineEvents);
    add("(?i)(javascript|vbscript)\\s*:", kScriptProtocols);
    add("(?i)data\\s*:\\s*text/html", kDataHtml);
    it = sets.emplace(std::string(kept), std::move(s)).first;
  }
  return it->second.rules;
}

std::optional<std::string_view> fragment_refusal(std::string_view text, std::string_view kept) {
  return first_refusal(text, fragment_rules(kept));
}

Result<std::string> clean_until_stable(std::string text, std::string (*clean)(std::string_view),
                                       int max_passes) {
  for (int pass = 0; pass < max_passes; ++pass) {
    std::string next = clean(text);
    if (next == text) return text;
    text = std::move(next);
  }
  return fail("HTML is nested too deeply to clean");
}

}  // namespace zb::pub
