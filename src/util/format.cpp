/*
 * Renders Go-style printf formats over FmtArg values, whose variant indexes are nil, bool, int64,
 * uint64, double, then string. format_args copies literal text, parses each directive's flags,
 * width and precision into a Spec, reads one UTF-8 character as the verb, and takes the next
 * argument. format_one picks a renderer by verb and variant, then pad applies the width. Mistakes
 * are written inline rather than failing: "%!verb(type=value)", "(MISSING)", "(EXTRA ...)" and
 * "%!(NOVERB)".
 */
#include "util/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/utf8.h"

namespace zb::util {

namespace {

struct Spec {
  // A width or precision of -1 means none was given. minus and zero never both hold.
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Type names for the error texts, by variant index; index 5 and above are strings.
const char* type_name(const FmtArg& a) {
  switch (a.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "uint";
    case 4:
      return "float64";
    default:
      return "string";
  }
}

// to_chars fails only when the text will not fit in 512 bytes, such as a very large precision, and
// then the error text is returned.
std::string fixed(double d, int prec) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
  if (r.ec != std::errc()) return "%!f(BADPREC)";
  return std::string(buf, r.ptr);
}

// "1.5e+07" style with at least two exponent digits, as Go prints.
std::string sci(double d, int prec) {
  // A negative prec asks for the shortest digits that read back to the same double.
  char buf[512];
  auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  // A one-digit exponent gets a zero after its sign.
  if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");  // e+7 -> e+07
  return s;
}

// Called only for non-finite values: NaN first, then the infinities by sign.
std::string special_float(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Invalid UTF-8 shows up as a one-byte replacement character and is escaped byte by byte as \xNN.
// A real U+FFFD spans three bytes and is kept. Example: "a", 0x01, "é" gives "a\x01é" inside
// quotes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = utf8_next(s, i);
    bool bad = c == kReplacementChar && i - start == 1;
    if (bad) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += b;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(c));
      out += b;
    } else if (c == 0x2028 || c == 0x2029 || (c >= 0x80 && c < 0xA0) || c == 0xFEFF) {
      char b[12];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
      out += b;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

// Width counts UTF-8 characters, not bytes. Zero fill goes after a sign, for numbers only.
// Example: "-42" at width 6 gives "-00042".
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t w = static_cast<size_t>(sp.width);
  size_t n = utf8_count(s);
  if (n >= w) return s;
  size_t fill = w - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// A minus sign wins over the plus flag, which wins over the space flag.
std::string signed_text(std::string digits, bool negative, const Spec& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string int_text(const FmtArg& a, int base, bool upper, const Spec& sp) {
  char buf[80];
  bool neg = false;
  std::to_chars_result r{};
  if (a.index() == 2) {
    int64_t v = std::get<int64_t>(a);
    neg = v < 0;
    // Negating in unsigned arithmetic gives INT64_MIN the magnitude 2^63 without signed overflow.
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    r = std::to_chars(buf, buf + sizeof buf, mag, base);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::get<uint64_t>(a), base);
  }
  std::string digits(buf, r.ptr);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is the minimum digit count, and the 0x prefix goes before those zeros. Example:
  // "%#.4x" of 255 gives "0x00ff".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  return signed_text(digits, neg, sp);
}

std::string bad_verb(char verb, const FmtArg& a) {
  // Example: "%d" with "abc" gives "%!d(string=abc)".
  return std::string("%!") + verb + "(" + type_name(a) + "=" + fmt_value(a) + ")";
}

// Two digits per byte, high nibble first: "A" gives "41".
std::string hex_bytes(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* t = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out.push_back(t[c >> 4]);
    out.push_back(t[c & 15]);
  }
  return out;
}

// The sign comes from signbit, so -0.0 prints "-". The magnitude is formatted, then the sign is
// added. With a precision, %g uses scientific form with that many fraction digits.
std::string float_verb(double d, char verb, const Spec& sp) {
  if (!std::isfinite(d)) return special_float(d);
  std::string body;
  bool neg = std::signbit(d);
  double mag = std::fabs(d);
  switch (verb) {
    case 'f':
    case 'F':
      body = fixed(mag, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
      body = sci(mag, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'g':
      body = sp.prec < 0 ? format_float_g(mag) : sci(mag, sp.prec);
      break;
    default:
      body = format_float_g(mag);
      break;
  }
  return signed_text(body, neg, sp);
}

// Padding wraps each renderer's text; bad_verb texts are not padded. Example: "%.2s" of "héllo"
// cuts by character to "hé". %x on a string writes its bytes as hex.
std::string format_one(char verb, const FmtArg& a, const Spec& sp) {
  const bool is_int = a.index() == 2 || a.index() == 3;
  switch (verb) {
    case 'v':
      if (a.index() == 4) return pad(float_verb(std::get<double>(a), 'v', sp), sp, true);
      if (is_int) return pad(int_text(a, 10, false, sp), sp, true);
      return pad(fmt_value(a), sp, false);
    case 's':
      if (a.index() == 5) {
        std::string s = std::get<std::string>(a);
        if (sp.prec >= 0) s = std::string(utf8_cut_chars(s, static_cast<size_t>(sp.prec)));
        return pad(s, sp, false);
      }
      return bad_verb(verb, a);
    case 'q':
      if (a.index() == 5) return pad(quote(std::get<std::string>(a)), sp, false);
      return bad_verb(verb, a);
    case 'd':
      if (is_int) return pad(int_text(a, 10, false, sp), sp, true);
      return bad_verb(verb, a);
    case 'x':
    case 'X':
      if (is_int) return pad(int_text(a, 16, verb == 'X', sp), sp, true);
      if (a.index() == 5) return pad(hex_bytes(std::get<std::string>(a), verb == 'X'), sp, false);
      return bad_verb(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.index() == 4) return pad(float_verb(std::get<double>(a), verb, sp), sp, true);
      return bad_verb(verb, a);
    case 't':
      if (a.index() == 1) return pad(std::get<bool>(a) ? "true" : "false", sp, false);
      return bad_verb(verb, a);
    default:
      return bad_verb(verb, a);
  }
}

}  // namespace

// Shortest digits. An exponent below -4 or at least 6 stays scientific: 1.5e7 gives "1.5e+07".
// 123456 gives "123456", and 0.0001 gives "0.0001". Zero is handled first so that -0 keeps its
// sign.
std::string format_float_g(double d) {
  if (!std::isfinite(d)) return special_float(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string s = sci(d, -1);  // shortest digits, e.g. "1.5e+07"
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;  // %g with the shortest digits decides at precision 6
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Plain %v text; a string comes back unchanged.
std::string fmt_value(const FmtArg& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
      return std::get<bool>(v) ? "true" : "false";
    case 2:
      return std::to_string(std::get<int64_t>(v));
    case 3:
      return std::to_string(std::get<uint64_t>(v));
    case 4:
      return format_float_g(std::get<double>(v));
    default:
      return std::get<std::string>(v);
  }
}

// One pass. Each directive except "%%" takes the next argument in order. Example: "%d %d" with one
// argument ends in "%!d(MISSING)". Leftover arguments are listed at the end, as in "%!(EXTRA
// int=1, string=x)".
std::string format_args(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // "-" clears zero, and a later "0" is ignored, so left justification always pads with spaces.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true, sp.zero = false;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '#')
        sp.sharp = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    // No digits leaves -1. The clamp stops a width like "%99999999d" from building a huge fill.
    auto read_num = [&](int& dst) {
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        if (n > 100000) n = 100000;  // absurd widths are clamped, never allocated
        ++i;
      }
      dst = n;
    };
    read_num(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      read_num(sp.prec);
      // A "." with no digits means precision 0, so "%.f" of 3.7 gives "4".
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // One whole character is the verb.
    size_t vstart = i;
    // The verb is a whole UTF-8 character, so a multibyte verb appears intact in MISSING.
    // Non-ASCII verbs become '?' and get bad_verb.
    char32_t verb32 = utf8_next(f, i);
    if (verb32 == '%') {
      out.push_back('%');
      continue;
    }
    char verb = verb32 < 0x80 ? static_cast<char>(verb32) : '?';
    if (argi >= args.size()) {
      out += "%!";
      out.append(f.substr(vstart, i - vstart));
      out += "(MISSING)";
      continue;
    }
    out += format_one(verb, args[argi++], sp);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += type_name(args[k]);
      out += "=";
      out += fmt_value(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace zb::util
