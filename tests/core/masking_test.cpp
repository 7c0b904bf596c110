/*
 * Table tests for the privacy helpers. They check client IP normalisation and masking, keep-ends
 * masking of text, usernames and emails chosen by kind, and the escaped span that PrivacyHTML
 * builds around a masked value and its full value.
 */
#include "core/page/masking.h"

#include <gtest/gtest.h>

#include "util/ipnet.h"

namespace zb::core {
namespace {

TEST(Masking, NormalizeAndMaskIP) {
  struct Case {
    const char* in;
    const char* normal;
    const char* masked;
  } cases[] = {
      {"203.0.113.57", "203.0.113.57", "203.0.113.0"},
      {"198.51.100.7:443", "198.51.100.7", "198.51.100.0"},
      {"[2001:db8::5]:80", "2001:db8::5", "2001:db8:0:0::"},
      {"2001:db8:85a3::8a2e:370:7334", "2001:db8:85a3::8a2e:370:7334", "2001:db8:85a3:0::"},
      {"::1", "::1", "0:0:0:0::"},
      {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.0"},
      {"2001:DB8::A", "2001:db8::a", "2001:db8:0:0::"},
      // A bracketed address without a port is still an address.
      {"[2001:db8::5]", "2001:db8::5", "2001:db8:0:0::"},
      {"fe80::1%eth0", "", "***"},
      {"not an address", "", "***"},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::normalizeClientIP(c.in), c.normal) << c.in;
    // An IPv4 address keeps three octets. An IPv6 address keeps its first four groups: 2001:db8::5
    // expands to 2001:db8:0:0:…, so the result is "2001:db8:0:0::". A zone index or garbage gives
    // "***", and a blank input gives "".
    EXPECT_EQ(MaskIP(c.in), c.masked) << c.in;
  }
}

TEST(Masking, TextUsernameEmail) {
  struct Case {
    const char* kind;
    const char* in;
    const char* out;
  } cases[] = {
      {"text", "a", "*"},
      {"text", "ab", "a***"},
      {"text", "abcd", "a***d"},
      {"text", "abcdef", "ab***f"},
      {"username", " 张三 ", "张***"},
      {"email", "alice@aaa.bbb.ccc", "al***@aa***.ccc"},
      {"email", "x@a.bc", "*@*.bc"},
      {"email", "bob@abc", "bo***@a***"},
      {"email", "@abc.de", "@a***e"},
      {"email", "abc@", "a***@"},
      {"email", "plain", "pl***n"},
      {"ip", "10.1.2.3", "10.1.2.0"},
      {"other", "abc", "a***c"},
  };
  // Examples of how many ends are kept: one character gives "*", two give "a***", four give
  // "a***d", and six give "ab***f". Usernames are trimmed and counted by character. An email masks
  // its name and its first domain label separately and keeps the final label. "ip" uses MaskIP,
  // and an unknown kind is masked as text.
  for (const auto& c : cases) EXPECT_EQ(privacyMaskByKind(c.kind, c.in), c.out) << c.kind << " " << c.in;
  // Negative keep counts show only the mask, and an empty input stays empty.
  EXPECT_EQ(privacyMaskKeepEnds("abc", -1, -1), "***");
  EXPECT_EQ(privacyMaskKeepEnds("", 1, 1), "");
}

TEST(Masking, PrivacyHTMLEscapesEverything) {
  // The kind "IP " is trimmed and lower-cased before it goes into the class and data attribute.
  // The span holds the masked form and the full value side by side.
  EXPECT_EQ(PrivacyHTML("IP ", "10.0.0.9"),
            "<span class=\"nc-privacy nc-privacy--ip\" data-privacy-kind=\"ip\" tabindex=\"0\" "
            "title=\"悬停显示完整\">"
            "<span class=\"nc-privacy__mask\">10.0.0.0</span><span "
            "class=\"nc-privacy__full\">10.0.0.9</span></span>");
  std::string h = PrivacyHTML("x\"y", "<b>bold</b>");
  // A quote in the kind is escaped as &#34; inside attributes.
  EXPECT_NE(h.find("nc-privacy--x&#34;y\" data-privacy-kind=\"x&#34;y\""), std::string::npos) << h;
  EXPECT_NE(h.find("<span class=\"nc-privacy__full\">&lt;b&gt;bold&lt;/b&gt;</span>"), std::string::npos)
      << h;
  EXPECT_EQ(h.find("<b>"), std::string::npos);
  // A blank value produces no markup at all.
  EXPECT_EQ(PrivacyHTML("text", "   "), "");
}

}  // namespace
}  // namespace zb::core
