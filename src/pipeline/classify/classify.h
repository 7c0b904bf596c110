#pragma once
// Traffic classification of collected events: the channel a visit came from (with the search
// engine and keyword for search traffic), the bot flag, the visitor's device, operating system
// and browser, page URL templates and clicked-element selector hashes. Everything here is pure
// and reads fixed tables that are built once.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"

namespace zb::pipeline {

// Channel values stored with events and sessions.
inline constexpr std::string_view kChannelBot = "bot";
inline constexpr std::string_view kChannelCampaign = "campaign";
inline constexpr std::string_view kChannelDirect = "direct";
inline constexpr std::string_view kChannelAIAssistant = "ai_assistant";
inline constexpr std::string_view kChannelOrganicSearch = "organic_search";
inline constexpr std::string_view kChannelSocial = "social";
inline constexpr std::string_view kChannelReferral = "referral";

inline constexpr std::string_view kKeywordNotProvided = "(not provided)";
// An agent longer than this is software's: browsers' agents, in-app ones included, stay well
// under it (the longest, of shopping apps that carry their own state, reach some 700 bytes).
inline constexpr size_t kUserAgentSoftwareBytes = 1024;
// As far as a user agent is read, for the bot check and for the device, system and browser alike.
inline constexpr size_t kUserAgentMaxBytes = kUserAgentSoftwareBytes;
inline constexpr std::string_view kURLTemplateID = "{id}";

// The five campaign values of an event, by their keys utm_source ... utm_content.
struct UTMValues {
  std::string_view utm_source{};
  std::string_view utm_medium{};
  std::string_view utm_campaign{};
  std::string_view utm_term{};
  std::string_view utm_content{};
};

struct ChannelInfo {
  std::string channel;
  std::string search_engine;   // empty unless organic search
  std::string search_keyword;  // empty unless organic search
  bool is_bot = false;
};

struct UAInfo {
  std::string device;   // "desktop", "tablet", "mobile"
  std::string os;       // "Windows", "Android", "iOS", "macOS", "Linux", "unknown"
  std::string browser;  // "Edge", "Chrome", "Firefox", "Safari", "IE", "unknown"
};

// What a batch's user agent says, worked out once for all its events.
struct AgentInfo {
  UAInfo ua;
  bool is_bot = false;
};

// What is kept of a user agent to classify it later: an agent of up to kUserAgentMaxBytes whole,
// of a longer one its first whole characters past that length, so that the cut classifies as the
// agent does (a longer agent is software's).
std::string_view cut_user_agent(std::string_view user_agent);
// Software that runs or fetches pages without a person: crawlers, page-rendering automation,
// preview fetchers, monitors, HTTP clients (the tables in channel_tables.cpp), and any agent
// that is no text (not UTF-8, control characters) or longer than kUserAgentSoftwareBytes.
bool is_bot_agent(std::string_view user_agent);
AgentInfo classify_agent(std::string_view user_agent);

// The site's allowed hosts as detect_channel reads them: bare lower-case hosts without a
// leading "www.", public suffixes (com, co.uk, github.io) left out, each once.
std::vector<std::string> own_site_hosts(std::span<const std::string> entries);

// Classifies one event from its (already cleaned) referrer, campaign values and user agent.
// The first rule that applies decides: bot, campaign, direct, AI assistant, organic search,
// social, referral. Of the referrer only the first 1024 bytes are read, and of those only the
// scheme, the host and the query, so a bad escape elsewhere leaves it usable. Search engines and
// the social networks named without a dot match as the registrable domain (public-suffix
// rules): google.co.uk is search, google.github.io a referral. Referrers of Android apps
// (android-app://package/) count as the site the app stands for.
ChannelInfo DetectChannel(std::string_view referrer, const UTMValues& utm, std::string_view user_agent);
// The same with the agent's bot flag worked out beforehand, and the site's own hosts
// (own_site_hosts): a referrer from one of them, or from under one, is the visitor moving
// between pages of the site and counts as direct.
ChannelInfo detect_channel(std::string_view referrer, const UTMValues& utm, bool is_bot,
                           std::span<const std::string> own_hosts);

// The search keyword carried in a search engine's referrer, cut to 128 bytes, or
// "(not provided)".
std::string extractSearchKeyword(const util::Url& referrer);

// Device class, operating system and browser named by a user agent (its first 1,024 bytes).
UAInfo ParseUA(std::string_view user_agent);

// The page path (its first 512 bytes) with its query and fragment removed, in its stored form
// (canonical_path), and identifier-like segments (two or more digits, a UUID, 16 or more hex
// digits) replaced by "{id}", at most 500 bytes.
std::string URLTemplate(std::string_view path);

// SHA-1 (40 lower-case hex characters) of the trimmed selector's first 200 bytes; an empty
// selector hashes as "unknown".
std::string SelectorHash(std::string_view selector);

}  // namespace zb::pipeline
