/*
 * Reads TZif zone files into immutable TimeZone objects and does calendar arithmetic on Unix
 * seconds with them. load_time_zone checks the name's shape, read_zone_file reads the file, and
 * parse_tzif decodes the transition table with Reader and read_header, then parses the footer TZ
 * string through RuleParser. TimeZone::offset_at answers from the transitions and, past the last
 * one or for a zone without any, from rule_offset, which places the rule's dates with rule_day.
 * The zone_* helpers convert between UTC instants and local wall seconds with days_from_civil,
 * civil_from_days and zone_from_local, while TimeZoneCache serializes loads behind one mutex and
 * shares the results.
 */
#include "util/time_zone.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace zb::util {

namespace {

constexpr int64_t kDay = 86400;
// A zone file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts years from March, so that 29 February is the last day of its year and January and
  // February belong to the year before. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years too, so yoe stays in 0..399; 146097 is the number of
  // days in 400 Gregorian years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153*mp + 2)/5 is the day on which month mp (March 0 .. February
  // 11) begins.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so subtracting it gives days
  // since the epoch.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civil_from_days(int64_t z) {
  // Inverse of days_from_civil: moves to a 0000-03-01 origin, then splits into 400-year eras
  // (floored for days before it) and the day within the era.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of the era, 0..399: the corrections take out the leap days, so the last day of a 4-, 100-
  // or 400-year cycle still maps to its own year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February count in the March-based year before them, so their calendar year is one
  // more.
  return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t floor_div(int64_t a, int64_t b) {
  // Rounds toward negative infinity where / truncates toward zero: floor_div(-1, 86400) is -1 (the
  // day before the epoch), not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool leap_year(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// ---- POSIX TZ strings

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  // Reads the standard name and offset, then optionally a daylight name, a daylight offset and two
  // ',' dates, in that order; any text left over is an error.
  Result<ZoneRule> parse() {
    ZoneRule rule;
    if (!name()) return bad("zone abbreviation");
    auto std_off = offset();
    if (!std_off) return bad("standard offset");
    // POSIX offsets count west of UTC, so the sign flips: "CET-1" parses to -3600 and gives a
    // std_offset of 3600 east.
    rule.std_offset = static_cast<int32_t>(-*std_off);
    if (done()) return rule;
    if (!name()) return bad("daylight abbreviation");
    rule.has_dst = true;
    // Without an explicit daylight offset, daylight time is one hour ahead of standard time.
    rule.dst_offset = rule.std_offset + 3600;
    // A ',' right after the daylight name means no offset follows and the dates begin.
    if (!done() && peek() != ',') {
      auto dst_off = offset();
      if (!dst_off) return bad("daylight offset");
      rule.dst_offset = static_cast<int32_t>(-*dst_off);
    }
    if (done()) {
      // No dates: the US rules of the POSIX default.
      rule.start = {ZoneRule::Date::kMonthWeekDay, 0, 3, 2, 7200};  // M3.2.0
      rule.end = {ZoneRule::Date::kMonthWeekDay, 0, 11, 1, 7200};   // M11.1.0
      return rule;
    }
    if (!eat(',') || !date(rule.start) || !eat(',') || !date(rule.end) || !done()) return bad("rule dates");
    return rule;
  }

 private:
  std::unexpected<Error> bad(std::string_view what) const {
    return fail(fmt::format("time zone rule \"{}\": bad {}", s_, what));
  }
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // An abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool name() {
    // A bracketed name needs at least three characters and a closing '>'; any other character
    // inside fails the whole parse.
    if (eat('<')) {
      const size_t start = i_;
      while (!done() && peek() != '>') {
        const char c = peek();
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++i_;
      }
      return i_ - start >= 3 && eat('>');
    }
    const size_t start = i_;
    while (!done() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
    return i_ - start >= 3;
  }
  // Needs at least one digit and fails as soon as the value passes max, so "13" with max 12 fails
  // and a long run of digits cannot overflow.
  std::optional<int64_t> number(int64_t max) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return std::nullopt;
    int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      v = v * 10 + (s_[i_++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds (hours up to 167, as the version 3 extension allows).
  std::optional<int64_t> offset() {
    int64_t sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    auto h = number(167);
    if (!h) return std::nullopt;
    int64_t v = *h * 3600;
    // Minutes, then seconds, each only after a ':' and each at most 59: "-5:30" gives -(5*3600 +
    // 30*60) = -19800.
    for (int64_t unit : {60, 1}) {
      if (!eat(':')) break;
      auto n = number(59);
      if (!n) return std::nullopt;
      v += *n * unit;
    }
    return sign * v;
  }
  bool date(ZoneRule::Date& d) {
    if (eat('M')) {
      // Mm.w.d reads month, week and weekday in order, with each '.' required; a missing part
      // leaves its optional empty and the date fails.
      auto m = number(12), w = eat('.') ? number(5) : std::nullopt, wd = eat('.') ? number(6) : std::nullopt;
      // Month 0 and week 0 are refused here, while weekday 0 stays valid as Sunday.
      if (!m || !w || !wd || *m < 1 || *w < 1) return false;
      d.kind = ZoneRule::Date::kMonthWeekDay;
      d.month = static_cast<int>(*m);
      d.week = static_cast<int>(*w);
      d.day = static_cast<int>(*wd);
    } else if (eat('J')) {
      auto n = number(365);
      if (!n || *n < 1) return false;
      d.kind = ZoneRule::Date::kJulian;
      d.day = static_cast<int>(*n);
    } else {
      auto n = number(365);
      if (!n) return false;
      d.kind = ZoneRule::Date::kZeroBased;
      d.day = static_cast<int>(*n);
    }
    // Without "/time" the change happens at 02:00 local; the time is read with offset(), so it may
    // carry a sign and reach 167 hours.
    d.time = 7200;
    if (eat('/')) {
      auto t = offset();
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Days since the epoch of the rule's date in year y.
int64_t rule_day(const ZoneRule::Date& d, int64_t y) {
  const int64_t jan1 = days_from_civil(y, 1, 1);
  switch (d.kind) {
    case ZoneRule::Date::kJulian: {
      int64_t n = d.day - 1;  // 29 February is never counted
      // Jn never counts 29 February: in a leap year, days from 60 (1 March) on move one further,
      // so J60 is 1 March in every year.
      if (leap_year(y) && d.day >= 60) ++n;
      return jan1 + n;
    }
    case ZoneRule::Date::kZeroBased:
      return jan1 + d.day;
    case ZoneRule::Date::kMonthWeekDay: {
      const int64_t first = days_from_civil(y, d.month, 1);
      const int first_wd = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
      // Finds the first wanted weekday of the month and goes w-1 weeks on. For M3.2.0 in 2024, 1
      // March is a Friday (5), ((0-5)%7+7)%7 is 2, which gives 3 March, and one more week gives 10
      // March.
      int64_t day = first + ((d.day - first_wd) % 7 + 7) % 7 + int64_t{7} * (d.week - 1);
      const int64_t last = first + days_in_month(y, d.month) - 1;
      while (day > last) day -= 7;
      return day;
    }
  }
  return jan1;
}

int32_t rule_offset(const ZoneRule& r, int64_t t) {
  if (!r.has_dst) return r.std_offset;
  // The year is taken from standard local time, and that year's start and end are the ones
  // compared with t.
  const int64_t year = civil_from_days(floor_div(t + r.std_offset, kDay)).year;
  // The start is given in standard local time and the end in daylight local time, so each one
  // reaches UTC through its own offset. For CET-1CEST,M3.5.0,M10.5.0/3 both fall at 01:00 UTC.
  const int64_t start = rule_day(r.start, year) * kDay + r.start.time - r.std_offset;
  const int64_t end = rule_day(r.end, year) * kDay + r.end.time - r.dst_offset;
  // Daylight time holds in the half-open span [start, end).
  if (start < end) return t >= start && t < end ? r.dst_offset : r.std_offset;
  return t >= end && t < start ? r.std_offset : r.dst_offset;  // southern: daylight over new year
}

// ---- TZif files

class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  // Compares n against what is left rather than adding to i_, so a huge n cannot wrap.
  bool has(size_t n) const { return d_.size() - i_ >= n; }
  bool skip(size_t n) {
    if (!has(n)) return false;
    i_ += n;
    return true;
  }
  // Reads n big-endian bytes without a bounds check, so callers first confirm them with has or
  // block_bytes. A 4-byte value is sign-extended as int32_t, so FF FF FF FF reads as -1.
  int64_t be(size_t n) {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d_[i_ + k]);
    i_ += n;
    if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  size_t pos() const { return i_; }
  std::string_view rest() const { return d_.substr(i_); }

 private:
  std::string_view d_;
  size_t i_ = 0;
};

struct Header {
  char version = 0;
  int64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
  // Size of the data block that follows a header, with times time_bytes wide: transition times and
  // their one-byte type indexes, 6-byte type records, abbreviation characters, leap records of a
  // time plus 4 bytes, and one byte per standard/wall and UT/local flag.
  size_t block_bytes(size_t time_bytes) const {
    return static_cast<size_t>(timecnt) * time_bytes + static_cast<size_t>(timecnt) +
           static_cast<size_t>(typecnt) * 6 + static_cast<size_t>(charcnt) +
           static_cast<size_t>(leapcnt) * (time_bytes + 4) + static_cast<size_t>(isstdcnt) +
           static_cast<size_t>(isutcnt);
  }
};

std::optional<Header> read_header(Reader& in) {
  // 44 bytes: the 4-byte magic, a version byte, 15 reserved bytes and six 4-byte counts. That is
  // why 20 bytes are skipped before the counts.
  if (!in.has(44)) return std::nullopt;
  const std::string_view magic = in.rest().substr(0, 4);
  if (magic != "TZif") return std::nullopt;
  Header h;
  h.version = in.rest()[4];
  in.skip(20);
  h.isutcnt = in.be(4);
  h.isstdcnt = in.be(4);
  h.leapcnt = in.be(4);
  h.timecnt = in.be(4);
  h.typecnt = in.be(4);
  h.charcnt = in.be(4);
  // Capping the counts keeps block_bytes from overflowing and keeps the vectors sized from them
  // small. typecnt must lie in 1..256, so each index byte can name a type and offsets[0] exists.
  for (int64_t n : {h.isutcnt, h.isstdcnt, h.leapcnt, h.timecnt, h.charcnt})
    if (n < 0 || n > 100000) return std::nullopt;
  if (h.typecnt < 1 || h.typecnt > 256) return std::nullopt;
  // Each flag array, when present, holds one entry per type.
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt))
    return std::nullopt;
  return h;
}

Result<ZonePtr> parse_tzif(std::string name, std::string_view data) {
  auto bad = [&](std::string_view what) { return fail(fmt::format("time zone {}: {}", name, what)); };
  Reader in(data);
  auto h = read_header(in);
  if (!h) return bad("not a TZif file");
  size_t time_bytes = 4;
  // From version '2' on, the 32-bit block is skipped and a second header opens the 64-bit data,
  // and only that section is used.
  if (h->version >= '2') {
    if (!in.skip(h->block_bytes(4))) return bad("truncated");
    h = read_header(in);
    if (!h) return bad("no 64-bit section");
    time_bytes = 8;
  }
  // The whole block is checked once here, which keeps the unchecked be calls below in bounds.
  if (!in.has(h->block_bytes(time_bytes))) return bad("truncated");
  // Zones that count leap seconds (right/...) do not count Unix seconds.
  if (h->leapcnt != 0) return bad("counts leap seconds");
  std::vector<int64_t> times(static_cast<size_t>(h->timecnt));
  for (auto& t : times) t = in.be(time_bytes);
  std::vector<uint8_t> indexes(static_cast<size_t>(h->timecnt));
  for (auto& x : indexes) {
    x = static_cast<uint8_t>(in.be(1));
    if (x >= h->typecnt) return bad("bad type index");
  }
  std::vector<int32_t> offsets(static_cast<size_t>(h->typecnt));
  for (auto& o : offsets) {
    const int64_t utoff = in.be(4);
    // Each type record is a 4-byte UT offset, an isdst byte and an abbreviation index; only the
    // offset is kept.
    in.skip(2);  // isdst, abbreviation index
    if (utoff <= -89999 || utoff >= 93600) return bad("bad offset");
    o = static_cast<int32_t>(utoff);
  }
  // Skips the abbreviation characters, the leap records (there are none, per the check above) and
  // both flag arrays, which leaves the footer next.
  in.skip(static_cast<size_t>(h->charcnt) + static_cast<size_t>(h->leapcnt) * (time_bytes + 4) +
          static_cast<size_t>(h->isstdcnt) + static_cast<size_t>(h->isutcnt));
  std::vector<TimeZone::Transition> transitions;
  transitions.reserve(times.size());
  for (size_t k = 0; k < times.size(); ++k) {
    // Times must rise strictly because offset_at finds the current transition by binary search.
    if (k > 0 && times[k] <= times[k - 1]) return bad("transitions out of order");
    transitions.push_back({times[k], offsets[indexes[k]]});
  }
  std::optional<ZoneRule> rule;
  // Only a 64-bit section has a footer: a newline, a TZ string and a newline. An empty string
  // between them leaves the zone without a rule.
  if (time_bytes == 8) {
    const std::string_view rest = in.rest();
    if (rest.size() < 2 || rest.front() != '\n') return bad("no footer");
    const size_t end = rest.find('\n', 1);
    if (end == std::string_view::npos) return bad("no footer");
    const std::string_view text = rest.substr(1, end - 1);
    if (!text.empty()) {
      auto parsed = parse_zone_rule(text);
      if (!parsed) return bad(parsed.error().message);
      rule = *parsed;
    }
  }
  // Type 0 gives the offset for instants before the first transition.
  return std::make_shared<const TimeZone>(std::move(name), std::move(transitions), offsets[0], rule);
}

Result<std::string> read_zone_file(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO at the path; fstat below then refuses anything
  // but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("{}: {}", path, std::strerror(errno)), errno);
  struct stat st {};
  std::string data;
  // A file over kMaxZoneFileBytes is refused before any buffer is sized from st_size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxZoneFileBytes) {
    ::close(fd);
    return fail(fmt::format("{}: not a zone file", path));
  }
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Reads until the buffer is full, retrying on EINTR, and stops at end of file or on an error.
  // The data is cut to what was read, so a file that came up short is left to parse_tzif to judge.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace

Result<ZoneRule> parse_zone_rule(std::string_view text) {
  return RuleParser(text).parse();
}

TimeZone::TimeZone(std::string name, std::vector<Transition> transitions, int32_t initial_offset,
                   std::optional<ZoneRule> rule)
    : name_(std::move(name)),
      transitions_(std::move(transitions)),
      initial_offset_(initial_offset),
      rule_(std::move(rule)) {}

int32_t TimeZone::offset_at(int64_t t) const {
  // Before the first transition the offset of type 0 applies; a zone with no transitions uses its
  // footer rule when it has one.
  if (transitions_.empty() || t < transitions_.front().at) {
    if (transitions_.empty() && rule_) return rule_offset(*rule_, t);
    return initial_offset_;
  }
  // At or after the last transition the footer rule decides when there is one, which carries
  // daylight changes past the end of the table.
  if (t >= transitions_.back().at && rule_) return rule_offset(*rule_, t);
  // upper_bound finds the first transition later than t, and the one before it holds at t. With
  // transitions at 100 and 200, t = 150 and t = 199 get the offset from 100; t = 200 without a
  // rule gets the one from 200.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                             [](int64_t v, const Transition& tr) { return v < tr.at; });
  return std::prev(it)->offset;
}

bool time_zone_name_shape(std::string_view name) {
  constexpr size_t kMaxNameBytes = 64;
  // Names over 64 bytes or holding ".." are refused before the per-character scan.
  if (name.empty() || name.size() > kMaxNameBytes || name.find("..") != std::string_view::npos) return false;
  // component_empty starts true, so a leading, doubled or trailing '/' fails: "/etc",
  // "Europe//Paris" and "Europe/" are all rejected.
  bool component_empty = true;
  for (char c : name) {
    if (c == '/') {
      if (component_empty) return false;
      component_empty = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return false;
    component_empty = false;
  }
  return !component_empty;
}

Result<ZonePtr> load_time_zone(std::string_view name, std::string_view dir) {
  // The name is checked before it is joined to dir with '/' and the file is opened.
  if (!time_zone_name_shape(name)) return fail(fmt::format("time zone name \"{}\" is not valid", name));
  auto data = read_zone_file(fmt::format("{}/{}", dir, name));
  if (!data) return fail_wrap("time zone", data.error());
  return parse_tzif(std::string(name), *data);
}

bool valid_time_zone(std::string_view name, std::string_view dir) {
  return load_time_zone(name, dir).has_value();
}

ZonePtr TimeZoneCache::find(std::string_view name) {
  std::lock_guard lock(mu_);
  // Lookup, load and insert all happen under mu_. Two threads asking for the same new name
  // therefore read its file once, and loads of different names wait for each other.
  if (auto it = zones_.find(name); it != zones_.end()) return it->second;
  auto loaded = load_time_zone(name, dir_);
  ZonePtr zone = loaded ? *loaded : nullptr;
  // Zones are remembered (the directory holds a few hundred); names that are not zones only up
  // to a bound, so that texts sent to the server cannot grow the map without end.
  constexpr size_t kMaxRemembered = 4096;
  // kMaxRemembered bounds the total number of entries. Once 4096 are stored, a failed name is no
  // longer remembered and is read again on each find, while valid zones are still added.
  if (zone != nullptr || zones_.size() < kMaxRemembered) zones_.emplace(std::string(name), zone);
  return zone;
}

TimeZoneCache& system_time_zones() {
  static TimeZoneCache cache;
  return cache;
}

std::string zone_day_text(const TimeZone& zone, int64_t t) {
  // Local seconds are t plus the offset, and floor_div turns them into a day even before the
  // epoch: t = -1 in UTC gives day -1, 1969-12-31.
  const Civil c = civil_from_days(floor_div(t + zone.offset_at(t), kDay));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string zone_month_key(const TimeZone& zone, int64_t t) {
  const Civil c = civil_from_days(floor_div(t + zone.offset_at(t), kDay));
  return fmt::format("{:04d}{:02d}", c.year, c.month);
}

int64_t zone_from_local(const TimeZone& zone, int64_t wall) {
  // Every offset near wall: try each; the earliest instant that shows wall wins.
  std::array<int32_t, 3> candidates = {zone.offset_at(wall - kDay), zone.offset_at(wall),
                                       zone.offset_at(wall + kDay)};
  // An offset o fits wall only when the instant wall - o really has offset o.
  std::optional<int64_t> best;
  for (int32_t o : candidates) {
    const int64_t t = wall - o;
    // In a fold two offsets fit. For CET at 02:30 on the last Sunday of October, 00:30 UTC (offset
    // 7200) and 01:30 UTC (offset 3600) both show 02:30, and 00:30 UTC is kept.
    if (zone.offset_at(t) == o && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // A gap: the first instant whose wall time is at or after wall.
  int64_t lo = wall - *std::max_element(candidates.begin(), candidates.end());
  int64_t hi = wall - *std::min_element(candidates.begin(), candidates.end());
  // Binary search for the first t whose local time reaches wall. For CET at 02:30 on the last
  // Sunday of March, lo is 00:30 UTC and hi 01:30 UTC, and the search ends at 01:00 UTC, which
  // shows 03:00.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + zone.offset_at(mid) >= wall)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

int64_t zone_midnight(const TimeZone& zone, int64_t t) {
  // The local day of t; its midnight, as wall seconds, is day * kDay.
  const int64_t day = floor_div(t + zone.offset_at(t), kDay);
  return zone_from_local(zone, day * kDay);
}

int64_t zone_day_start(const TimeZone& zone, std::string_view day) {
  // Only the exact form YYYY-MM-DD with ASCII digits is read. Any other text, year 0 or a day past
  // the month's length (such as 2023-02-29) gives 0.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return 0;
  int v[3] = {0, 0, 0};
  const std::array<std::pair<size_t, size_t>, 3> parts = {{{0, 4}, {5, 2}, {8, 2}}};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = parts[k].first; i < parts[k].first + parts[k].second; ++i) {
      if (day[i] < '0' || day[i] > '9') return 0;
      v[k] = v[k] * 10 + (day[i] - '0');
    }
  }
  if (v[0] < 1 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > days_in_month(v[0], v[1])) return 0;
  return zone_from_local(zone, days_from_civil(v[0], v[1], v[2]) * kDay);
}

int64_t zone_add_days(const TimeZone& zone, int64_t t, int n) {
  // Adds whole days to the wall time rather than to t, so across a daylight change n = 1 lands 23
  // or 25 hours after t.
  return zone_from_local(zone, t + zone.offset_at(t) + int64_t{n} * kDay);
}

int zone_hour(const TimeZone& zone, int64_t t) {
  const int64_t wall = t + zone.offset_at(t);
  // Takes the wall seconds modulo a day through floor_div, so instants before the epoch still give
  // 0..23: wall -3600 falls 82800 seconds into day -1, which is hour 23.
  return static_cast<int>((wall - floor_div(wall, kDay) * kDay) / 3600);
}

}  // namespace zb::util
