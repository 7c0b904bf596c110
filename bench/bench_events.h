#pragma once
// Event rows as the collection endpoint stores them, for the benchmarks that write the event
// tables directly (the ingestion ceiling and the aggregation fixtures): the same columns and
// about the same sizes as bench/collect.lua's batches once they are cleaned, classified and
// serialised. Deterministic for a given seed.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "core/config.h"
#include "pipeline/classify/classify.h"
#include "pipeline/event_tables.h"

namespace zb::bench {

// A configuration naming the database of the command line's HOST PORT USER PASSWORD DATABASE,
// which start at argv[1].
inline core::Config database_config(char** argv) {
  core::Config cfg;
  cfg.database.host = argv[1];
  cfg.database.port = argv[2];
  cfg.database.user = argv[3];
  cfg.database.password = argv[4];
  cfg.database.database = argv[5];
  return cfg;
}

inline constexpr std::array<std::string_view, 12> kPaths = {"/",
                                                            "/pricing",
                                                            "/blog",
                                                            "/blog/how-we-measure",
                                                            "/docs",
                                                            "/docs/install",
                                                            "/docs/api",
                                                            "/products/42",
                                                            "/products/1337",
                                                            "/cart",
                                                            "/checkout?x=1",
                                                            "/about"};
inline constexpr std::array<std::string_view, 5> kSelectors = {"button#buy", "a.nav-link:nth-of-type(2)",
                                                               "header>div.cards>span.card:nth-of-type(2)",
                                                               "a#signup", "button.primary"};
inline constexpr std::array<std::string_view, 5> kLabels = {"Buy now", "Pricing", "Two", "Sign up",
                                                            "Continue"};

// The kind of a visitor's traffic source: referrer and what classification made of it.
struct Source {
  std::string_view referrer, channel, engine, keyword;
};
inline constexpr std::array<Source, 5> kSources = {{
    {"", "direct", "", ""},
    {"https://www.google.com/search?q=web+analytics", "organic_search", "google", "web analytics"},
    {"https://www.bing.com/search?q=privacy+analytics", "organic_search", "bing", "privacy analytics"},
    {"https://news.ycombinator.com/item?id=1", "referral", "", ""},
    {"https://t.co/abc", "social", "", ""},
}};

class EventMaker {
 public:
  explicit EventMaker(uint64_t seed) : rng_(seed) {}

  uint64_t next(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // One event of a visit: type by the mix page view 40 %, heartbeat 25 %, click 20 %, scroll
  // 10 %, custom 5 %; path, source and bot flag given by the visit.
  pipeline::EventRow make(int64_t site_id, std::string_view visitor, std::string_view session,
                          std::string_view path, const Source& source, bool bot, int64_t ts) {
    const uint64_t r = next(100);
    const std::string_view type = r < 40   ? "pageview"
                                  : r < 65 ? "heartbeat"
                                  : r < 85 ? "click"
                                  : r < 95 ? "scroll"
                                           : "custom";
    return make_typed(site_id, visitor, session, path, source, bot, ts, type);
  }

  pipeline::EventRow make_typed(int64_t site_id, std::string_view visitor, std::string_view session,
                                std::string_view path, const Source& source, bool bot, int64_t ts,
                                std::string_view type) {
    pipeline::EventRow e;
    e.site_id = site_id;
    e.visitor_id = visitor;
    e.session_id = session;
    e.event_type = type;
    e.event_name = type == "custom" ? (next(2) ? "signup" : "download") : std::string(type);
    e.path = path;
    e.url_template = pipeline::URLTemplate(path);
    e.referrer = source.referrer;
    e.channel = bot ? "bot" : source.channel;
    e.search_engine = source.engine;
    e.search_keyword = source.keyword;
    e.is_bot = bot ? 1 : 0;
    e.ts = ts;
    e.created_at = ts;
    std::string extra;
    if (type == "click") {
      const size_t i = next(kSelectors.size());
      extra = fmt::format(
          R"("rh":40,"rw":156,"rx":{},"ry":{},"selector":"{}","text":"{}","vw":1280,"x":{:.4f},"y":{:.4f},)",
          next(800), next(900), kSelectors[i], kLabels[i], next(10000) / 10000.0, next(10000) / 10000.0);
    } else if (type == "scroll") {
      extra = fmt::format(R"("depth":{},)", 25 * (1 + next(4)));
    } else if (type == "custom") {
      extra = R"("props":{"plan":"pro","seats":3},)";
    }
    e.props_json = fmt::format(
        R"({{"event_name":"{}",{}"path":"{}","referrer":"{}","session_id":"{}","ts":{},"type":"{}","visitor_id":"{}"}})",
        e.event_name, extra, e.path, e.referrer, e.session_id, ts, type, e.visitor_id);
    return e;
  }

 private:
  std::mt19937_64 rng_;
};

// A visitor or session identifier as the tracking script makes them (22 characters).
inline std::string bench_id(char kind, int64_t site, int64_t n) {
  return fmt::format("{}{:05d}{:016x}", kind, site, static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
}

}  // namespace zb::bench
