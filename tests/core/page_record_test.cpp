// The page record: every member of TemplateData reaches the value templates see, under its
// own name. A key forgotten in template_value fails here instead of rendering empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/page/render.h"

namespace zb::core {
namespace {

using tmpl::Value;

// Every member but the last, in declaration order. The structured binding below needs exactly one
// name per member, so a member added to TemplateData without a name here does not compile.
#define ZB_PAGE_RECORD_FIELDS(X)                                                                             \
  X(Title)                                                                                                   \
  X(Keywords)                                                                                                \
  X(Description)                                                                                             \
  X(CurrentPage) X(Year) X(Version) X(AdminBrandTitle) X(User) X(UserSites) X(ActiveSiteRef) X(DayFrom)      \
      X(DayTo) X(ShowDayRangeNav) X(Data) X(Locale) X(HTMLLang) X(AvailableLocales) X(LangSwitcherShow) X(   \
          LangSwitcherCookieName) X(LangSwitcherCurrent) X(LangSwitcherCurrentLabel)                         \
          X(LangSwitcherCurrentFlagIconURL) X(LangSwitcherOptions) X(SiteName) X(ProductName) X(ProductCode) \
              X(BrandTeam) X(BrandURL) X(ProductDetailURL) X(BrandHost) X(GeneratorMeta) X(CopyrightMeta) X( \
                  ErrorPath) X(CSRFToken) X(CustomHeadHTML) X(CustomFooterHTML) X(ShowCustomFooterEmbed)     \
                  X(FooterShowDevVersion) X(ShowComplianceFooter) X(ShowCookieConsent) X(ComplianceGDPRLink) \
                      X(ComplianceCCPALink) X(CookieConsentTitle) X(CookieConsentBody) X(LogoType)           \
                          X(LogoURL) X(LogoText) X(LogoIcon) X(LogoIconColor) X(LogoIconShape)               \
                              X(LogoIconSize) X(LogoFontSize) X(LogoTextColor) X(LogoCustom) X(LogoFormType) \
                                  X(LogoFormImage) X(LogoFormText) X(UserPanelNav) X(UserLogoConfigured)     \
                                      X(UserLogoType) X(UserLogoURL) X(UserLogoText) X(UserLogoIcon)         \
                                          X(UserLogoIconColor) X(UserLogoIconShape) X(UserLogoIconSize)      \
                                              X(UserLogoFontSize) X(UserLogoTextColor) X(UserLogoFormType)   \
                                                  X(UserLogoFormImage) X(UserLogoFormText) X(FaviconHref)    \
                                                      X(FaviconType) X(FaviconURL) X(FaviconCustom)

// Gives a member a value of its own and checks that the template value carries it.
class Marker {
 public:
  // Each string gets its own name, for example Title becomes "value of Title", so two members
  // swapped in template_value fail the check.
  void set(std::string& s, const char* name) { s = std::string("value of ") + name; }
  // Integers take increasing numbers starting from 101, for the same reason.
  void set(int& i, const char*) { i = ++n_; }
  void set(int64_t& i, const char*) { i = ++n_; }
  // expect then checks that the value is a bool and is true.
  void set(bool& b, const char*) { b = true; }
  template <class T>
  void set(std::optional<T>& o, const char* name) {
    // The optional is engaged, and a Map inside it also gets a "marker" key that expect looks for.
    o.emplace();
    setInner(*o, name);
  }
  template <class T>
  void set(std::vector<T>& v, const char*) {
    // One element is enough: expect checks for a list of length one.
    v.emplace_back();
  }

  // Each expect overload matches a set overload and checks both the kind of the template value and
  // its content.
  static void expect(const std::string& s, const Value& v, const char* name) {
    EXPECT_TRUE(v.is_text()) << name;
    EXPECT_EQ(v.as_text(), s) << name;
  }
  static void expect(int64_t i, const Value& v, const char* name) { EXPECT_EQ(v.as_int(), i) << name; }
  static void expect(int i, const Value& v, const char* name) { expect(int64_t{i}, v, name); }
  static void expect(bool b, const Value& v, const char* name) {
    EXPECT_TRUE(v.is_bool()) << name;
    EXPECT_EQ(v.as_bool(), b) << name;
  }
  template <class T>
  static void expect(const std::optional<T>&, const Value& v, const char* name) {
    EXPECT_FALSE(v.is_null()) << name;
    if constexpr (std::is_same_v<T, Value::Map>) EXPECT_NE(v.find("marker"), nullptr) << name;
  }
  template <class T>
  static void expect(const std::vector<T>&, const Value& v, const char* name) {
    EXPECT_EQ(v.as_list().size(), 1u) << name;
  }

 private:
  template <class T>
  void setInner(T&, const char*) {}
  void setInner(Value::Map& m, const char*) { m["marker"] = true; }
  // The first integer set gets 101.
  int n_ = 100;
};

TEST(PageRecord, EveryMemberReachesTheTemplateValueUnderItsName) {
  TemplateData d;
#define ZB_BIND(name) name,
  // Each ZB_BIND adds a trailing comma, so the last member is named by hand without one. A
  // structured binding needs exactly one name per member.
  auto& [ZB_PAGE_RECORD_FIELDS(ZB_BIND) FooterNavLinks] = d;
#undef ZB_BIND
  Marker marker;
// #name turns the member's identifier into the string used as its key.
#define ZB_SET(name) marker.set(name, #name);
  ZB_PAGE_RECORD_FIELDS(ZB_SET)
  ZB_SET(FooterNavLinks)
#undef ZB_SET

  const Value v = template_value(d);
  // Counts the checked keys, so the size comparison below catches keys that are not members.
  size_t members = 0;
// A missing key is recorded with ADD_FAILURE and the loop goes on, so one run reports every
// missing key.
#define ZB_CHECK(name)                                   \
  ++members;                                             \
  if (const Value* got = v.find(#name); got == nullptr)  \
    ADD_FAILURE() << "template_value has no key " #name; \
  else                                                   \
    Marker::expect(name, *got, #name);
  ZB_PAGE_RECORD_FIELDS(ZB_CHECK)
  ZB_CHECK(FooterNavLinks)
#undef ZB_CHECK
  // And nothing else: every key of the value is a member.
  EXPECT_EQ(v.as_map().size(), members);
}

}  // namespace
}  // namespace zb::core
