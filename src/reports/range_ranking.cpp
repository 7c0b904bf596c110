#include "reports/range_ranking.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "db/convert.h"
#include "pipeline/local_time.h"
#include "reports/range_parts.h"
#include "reports/range_stats.h"
#include "reports/stats_store.h"
#include "sites/day_range.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::reports {

namespace {

// Keys of a live window taken at most.
constexpr int64_t kLiveKeys = 20000;
// The most viewed keys first read of a part with many: this many times the rows shown, at least
// kMinTopList; each further round reads kLongerList times as many.
constexpr int64_t kTopListFactor = 2;
constexpr int64_t kMinTopList = 50;
constexpr int64_t kLongerList = 4;
// Keys looked up in every part in one round at most; with more a longer top list is read first.
constexpr size_t kMaxCandidates = 1000;
// Rows of a part read whole when everything is shown.
constexpr size_t kAllRows = 10'000'000;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One part of the range as read: a period's rows, a run of days' rows, or a live window.
struct Part {
  enum Kind { kPeriod, kDays, kLive } kind = kDays;
  char period = 'd';
  std::string first, last;
  int64_t start = 0, end = 0;  // the live window
  bool complete = false;       // every key of the part has been read
  int64_t floor = 0;           // not complete: a key not read has at most this pv here
  int64_t listed = 0;          // not complete: the length of the top list read
  bool read = false;           // its first read is done
  KeySet seen;                 // keys read (as told apart), with a row or without
};

Part make_part(Part::Kind kind, char period, std::string first, std::string last) {
  Part p;
  p.kind = kind;
  p.period = period;
  p.first = std::move(first);
  p.last = std::move(last);
  return p;
}

// Sums by key, the keys told apart as the dimension table tells them (utf8mb4_bin: trailing
// blanks do not count); a key shows as its earliest day has it, as the daily rows summed in day
// order show it.
class Tally {
 public:
  // Adds the rows of a part whose keys the part has not given yet (a run of several days gives a
  // key once a day, and is read once).
  void add(Part& part, const db::Rows& rows) {
    const bool once_a_day = part.kind == Part::kDays && part.first != part.last;
    for (const auto& r : rows) {
      std::string key = db::toStr(r["dim_key"]);
      const std::string_view told_apart = util::bin_key(key);
      if (!part.seen.emplace(told_apart).second && !once_a_day) continue;
      auto it = slots_.find(told_apart);
      if (it == slots_.end()) {
        it = slots_.emplace(std::string(told_apart), rows_.size()).first;
        rows_.push_back({std::move(key), 0, 0});
        text_days_.push_back(part.first);
      } else if (part.first < text_days_[it->second]) {
        rows_[it->second].dim_key = std::move(key);
        text_days_[it->second] = part.first;
      }
      rows_[it->second].pv += toInt64Any(r["pv"]);
      rows_[it->second].uv += toInt64Any(r["uv"]);
    }
  }
  const std::vector<RankRow>& rows() const { return rows_; }

