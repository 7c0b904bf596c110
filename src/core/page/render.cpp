/*
 * Turns a page record into HTML. RenderBytes first makes sure a template set is loaded, then fills
 * the record's empty fields from configuration, branding, locale and logo settings, converts it
 * into one template value map, and executes the named template into a string. ReloadTemplates
 * parses every .html file one folder below template/default, compiles a new set with the functions
 * from template_funcs, and swaps it in under a write lock; a render that already holds the old
 * shared pointer keeps using it. The template functions reach the render's locale through the
 * RenderContext pointer passed as the execution context's user field. Render turns the result into
 * a reply or a failure page.
 */
#include "core/page/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/page/logo.h"
#include "core/page/masking.h"
#include "core/project_root.h"
#include "core/web/handler.h"
#include "core/web/reply.h"
#include "core/web/static_files.h"
#include "tmpl/template_set.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time_zone.h"
#include "util/utf8.h"

namespace zb::core {

namespace {

using tmpl::Value;
using Args = std::span<const Value>;

// Returns a reference, so a missing context yields a function-local static empty string rather
// than a temporary; whenever ctx.user is set it is read as a RenderContext, which is what
// RenderBytes passes.
const std::string& ctx_locale(const tmpl::ExecContext& ctx) {
  static const std::string empty;
  return ctx.user ? static_cast<const RenderContext*>(ctx.user)->locale : empty;
}

// A missing argument reads as the empty string; a value that is not text goes through its str()
// form.
std::string arg_text(Args a, size_t i) {
  if (i >= a.size()) return "";
  return a[i].is_text() ? a[i].as_text() : a[i].str();
}

// Holds the current template set; the shared_ptr lets a render keep an older set alive while
// ReloadTemplates replaces it.
struct TemplateState {
  std::shared_mutex mu;
  std::shared_ptr<const tmpl::TemplateSet> set;
};

// Function-local static, so the state is built on first use whatever the initialisation order of
// other files.
TemplateState& ts() {
  static TemplateState s;
  return s;
}

// Maps one code point to upper case by a fixed offset inside a few lowercase ranges, then encodes
// it as UTF-8; e.g. 'q' (0x71) minus 32 gives 'Q' (0x51).
std::string upper_first(char32_t c) {
  // Letters of the common alphabets; others stay as they are.
  if (c >= 'a' && c <= 'z')
    c -= 32;
  else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
           (c >= 0x430 && c <= 0x44F))
    c -= 32;
  else if (c >= 0x450 && c <= 0x45F)
    c -= 80;
  std::string out;
  util::utf8_append(out, c);
  return out;
}

// Uses only the first code point of the trimmed text, so "  bob" gives "B"; empty or all-space
// text gives "?".
std::string avatar_letter(const std::string& text) {
  std::string t = util::trim(text);
  if (t.empty()) return "?";
  size_t i = 0;
  return upper_first(util::utf8_next(t, i));
}

// Formats the instant in the server's local zone; localtime_r fills the caller's tm instead of a
// shared static one.
std::string local_date_time(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Looks up argument i, trimmed, among the system zones; a missing argument gives nullptr without
// any lookup, and an unknown name is left to find.
util::ZonePtr named_zone(Args a, size_t i) {
  return i < a.size() ? util::system_time_zones().find(util::trim(arg_text(a, i))) : nullptr;
}

// "YYYY-MM-DD HH:MM" of an instant in a zone (nullptr: the server's).
std::string zone_date_time(const util::TimeZone* zone, int64_t unix) {
  if (!zone) return local_date_time(unix);
  // Shifts the instant by the zone's offset at that instant and formats the result as UTC, so
  // gmtime_r yields the zone's wall clock; e.g. 0 with an offset of 3600 gives "1970-01-01 01:00".
  std::time_t wall = static_cast<std::time_t>(unix + zone->offset_at(unix));
  std::tm tm{};
  gmtime_r(&wall, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The server's zone as its present offset: "UTC", "UTC+08:00".
std::string server_zone_label() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff holds seconds east of UTC; working on its magnitude keeps the hour and minute parts
  // non-negative.
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  if (off == 0) return "UTC";
  // e.g. an offset of -19800 seconds: 19800 / 3600 = 5 hours and 19800 / 60 % 60 = 30 minutes,
  // giving "UTC-05:30".
  return fmt::format("UTC{}{:02d}:{:02d}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

// Digits of a count in groups of three, "1,234,567", the same on every page and in every language.
// A text that is not a whole number (a decimal, a dash) is shown as it is.
std::string grouped_number(const Value& v) {
  std::string text = v.is_text() ? util::trim(v.as_text()) : v.str();
  // A double is rounded to a whole number first, so 1234.6 becomes "1235" and is then grouped.
  if (v.is_double()) text = fmt::format("{:.0f}", v.as_double());
  // A leading minus stays outside the grouping; text that is only a sign, or has any non-digit
  // after it, is returned as it is, e.g. "-" or "1.5".
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == sign ||
      !std::all_of(text.begin() + sign, text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  std::string out = text.substr(0, sign);
  const size_t digits = text.size() - sign;
  for (size_t i = 0; i < digits; ++i) {
    // A comma goes before each digit whose count of remaining digits is a multiple of three: for
    // 1234567 (7 digits) commas go before indexes 1 and 4, giving "1,234,567".
    if (i > 0 && (digits - i) % 3 == 0) out += ',';
    out += text[sign + i];
  }
  return out;
}

// A month key "YYYYMM" (or "YYYY-MM") as the month's name and year of the language pack
// ("December 2026"); any other text as it is.
std::string month_label(std::string_view locale, std::string text) {
  // Removing every dash is what lets "2026-12" pass as "202612"; a text that fails the checks
  // below is returned with its dashes already removed.
  std::erase(text, '-');
  if (text.size() != 6 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  // The last two digits are the month; a month outside 1 to 12, as in "202613", returns the text
  // unchanged.
  const int month = std::stoi(text.substr(4));
  if (month < 1 || month > 12) return text;
  // The year is the single format argument of the language pack entry layout.month_MM; e.g.
  // "202612" looks up layout.month_12 with 2026.
  const util::FmtArg year = static_cast<int64_t>(std::stoi(text.substr(0, 4)));
  return tf_args(locale, fmt::format("layout.month_{:02d}", month), std::span<const util::FmtArg>(&year, 1));
}

}  // namespace

// Builds a fresh map on each call; ReloadTemplates hands one to every new set. Only dict can
// return an error; every other function yields a value for any arguments, reading missing ones as
// empty text or 0.
tmpl::FuncMap template_funcs() {
  tmpl::FuncMap f;
  f["asset"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // A file of this site's own (a path from its root, no other host) is a trusted resource
    // address: pages load their scripts and style sheets through it.
    std::string url = AssetURL(arg_text(a, 0));
    // Only a path with a single leading slash counts as the site's own: "/x.js" does, while "/",
    // "//host/x.js" and "/\host/x.js" do not.
    const bool own = url.size() > 1 && url[0] == '/' && url[1] != '/' && url[1] != '\\' &&
                     url.find_first_of("\t\n\r") == std::string::npos;  // the URL parser drops them
    // Any other URL is returned as a plain text Value instead of a resource URL value.
    return own ? Value::resource_url(std::move(url)) : Value(std::move(url));
  };
  f["T"] = [](Args a, const tmpl::ExecContext& ctx) -> Result<Value> {
    std::string key = arg_text(a, 0);
    // site_name is answered from AppSiteName rather than the language pack, so the configured name
    // wins over any translation.
    if (key == "site_name") return Value(AppSiteName());
    return Value(TL(ctx_locale(ctx), key));
  };
  f["Tp"] = [](Args a, const tmpl::ExecContext& ctx) -> Result<Value> {
    return Value(TpL(ctx_locale(ctx), arg_text(a, 0), arg_text(a, 1)));
  };
  f["Tf"] = [](Args a, const tmpl::ExecContext& ctx) -> Result<Value> {
    std::vector<util::FmtArg> rest;
    // Arguments after the key become the format arguments, in order.
    for (size_t i = 1; i < a.size(); ++i) rest.push_back(tmpl::to_fmt_arg(a[i]));
    return Value(tf_args(ctx_locale(ctx), arg_text(a, 0), rest));
  };
  // unixTime t [zone]: in the named zone when it is one of the system's, else in the server's.
  f["unixTime"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // A missing, zero or negative time renders as "-"; template_int turns non-numeric text into 0,
    // so it does too.
    int64_t t = a.empty() ? 0 : template_int(a[0]);
    if (t <= 0) return Value(std::string("-"));
    // A missing or unknown zone passes nullptr on, which zone_date_time reads as the server's
    // zone.
    return Value(zone_date_time(named_zone(a, 1).get(), t));
  };
  // zoneLabel name: how a page names the zone that unixTime t name shows times in.
  f["zoneLabel"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // A known zone is shown by its own name; otherwise by the server's present offset, the same
    // fallback unixTime uses.
    if (auto zone = named_zone(a, 0)) return Value(zone->name());
    return Value(server_zone_label());
  };
  f["dict"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // e.g. dict "a" 1 "b" 2 builds {a: 1, b: 2}; an odd count or a non-string key returns an
    // error, and a repeated key keeps its last value.
    if (a.size() % 2 != 0) return fail("dict: even args required");
    Value::Map m;
    for (size_t i = 0; i < a.size(); i += 2) {
      if (!a[i].is_string()) return fail("dict: key must be string");
      m[a[i].as_text()] = a[i + 1];
    }
    return Value(std::move(m));
  };
  f["num"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // No argument renders as "0".
    return Value(a.empty() ? std::string("0") : grouped_number(a[0]));
  };
  f["monthName"] = [](Args a, const tmpl::ExecContext& ctx) -> Result<Value> {
    return Value(month_label(ctx_locale(ctx), arg_text(a, 0)));
  };
  f["asInt"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    return Value(a.empty() ? int64_t{0} : template_int(a[0]));
  };
  auto avatar = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    return Value(avatar_letter(arg_text(a, 0)));
  };
  // Both names share one lambda, so they always give the same letter.
  f["avatar"] = avatar;
  f["userAvatarLetter"] = avatar;
  f["jsString"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // The JSON-quoted text is returned as a script value rather than plain text.
    return Value::script(util::json_quote(arg_text(a, 0)));
  };
  f["json"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // A missing argument encodes the null Value.
    return Value::script(util::json_encode(tmpl::to_json(a.empty() ? Value() : a[0])));
  };
  // Returns the argument unchanged, as an HTML value rather than text.
  f["safeHTML"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    return Value::html(arg_text(a, 0));
  };
  f["maskIP"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    return Value(MaskIP(arg_text(a, 0)));
  };
  f["privacy"] = [](Args a, const tmpl::ExecContext&) -> Result<Value> {
    // The second argument is trimmed; a missing or null one becomes the empty string, so
    // PrivacyHTML always receives a string.
    std::string v = a.size() > 1 ? (a[1].is_null() ? std::string() : util::trim(arg_text(a, 1))) : "";
    return Value::html(PrivacyHTML(arg_text(a, 0), v));
  };
  return f;
}

namespace {

// Collects .html files exactly one folder below template/default (files directly in default are
// skipped) and sorts them by path so that parsing order stays the same. An unset project root
// falls back to the working directory.
std::vector<std::filesystem::path> page_files() {
  namespace fs = std::filesystem;
  std::string root = ProjectRoot();
  fs::path base = fs::path(root.empty() ? "." : root) / "template" / "default";
  std::vector<fs::path> out;
  std::error_code ec;
  // Errors end iteration without a report: an unreadable base yields an empty list, which
  // ReloadTemplates turns into an error, while an unreadable subfolder is just skipped.
  for (fs::directory_iterator dir(base, ec), end; !ec && dir != end; dir.increment(ec)) {
    if (!dir->is_directory()) continue;
    std::error_code ec2;
    for (fs::directory_iterator f(dir->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2))
      if (f->is_regular_file() && f->path().extension() == ".html") out.push_back(f->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the record as a template value --------------------------------------------------------

Value user_value(const UserInfo& u) {
  // The map keys are the names templates read, so renaming one here breaks every template that
  // uses it; the same holds for the list builders below.
  return Value::map({{"UserID", u.UserID},
                     {"Username", u.Username},
                     {"Email", u.Email},
                     {"GID", u.GID},
                     {"IsAdmin", u.IsAdmin}});
}

Value locale_options(const std::vector<LocaleOption>& opts) {
  Value::List l;
  for (const auto& o : opts)
    l.push_back(Value::map({{"Code", o.Code}, {"LabelKey", o.LabelKey}, {"FlagURL", o.FlagURL}}));
  return Value(std::move(l));
}

Value switcher_options(const std::vector<LangSwitcherOption>& opts) {
  Value::List l;
  for (const auto& o : opts)
    l.push_back(Value::map({{"Folder", o.Folder},
                            {"Label", o.Label},
                            {"FlagIconURL", o.FlagIconURL},
                            {"URL", o.URL},
                            {"Active", o.Active}}));
  return Value(std::move(l));
}

Value footer_links(const std::vector<FooterNavLink>& links) {
  Value::List l;
  for (const auto& f : links)
    l.push_back(Value::map({{"Stem", f.Stem}, {"Label", f.Label}, {"URL", f.URL}, {"External", f.External}}));
  return Value(std::move(l));
}

// Empty HTML becomes an ordinary empty text value; anything else becomes an HTML value.
Value trusted_or_empty(const std::string& html) {
  return html.empty() ? Value("") : Value::html(html);
}

// ---- completion ----------------------------------------------------------------------------

void complete_main_logo(TemplateData& d, const Config* c) {
  // A blank SiteName falls back to AppSiteName; c may be null, in which case effective_main_logo
  // receives nullptr.
  std::string name = util::trim(d.SiteName);
  if (name.empty()) name = AppSiteName();
  EffectiveLogo e = effective_main_logo(c ? &c->app : nullptr);
  std::string type = e.type, value = e.value;
  std::string url;
  // An image logo whose URL does not normalise drops to a text logo with an empty value, so type
  // and value agree for every field set below.
  if (type == "image") {
    url = NormalizeLogoImageURL(value);
    if (url.empty()) type = "text", value.clear();
  }
  bool image = type == "image";
  // Image logos show the site name as their text; text logos show the resolved value.
  d.LogoText = image ? name : ResolveDisplayLogoText(value);
  // The logo counts as custom when it is an image, has an icon, or has non-empty text that
  // isStockSiteLogo does not recognise.
  d.LogoCustom = image || !e.icon.empty() || (!value.empty() && !isStockSiteLogo(value));
  d.LogoType = type;
  d.LogoURL = image ? url : "";
  d.LogoIcon = e.icon;
  d.LogoIconColor = e.icon_color;
  d.LogoIconShape = e.icon_shape;
  d.LogoIconSize = e.icon_size;
  d.LogoFontSize = e.font_size;
  d.LogoTextColor = e.text_color;
  d.LogoFormType = type;
  d.LogoFormImage = image ? url : "";
  // The form text falls back to the displayed text when the configured value is blank.
  d.LogoFormText = image ? name : (util::trim(value).empty() ? d.LogoText : value);
}

void complete_user_logo(TemplateData& d, const Config* c) {
  // Without a configuration every user-logo field stays as the caller left it.
  if (!c) return;
  const AppConfig& a = c->app;
  std::string name = util::trim(d.SiteName);
  if (name.empty()) name = AppSiteName();
  EffectiveLogo e = EffectiveUserLogo(&a);
  std::string type = e.type;
  bool valid_image = false;
  // An image type with an empty value, or with a URL that does not normalise, is treated as text;
  // only a normalised URL sets valid_image.
  if (type == "image" && !e.value.empty()) {
    std::string url = NormalizeLogoImageURL(e.value);
    if (!url.empty()) {
      d.UserLogoURL = url;
      d.UserLogoText = name;
      valid_image = true;
    } else {
      type = "text";
    }
  } else if (type == "image") {
    type = "text";
  }
  // Text logos clear the URL and resolve the text; a type that is neither image nor text leaves
  // URL and text untouched.
  if (type == "text") {
    d.UserLogoURL = "";
    d.UserLogoText = ResolveDisplayLogoText(e.value);
  }
  d.UserLogoType = type;
  d.UserLogoIcon = e.icon;
  d.UserLogoIconColor = e.icon_color;
  d.UserLogoIconShape = e.icon_shape;
  d.UserLogoIconSize = e.icon_size;
  d.UserLogoFontSize = e.font_size;
  d.UserLogoTextColor = e.text_color;
  d.UserLogoConfigured = UserLogoConfigured(&a);
  // With a user logo configured, the form fields mirror the stored user_logo settings; otherwise
  // they copy the main logo's form fields, which is why complete_main_logo has to run first.
  if (d.UserLogoConfigured) {
    bool form_image = util::trim(a.user_logo_type) == "image";
    d.UserLogoFormType = form_image ? "image" : "text";
    if (form_image) {
      d.UserLogoFormImage = NormalizeLogoImageURL(util::trim(a.user_logo));
      d.UserLogoFormText = name;
    } else {
      d.UserLogoFormImage = util::trim(a.user_logo);
      d.UserLogoFormText = util::trim(a.user_logo);
    }
  } else {
    d.UserLogoFormType = d.LogoFormType;
    d.UserLogoFormImage = d.LogoFormImage;
    d.UserLogoFormText = d.LogoFormText;
  }
  // A valid effective image overrides the form fields in both cases above.
  if (valid_image) {
    d.UserLogoFormType = "image";
    d.UserLogoFormImage = d.UserLogoURL;
    d.UserLogoFormText = name;
  }
}

// Keeps any value the handler already set; only an empty field takes the default.
void fill_if_empty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

// The year in the server's local zone.
int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Fills defaults and derives fields. Fields passed through fill_if_empty keep a handler's value
// and Year is set only when 0, while Version, the main logo, favicon, language switcher, footer
// links, compliance and embed fields are overwritten on every call.
void complete_record(TemplateData& d) {
  ConfigPtr cfg = GetConfig();
  if (d.Year == 0) d.Year = current_year();
  d.Version = get_build_version();
  fill_if_empty(d.AdminBrandTitle, GetProductName());
  fill_if_empty(d.SiteName, AppSiteName());
  fill_if_empty(d.ProductName, GetProductDisplayName());
  // Main logo before user logo: complete_user_logo copies the main logo's form fields when no user
  // logo is configured.
  complete_main_logo(d, cfg.get());
  complete_user_logo(d, cfg.get());
  auto [href, type] = FaviconHrefForHTML();
  d.FaviconHref = href;
  d.FaviconType = type;
  d.FaviconURL = EffectiveFaviconURL();
  d.FaviconCustom = !d.FaviconURL.empty();
  fill_if_empty(d.ProductCode, GetProductCode());
  fill_if_empty(d.BrandTeam, GetBrandTeam());
  fill_if_empty(d.BrandURL, GetOfficialLinkURL());
  fill_if_empty(d.ProductDetailURL, GetProductDetailURL());
  fill_if_empty(d.BrandHost, GetBrandHost());
  fill_if_empty(d.GeneratorMeta, GetGeneratorMeta());
  fill_if_empty(d.CopyrightMeta, GetCopyrightMeta());
  fill_if_empty(d.Locale, CurrentLocale());
  // HTMLLang follows whatever Locale is at this point; RenderBytes normalises the locale
  // afterwards and sets HTMLLang again.
  d.HTMLLang = HTMLLangAttr(d.Locale);
  if (!d.AvailableLocales) d.AvailableLocales = AvailableLocaleOptions();
  // The switcher is built from the current request and the locale chosen above.
  LangSwitcher s = BuildLangSwitcher(CurrentRequest(), d.Locale);
  d.LangSwitcherShow = s.show;
  d.LangSwitcherCookieName = s.cookie_name;
  d.LangSwitcherCurrent = s.current;
  d.LangSwitcherCurrentLabel = s.current_label;
  d.LangSwitcherCurrentFlagIconURL = s.current_flag;
  d.LangSwitcherOptions = std::move(s.options);
  // After this Data always holds a map, even when the handler set none.
  if (!d.Data) d.Data.emplace();
  fill_if_empty(d.Keywords, AppSiteKeywords());
  fill_if_empty(d.Description, AppSiteDescription());
  // Without a configuration the development version is shown.
  d.FooterShowDevVersion = cfg ? cfg->app.IsFooterShowDevVersion() : true;
  d.FooterNavLinks = page_footer_links();
  CompliancePublicView cv = page_compliance_view();
  d.ShowComplianceFooter = cv.ShowComplianceFooter;
  d.ShowCookieConsent = cv.ShowCookieConsent;
  d.ComplianceGDPRLink = cv.ComplianceGDPRLink;
  d.ComplianceCCPALink = cv.ComplianceCCPALink;
  d.CookieConsentTitle = cv.CookieConsentTitle;
  d.CookieConsentBody = cv.CookieConsentBody;
  auto [head, footer] = page_site_embed();
  // Trimming makes whitespace-only HTML empty, so template_value turns it into an empty text
  // value.
  d.CustomHeadHTML = util::trim(head);
  d.CustomFooterHTML = util::trim(footer);
  std::string page = util::trim(d.CurrentPage);
  // A page whose trimmed name starts with "admin", such as "admin_users", hides the custom footer
  // embed; "home" shows it.
  d.ShowCustomFooterEmbed = !(page.size() >= 5 && page.starts_with("admin"));
}

// Copies the shared_ptr under a shared lock, so the caller keeps that set alive even if a reload
// swaps in a new one.
std::shared_ptr<const tmpl::TemplateSet> current_set() {
  std::shared_lock lock(ts().mu);
  return ts().set;
}

}  // namespace

// Null reads as 0, Int as it is, Double truncated toward zero (3.9 gives 3); anything else is
// parsed as text: leading ASCII spaces, an optional sign, then digits up to the first non-digit,
// so " -12px" gives -12 and "abc" gives 0.
int64_t template_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Double:
      return static_cast<int64_t>(v.as_double());
    default:
      break;
  }
  std::string s = v.is_text() ? v.as_text() : v.str();
  size_t i = 0;
  while (i < s.size() && util::is_ascii_space(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t n = 0;
  for (; i < s.size() && util::is_digit(s[i]); ++i) {
    // Checked before each step so that n * 10 + digit cannot overflow; past the cut-off the result
    // saturates at INT64_MAX, or INT64_MIN for a negative number.
    if (n > (INT64_MAX - 9) / 10) return neg ? INT64_MIN : INT64_MAX;
    n = n * 10 + (s[i] - '0');
  }
  return neg ? -n : n;
}

// Maps each alternative of the database variant: NULL to the null Value, Bytes to their data,
// DateTime to the text of db::format_date_time, and any other alternative straight into a Value
// constructor.
Value db_value(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>)
          return Value();
        else if constexpr (std::is_same_v<X, db::Bytes>)
          return Value(x.data);
        else if constexpr (std::is_same_v<X, db::DateTime>)
          return Value(db::format_date_time(x));
        else
          return Value(x);
      },
      static_cast<const db::Value::variant&>(v));
}

// Column names become map keys; a repeated column name keeps its last value.
Value row_value(const db::Row& row) {
  Value::Map m;
  for (const auto& [name, v] : row) m[name] = db_value(v);
  return Value(std::move(m));
}

// An unset optional becomes a null Value, except Data, which becomes an empty map; the keys are
// the names templates read.
Value template_value(const TemplateData& d) {
  Value::List sites;
  if (d.UserSites)
    for (const auto& r : *d.UserSites) sites.push_back(row_value(r));
  Value::Map m{
      {"Title", d.Title},
      {"Keywords", d.Keywords},
      {"Description", d.Description},
      {"CurrentPage", d.CurrentPage},
      {"Year", d.Year},
      {"Version", d.Version},
      {"AdminBrandTitle", d.AdminBrandTitle},
      {"User", d.User ? user_value(*d.User) : Value()},
      {"UserSites", d.UserSites ? Value(std::move(sites)) : Value()},
      {"ActiveSiteRef", d.ActiveSiteRef},
      {"DayFrom", d.DayFrom},
      {"DayTo", d.DayTo},
      {"ShowDayRangeNav", d.ShowDayRangeNav},
      {"Data", d.Data ? Value(*d.Data) : Value::map()},
      {"Locale", d.Locale},
      {"HTMLLang", d.HTMLLang},
      {"AvailableLocales", d.AvailableLocales ? locale_options(*d.AvailableLocales) : Value()},
      {"LangSwitcherShow", d.LangSwitcherShow},
      {"LangSwitcherCookieName", d.LangSwitcherCookieName},
      {"LangSwitcherCurrent", d.LangSwitcherCurrent},
      {"LangSwitcherCurrentLabel", d.LangSwitcherCurrentLabel},
      {"LangSwitcherCurrentFlagIconURL", d.LangSwitcherCurrentFlagIconURL},
      {"LangSwitcherOptions", switcher_options(d.LangSwitcherOptions)},
      {"SiteName", d.SiteName},
      {"ProductName", d.ProductName},
      {"ProductCode", d.ProductCode},
      {"BrandTeam", d.BrandTeam},
      {"BrandURL", d.BrandURL},
      {"ProductDetailURL", d.ProductDetailURL},
      {"BrandHost", d.BrandHost},
      {"GeneratorMeta", d.GeneratorMeta},
      {"CopyrightMeta", d.CopyrightMeta},
      {"ErrorPath", d.ErrorPath},
      {"CSRFToken", d.CSRFToken},
      {"CustomHeadHTML", trusted_or_empty(d.CustomHeadHTML)},
      {"CustomFooterHTML", trusted_or_empty(d.CustomFooterHTML)},
      {"ShowCustomFooterEmbed", d.ShowCustomFooterEmbed},
      {"FooterShowDevVersion", d.FooterShowDevVersion},
      {"ShowComplianceFooter", d.ShowComplianceFooter},
      {"ShowCookieConsent", d.ShowCookieConsent},
      {"ComplianceGDPRLink", d.ComplianceGDPRLink},
      {"ComplianceCCPALink", d.ComplianceCCPALink},
      {"CookieConsentTitle", d.CookieConsentTitle},
      {"CookieConsentBody", d.CookieConsentBody},
      {"LogoType", d.LogoType},
      {"LogoURL", d.LogoURL},
      {"LogoText", d.LogoText},
      {"LogoIcon", d.LogoIcon},
      {"LogoIconColor", d.LogoIconColor},
      {"LogoIconShape", d.LogoIconShape},
      {"LogoIconSize", d.LogoIconSize},
      {"LogoFontSize", d.LogoFontSize},
      {"LogoTextColor", d.LogoTextColor},
      {"LogoCustom", d.LogoCustom},
      {"LogoFormType", d.LogoFormType},
      {"LogoFormImage", d.LogoFormImage},
      {"LogoFormText", d.LogoFormText},
      {"UserPanelNav", d.UserPanelNav},
      {"UserLogoConfigured", d.UserLogoConfigured},
      {"UserLogoType", d.UserLogoType},
      {"UserLogoURL", d.UserLogoURL},
      {"UserLogoText", d.UserLogoText},
      {"UserLogoIcon", d.UserLogoIcon},
      {"UserLogoIconColor", d.UserLogoIconColor},
      {"UserLogoIconShape", d.UserLogoIconShape},
      {"UserLogoIconSize", d.UserLogoIconSize},
      {"UserLogoFontSize", d.UserLogoFontSize},
      {"UserLogoTextColor", d.UserLogoTextColor},
      {"UserLogoFormType", d.UserLogoFormType},
      {"UserLogoFormImage", d.UserLogoFormImage},
      {"UserLogoFormText", d.UserLogoFormText},
      {"FaviconHref", d.FaviconHref},
      {"FaviconType", d.FaviconType},
      {"FaviconURL", d.FaviconURL},
      {"FaviconCustom", d.FaviconCustom},
      {"FooterNavLinks", footer_links(d.FooterNavLinks)},
  };
  return Value(std::move(m));
}

// The whole new set is parsed and compiled before the write lock is taken, so any error returns
// early and leaves the current set in place, and readers wait only for the pointer swap.
Result<void> ReloadTemplates() {
  auto files = page_files();
  // An empty list covers both a missing directory and one with no .html files in its subfolders.
  if (files.empty()) return fail("no templates found under template/default");
  auto set = std::make_shared<tmpl::TemplateSet>(template_funcs());
  for (const auto& f : files)
    if (auto r = set->parse_file(f); !r) return r;
  if (auto r = set->compile(); !r) return r;
  std::unique_lock lock(ts().mu);
  ts().set = std::move(set);
  return {};
}

// Order matters: the set is made ready before the record is completed, and the locale is
// normalised only after complete_record, which fills a blank Locale from CurrentLocale.
Result<std::string> RenderBytes(const std::string& name, TemplateData& record) {
  ConfigPtr cfg = GetConfig();
  if (cfg && cfg->app.debug) {
    // Debug mode reads the templates afresh for every page; a broken edit keeps the last good set.
    if (auto reloaded = ReloadTemplates(); !reloaded)
      util::warnf("[render] reload templates:", "%v", reloaded.error().message);
  }
  auto set = current_set();
  // Still no set, as on the first render or after failed debug reloads with no earlier set: load
  // it now and hand any error back to the caller.
  if (!set) {
    if (auto r = ReloadTemplates(); !r) return std::unexpected(r.error());
    set = current_set();
  }
  complete_record(record);
  // A locale that normalises to empty falls back to the current locale, and HTMLLang is recomputed
  // to match.
  std::string locale = NormalizeLocale(record.Locale);
  if (locale.empty()) locale = CurrentLocale();
  record.Locale = locale;
  record.HTMLLang = HTMLLangAttr(locale);
  // rc lives in this frame for the whole execute call; the template functions read the locale from
  // it through ExecContext.
  RenderContext rc{locale};
  std::string out;
  // Reserves 32 KiB before executing to reduce reallocations while the page is written.
  out.reserve(32 * 1024);
  if (!set->has(name))
    return fail("template: no template \"" + name + "\" associated with template \"root\"");
  if (auto r = set->execute(out, name, template_value(record), tmpl::ExecContext{&rc}); !r)
    return std::unexpected(r.error());
  return out;
}

// On failure hands the error to write_failure and leaves the body alone; on success sets the HTML
// content type and moves the page into the body, leaving the status as the handler set it.
void Render(http::Response& w, const std::string& name, TemplateData& record) {
  auto page = RenderBytes(name, record);
  if (!page) return write_failure(w, FailureReply::Page, wrap("template error", page.error()));
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(*page);
}

}  // namespace zb::core
