#include "public/html_checks.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tmpl/char_refs.h"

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

std::span<const HtmlRule> markup_rules(std::string_view tags) {
  static std::mutex mu;
  static std::map<std::string, RuleSet, std::less<>> sets;
  std::lock_guard lock(mu);
  auto it = sets.find(tags);
  if (it == sets.end()) {
    RuleSet s;
    auto add = [&s](std::string pattern, std::string_view message) {
      s.patterns.push_back(std::make_unique<re2::RE2>(pattern));
      s.rules.push_back({s.patterns.back().get(), message});
    };
    add("(?is)<\\s*/?\\s*(" + std::string(tags) + ")\\b", kForbiddenTags);
    add("(?i)\\bon[a-z]+\\s*=", kInlineEvents);
    add("(?i)(javascript|vbscript)\\s*:", kScriptProtocols);
    add("(?i)data\\s*:\\s*text/html", kDataHtml);
    it = sets.emplace(std::string(tags), std::move(s)).first;
  }
  return it->second.rules;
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
