// Messages kept for later and told in the reader's language, and the console's two packs.
#include "admin/later_text.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "util/fs.h"

namespace zb::admin {
namespace {

// Whether UTF-8 text holds a CJK character or punctuation (U+3000 to U+9FFF, U+FF00 to U+FFEF).
bool has_chinese(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]), n = static_cast<unsigned char>(s[i + 1]);
    if ((b >= 0xE3 && b <= 0xE9) || (b == 0xEF && n >= 0xBC && n <= 0xBF)) return true;
  }
  return false;
}

class LaterTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_language_dir(std::string(ZB_SOURCE_DIR) + "/language");
    ASSERT_TRUE(core::InitLocales().has_value());
  }
};

// Made where no request is served (as a background task makes it), a message is still told in
// whatever language it is read in; a plain text stays as it is.
TEST_F(LaterTextTest, ToldInTheLanguageItIsReadIn) {
  const struct {
    LaterText text;
    const char* en;
    const char* zh;
  } cases[] = {
      {later_text("admin.ipgeo.err_sha256"), "SHA-256 verification failed", "SHA256 校验失败"},
      {later_text("admin.ipgeo.err_download_status", "502"), "Download failed: HTTP 502", "下载 HTTP 502"},
      {later_text("admin_ota_err_move", "disk full"), "The downloaded file could not be stored: disk full",
       "落盘失败: disk full"},
      {plain_text("No space left on device"), "No space left on device", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    EXPECT_EQ(c.text.text("en"), c.en);
    EXPECT_EQ(c.text.text("zh-cn"), c.zh);
    // Kept in a file and read back, it is the same message.
    LaterText back = later_text_from_json(Json::parse(to_json(c.text).dump()));
    EXPECT_EQ(back.text("zh-cn"), c.zh);
    EXPECT_EQ(back.text("en"), c.en);
  }
  EXPECT_TRUE(later_text_from_json(Json::parse("[1]")).empty());
}

// The console's texts: both languages hold the same keys, and no English text is written in
// Chinese.
TEST_F(LaterTextTest, ConsolePacksHoldTheSameKeysAndEnglishOnlyInEnglish) {
  ASSERT_TRUE(has_chinese("SHA256 校验失败"));
  ASSERT_FALSE(has_chinese("Checked — 3 files · 2 MB…"));
  for (const char* file : {"admin.json", "ota.json", "common.json"}) {
    SCOPED_TRACE(file);
    auto read = [&](const char* lang) {
      auto text = util::read_file(std::string(ZB_SOURCE_DIR) + "/language/" + lang + "/" + file);
      EXPECT_TRUE(text.has_value());
      return text ? Json::parse(*text) : Json::object();
    };
    Json en = read("en"), zh = read("zh-cn");
    for (const auto& [key, value] : en.items()) {
      EXPECT_TRUE(zh.contains(key)) << key;
      EXPECT_FALSE(has_chinese(value.get<std::string>())) << key;
    }
    for (const auto& [key, value] : zh.items()) EXPECT_TRUE(en.contains(key)) << key;
  }
}

}  // namespace
}  // namespace zb::admin