 private:
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> slots_;
  std::vector<RankRow> rows_;
  std::vector<std::string> text_days_;  // the first day of the part each key's text came from
};

// Most pv first, equal pv in key order, as GROUP BY dim_key ORDER BY pv DESC, dim_key ranks.
bool ranks_before(const RankRow& a, const RankRow& b) {
  return a.pv != b.pv ? a.pv > b.pv : util::bin_less(a.dim_key, b.dim_key);
}

std::vector<RankRow> ranked(std::vector<RankRow> rows, int64_t limit) {
  std::sort(rows.begin(), rows.end(), ranks_before);
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

class Reader {
 public:
  Reader(const ReportScope& s, std::string type, int64_t limit, const LiveSource* live)
      : s_(s),
        db_(*s.db),
        type_(std::move(type)),
        limit_(limit),
        live_(live),
        top_(limit > 0 ? std::max(limit * kTopListFactor, kMinTopList) : 0) {}

  Result<std::vector<RankRow>> read() {
    if (auto planned = plan(); !planned) return std::unexpected(planned.error());
    if (parts_.size() == 1 && parts_[0].kind == Part::kLive) {
      auto rows = live_->rows(parts_[0].start, parts_[0].end, limit_ > 0 ? limit_ : kLiveKeys);
      if (!rows) return std::unexpected(rows.error());
      Tally whole;
      whole.add(parts_[0], *rows);
      return ranked(whole.rows(), limit_);
    }
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (auto done = read_part(i); !done) return std::unexpected(done.error());
    }
    for (;;) {
      if (std::all_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.complete; }))
        return ranked(tally_.rows(), limit_);
      auto shown = settle();
      if (!shown) return std::unexpected(shown.error());
      if (*shown) return std::move(**shown);
      if (auto longer = read_longer_lists(); !longer) return std::unexpected(longer.error());
    }
  }

 private:
  bool reads_live(const std::string& day) const { return live_ && live_->reads_day(day); }

  // The parts of the range: marked periods whose every day the roll-up covers (and none of which
  // is counted live), then runs of days from the stored rows and runs from the live counts.
  Result<void> plan() {
    const pipeline::RollupCoverage& coverage = rollup_coverage(s_);
    std::set<std::pair<char, std::string>> marks;
    if (days_of_range(s_.from, s_.to).size() >= 7) {
      auto found = period_marks(db_, s_.site_id, type_, s_.from, s_.to);
      if (!found) return std::unexpected(found.error());
      marks = std::move(*found);
    }
    auto usable = [&](const RangePart& p) {
      if (!marks.contains({p.period, p.first})) return false;
      for (const std::string& day : days_of_range(p.first, p.last)) {
        if (!coverage.covers(day) || reads_live(day)) return false;
      }
      return true;
    };
    for (RangePart& p : split_range(s_.from, s_.to, usable)) {
      if (p.period != 'd') {
        parts_.push_back(make_part(Part::kPeriod, p.period, p.first, p.last));
        continue;
      }
      const Part::Kind kind = reads_live(p.first) ? Part::kLive : Part::kDays;
      if (!parts_.empty() && parts_.back().kind == kind && add_days(parts_.back().last, 1) == p.first) {
        parts_.back().last = p.first;
        continue;
      }
      parts_.push_back(make_part(kind, 'd', p.first, p.first));
    }
    for (Part& p : parts_) {
      if (p.kind == Part::kLive)
        std::tie(p.start, p.end) = sites::dayRangeUnix(p.first, p.last, s_.zone.get());
    }
    return {};
  }

  // A part's rows, whole when it has few keys (or everything is shown), else its top list; a run
  // of days with many keys is cut into its days read whole and days of their own.
  Result<void> read_part(size_t i) {
    Part& p = parts_[i];
    if (p.read) return {};
    p.read = true;
    if (p.kind == Part::kLive) {
      auto rows = live_->rows(p.start, p.end, kLiveKeys);
      if (!rows) return std::unexpected(rows.error());
      tally_.add(p, *rows);
      p.complete = true;
      return {};
    }
    if (p.kind == Part::kPeriod) {
      if (top_ == 0 || !many_period_keys_) {
        const size_t cap = top_ == 0 ? kAllRows : static_cast<size_t>(top_) + 1;
        auto rows = period_rows(db_, s_.site_id, type_, p.period, p.first, cap);
        if (!rows) return std::unexpected(rows.error());
        if (took_whole(p, *rows, cap)) return {};
        many_period_keys_ = true;
      }
      return read_top_list(p, top_);
    }
    // Once a day of the range has shown many keys, every day gets a top list of its own.
    if (many_day_keys_) return split_into_days(i, {}, p.first);
    const size_t days = days_of_range(p.first, p.last).size();
    const size_t cap = top_ == 0 ? kAllRows : static_cast<size_t>(top_) * days + 1;
    auto rows = dim_day_rows(db_, s_.site_id, p.first, p.last, type_, cap);
    if (!rows) return std::unexpected(rows.error());
    if (took_whole(p, *rows, cap)) return {};
    many_day_keys_ = true;
    // The rows come by day: the days before the last one read are whole.
    const std::string cut = db::toStr(rows->back()["day"]);
    db::Rows whole;
    for (auto& r : *rows) {
      if (db::toStr(r["day"]) < cut) whole.push_back(std::move(r));
    }
    return split_into_days(i, whole, cut);
  }

  // Replaces the run of days at i by the days before cut, whose rows are whole, and a part of its
  // own for each day from cut on, read by its top list.
  Result<void> split_into_days(size_t i, const db::Rows& whole, const std::string& cut) {
    const Part run = parts_[i];
    std::vector<Part> split;
    if (cut > run.first) {
      Part head = make_part(Part::kDays, 'd', run.first, add_days(cut, -1));
      tally_.add(head, whole);
      head.complete = head.read = true;
      split.push_back(std::move(head));
    }
    for (const std::string& day : days_of_range(cut, run.last)) {
      split.push_back(make_part(Part::kDays, 'd', day, day));
      split.back().read = true;
    }
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(i));
    parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(i), split.begin(), split.end());
    for (size_t k = i; k < i + split.size(); ++k) {
      if (parts_[k].complete) continue;
      if (auto done = read_top_list(parts_[k], top_); !done) return done;
    }
    return {};
  }

  // Rows read with a cap of cap are the part's whole when there are fewer.
  bool took_whole(Part& p, const db::Rows& rows, size_t cap) {
    if (rows.size() >= cap) return false;
    tally_.add(p, rows);
    p.complete = true;
    return true;
  }

  // The part's length most viewed keys (a period or a single day).
  Result<void> read_top_list(Part& p, int64_t length) {
    auto rows = p.kind == Part::kPeriod ? period_top(db_, s_.site_id, type_, p.period, p.first, length)
                                        : dim_day_top(db_, s_.site_id, p.first, type_, length);
    if (!rows) return std::unexpected(rows.error());
    tally_.add(p, *rows);
    p.listed = length;
    p.complete = static_cast<int64_t>(rows->size()) < length;
    p.floor = rows->empty() ? 0 : toInt64Any(rows->back()["pv"]);
    return {};
  }

  // Reads the rows of the keys in every part that has not given them.
  Result<void> look_up(const std::vector<std::string>& keys) {
    for (Part& p : parts_) {
      if (p.complete) continue;
      std::vector<std::string> missing;
      for (const auto& k : keys) {
        if (!p.seen.contains(util::bin_key(k))) missing.push_back(k);
      }
      if (missing.empty()) continue;
      auto rows = p.kind == Part::kPeriod ? period_keys(db_, s_.site_id, type_, p.period, p.first, missing)
                                          : dim_day_keys(db_, s_.site_id, p.first, type_, missing);
      if (!rows) return std::unexpected(rows.error());
      tally_.add(p, *rows);
      for (const auto& k : missing) p.seen.emplace(util::bin_key(k));  // no row: 0 there
    }
    return {};
  }

  // The rows shown when the top lists read so far settle them: every key that could rank among
  // them is looked up in every part, and no key left out can reach the last one shown. Nothing
  // when a longer top list is needed.
  Result<std::optional<std::vector<RankRow>>> settle() {
    std::vector<const Part*> open;
    int64_t unseen_max = 0;  // the most a key read nowhere can have
    for (const Part& p : parts_) {
      if (p.complete) continue;
      open.push_back(&p);
      unseen_max += p.floor;
    }
    const std::vector<RankRow>& rows = tally_.rows();
    const size_t shown = static_cast<size_t>(limit_);
    if (rows.size() < shown) return std::nullopt;
    // The most a read key can have: its sums so far and the floor of each open part without it.
    auto most = [&](const RankRow& r) {
      int64_t m = r.pv;
      for (const Part* p : open) {
        if (!p->seen.contains(util::bin_key(r.dim_key))) m += p->floor;
      }
      return m;
    };
    std::vector<int64_t> least;
    least.reserve(rows.size());
    for (const auto& r : rows) least.push_back(r.pv);
    std::nth_element(least.begin(), least.begin() + static_cast<std::ptrdiff_t>(shown - 1), least.end(),
                     std::greater<>());
    const int64_t bar = least[shown - 1];  // at least this many keys have at least this much
    std::vector<std::string> candidates;
    for (const auto& r : rows) {
      if (most(r) >= bar) candidates.push_back(r.dim_key);
      if (candidates.size() > kMaxCandidates) return std::nullopt;
    }
    if (auto found = look_up(candidates); !found) return std::unexpected(found.error());
    std::vector<RankRow> exact;
    exact.reserve(candidates.size());
    KeySet wanted;
    for (const auto& k : candidates) wanted.emplace(util::bin_key(k));
    for (const auto& r : tally_.rows()) {
      if (wanted.contains(util::bin_key(r.dim_key))) exact.push_back(r);
    }
    exact = ranked(std::move(exact), limit_);
    if (exact.size() < shown || exact.back().pv <= unseen_max) return std::nullopt;
    return exact;
  }

  Result<void> read_longer_lists() {
    for (Part& p : parts_) {
      if (p.complete) continue;
      if (auto done = read_top_list(p, p.listed * kLongerList); !done) return done;
    }
    return {};
  }

  const ReportScope& s_;
  db::Database& db_;
  const std::string type_;
  const int64_t limit_;
  const LiveSource* live_;
  const int64_t top_;  // 0: every row is read
  std::vector<Part> parts_;
  Tally tally_;
  bool many_period_keys_ = false, many_day_keys_ = false;
};

}  // namespace

const pipeline::RollupCoverage& rollup_coverage(const ReportScope& s) {
  if (!s.coverage) {
    const int64_t now = s.now > 0 ? s.now : pipeline::now_unix();
    auto c = pipeline::load_rollup_coverage(*s.db, s.site_id, now, s.zone.get());
    if (!c) util::logf("[reports] roll-up coverage: %v", c.error().message);
    s.coverage =
        std::make_shared<const pipeline::RollupCoverage>(c ? std::move(*c) : pipeline::RollupCoverage{});
  }
  return *s.coverage;
}

LiveSource uncovered_days(const ReportScope& s, LiveRanking rows) {
  rollup_coverage(s);
  return {[c = s.coverage](const std::string& day) { return !c->covers(day); }, std::move(rows)};
}

Result<std::vector<RankRow>> read_ranking(const ReportScope& s, const std::string& type, int64_t limit,
                                          const LiveSource* live) {
  if (!s.has_site()) return std::vector<RankRow>{};
  return Reader(s, type, limit, live).read();
}

}  // namespace zb::reports
