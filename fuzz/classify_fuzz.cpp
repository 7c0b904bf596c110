// The referrer and user-agent classifiers. Lines of the input: a user agent, a referrer, the
// five campaign values and the site's own hosts (the rest, one a line).
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "pipeline/classify/classify.h"
#include "util/url.h"
#include "util/utf8.h"

using namespace zb;

namespace {

// Returns true when v equals any value in the list, compared byte for byte, and false for an empty
// list; it checks that device and channel names come from their closed sets.
bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  // A linear scan is enough, since the lists here hold three or seven values.
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

// The entry runs three checks. A cut user agent must be a head of the agent, at most
// kUserAgentMaxBytes plus 4 bytes long, and, for valid UTF-8, must not end inside a character. For
// example, if the agent holds "é" (C3 A9) and the cut stops after C3, the next byte A9 & 0xC0 is
// 0x80, which the check rejects. Both parsers and the cut agent must classify alike, and the
// channel detectors must give known channels.
ZB_FUZZ_ENTRY {
  std::string_view in = fuzz::as_text(data, size);
  std::string_view agent = fuzz::next_field(in);
  std::string_view referrer = fuzz::next_field(in);
  pipeline::UTMValues utm;
  utm.utm_source = fuzz::next_field(in);
  utm.utm_medium = fuzz::next_field(in);
  utm.utm_campaign = fuzz::next_field(in);
  utm.utm_term = fuzz::next_field(in);
  utm.utm_content = fuzz::next_field(in);
  std::vector<std::string> site_hosts;
  while (!in.empty() && site_hosts.size() < 8) site_hosts.emplace_back(fuzz::next_field(in));

  std::string_view cut = pipeline::cut_user_agent(agent);
  fuzz::check(cut.size() <= pipeline::kUserAgentMaxBytes + 4 && agent.starts_with(cut),
              "a user agent cut that is no head of it");
  fuzz::check(cut.size() == agent.size() || !util::utf8_valid(agent) ||
                  (static_cast<unsigned char>(agent[cut.size()]) & 0xC0) != 0x80,
              "a user agent cut inside a character");
  pipeline::AgentInfo info = pipeline::classify_agent(agent);
  fuzz::check(info.is_bot == pipeline::is_bot_agent(agent), "two answers to whether an agent is a bot");
  pipeline::AgentInfo kept = pipeline::classify_agent(cut);
  fuzz::check(kept.is_bot == info.is_bot && kept.ua.device == info.ua.device && kept.ua.os == info.ua.os &&
                  kept.ua.browser == info.ua.browser,
              "the kept part of a user agent classifies otherwise than the agent");
  fuzz::check(one_of(info.ua.device, {"desktop", "tablet", "mobile"}), "an unknown device class");
  pipeline::UAInfo ua = pipeline::ParseUA(agent);
  fuzz::check(ua.device == info.ua.device && ua.os == info.ua.os && ua.browser == info.ua.browser,
              "two readings of one user agent");

  std::vector<std::string> own = pipeline::own_site_hosts(site_hosts);
  pipeline::ChannelInfo ch = pipeline::detect_channel(referrer, utm, info.is_bot, own);
  fuzz::check(one_of(ch.channel, {pipeline::kChannelBot, pipeline::kChannelCampaign, pipeline::kChannelDirect,
                                  pipeline::kChannelAIAssistant, pipeline::kChannelOrganicSearch,
                                  pipeline::kChannelSocial, pipeline::kChannelReferral}),
              "an unknown channel");
  fuzz::check(ch.channel == pipeline::kChannelOrganicSearch ||
                  (ch.search_engine.empty() && ch.search_keyword.empty()),
              "a search engine outside organic search");
  (void)pipeline::DetectChannel(referrer, utm, agent);
  if (auto u = util::url_parse(referrer)) {
    // Keyword extraction is tried only on referrers that url_parse accepts, so unparseable text
    // never reaches it.
    std::string keyword = pipeline::extractSearchKeyword(*u);
    // A keyword may exceed 128 bytes only when it is the kKeywordNotProvided marker itself.
    fuzz::check(keyword.size() <= 128 || keyword == pipeline::kKeywordNotProvided,
                "a keyword past 128 bytes");
  }
  std::string hash = pipeline::SelectorHash(referrer);
  fuzz::check(hash.size() == 40, "a selector hash that is no SHA-1");
  return 0;
}
