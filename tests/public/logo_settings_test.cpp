/*
 * Tests how the logo settings form is read, checked and saved. form_request builds a URL-encoded
 * POST, and logo_settings_from_form turns it into normalised values or a translated error.
 * saveLogoFieldsFromRequest writes the configuration and removes logo pictures. Image logos must
 * name a picture in the logo cache folder with the expected file name. Pictures go only after a
 * save succeeds and no longer names them, while files with other names stay.
 */
#include "public/logo_settings.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "public_fixture.h"
#include "util/url.h"

namespace zb::pub {
namespace {

using testing::PublicProject;

// Each pair goes through util::Values and is encoded into the body under the form content type, so
// the parser reads it the way it reads a browser submission.
http::Request form_request(std::initializer_list<std::pair<const char*, std::string>> fields) {
  util::Values v;
  for (const auto& [k, val] : fields) v.set(k, val);
  http::Request r;
  r.method = "POST";
  r.path = "/admin/settings";
  r.headers.set("Content-Type", "application/x-www-form-urlencoded");
  r.body = v.encode();
  return r;
}

class LogoSave : public PublicProject {};

// One form exercises every normalising step. The 70-character text comes back cut to 64, and "bx
// bx-home" keeps only "bx-home". "ABC" becomes the lower-case six-digit "#aabbcc", and "Circle" is
// lower-cased. The icon size 10 comes back as 16, the font size 60 as 36, and the "Auto" text
// colour is stored as empty.
TEST_F(LogoSave, ReadsAndChecksTheForm) {
  auto r = form_request({{"logo_type", "text"},
                         {"logo", std::string(70, 'x')},
                         {"logo_icon", "bx bx-home"},
                         {"logo_icon_color", "ABC"},
                         {"logo_icon_shape", "Circle"},
                         {"logo_icon_size", "10"},
                         {"logo_font_size", "60"},
                         {"logo_text_color", "Auto"}});
  auto s = logo_settings_from_form(r);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->logo, std::string(64, 'x'));
  EXPECT_EQ(s->logo_icon, "bx-home");
  EXPECT_EQ(s->logo_icon_color, "#aabbcc");
  EXPECT_EQ(s->logo_icon_shape, "circle");
  EXPECT_EQ(s->logo_icon_size, 16);
  EXPECT_EQ(s->logo_font_size, 36);
  EXPECT_EQ(s->logo_text_color, "");
  // A wholly blank user-panel group stores nothing of its own.
  EXPECT_EQ(s->user_logo_type, "");
  EXPECT_EQ(s->user_logo_icon_color, "");

  // A logo text made only of blanks is replaced by the default name rather than stored empty.
  auto blank = form_request({{"logo_type", "text"}, {"logo", "  "}});
  EXPECT_EQ(logo_settings_from_form(blank)->logo, "Zembrite");
}

TEST_F(LogoSave, ImageLogosMustNameAnUploadedPicture) {
  // Each case sets one type field to image and its value field. The key is the translation key of
  // the expected error, looked up in English so the check follows the pack.
  struct Case {
    const char* type_field;
    const char* value_field;
    const char* value;
    const char* key;  // "" when accepted
  } cases[] = {
      {"logo_type", "logo", "/cache/logo/site_logo.1.png", ""},
      {"logo_type", "logo", "/cache/logo/site_logo.PNG", ""},
      {"logo_type", "logo", "/cache/logo/user_logo.png", "admin.logo.err_image_required"},
      {"logo_type", "logo", "https://cdn.example/logo.png", "admin.logo.err_image_required"},
      {"logo_type", "logo", "", "admin.logo.err_image_required"},
      {"user_logo_type", "user_logo", "/cache/logo/site_logo.png", ""},
      {"user_logo_type", "user_logo", "/cache/logo/user_logo.2.webp", ""},
      {"user_logo_type", "user_logo", "/cache/logo/../x.png", "admin.logo.err_user_image_required"},
  };
  for (const auto& c : cases) {
    auto r = form_request({{c.type_field, "image"}, {c.value_field, c.value}});
    auto s = logo_settings_from_form(r);
    // An empty key string marks a value that must be accepted. For the main logo, site_logo names
    // pass with or without a numbered part and with an upper-case extension. A user_logo name, an
    // outside URL and an empty value fail. The user logo accepts either prefix but not a path that
    // climbs out with "..".
    if (*c.key == 0) {
      EXPECT_TRUE(s.has_value()) << c.value;
    } else {
      ASSERT_FALSE(s.has_value()) << c.value;
      EXPECT_EQ(s.error().message, core::TL("en", c.key));
    }
  }
}

TEST_F(LogoSave, PicturesGoOnlyAfterTheConfigurationNamesTheNewOne) {
  // Four files are set up: the current main picture, a newer numbered one, a user picture, and a
  // file whose name is not a logo name.
  dir.write("cache/logo/site_logo.png", "old main");
  dir.write("cache/logo/site_logo.20.jpg", "new main");
  dir.write("cache/logo/user_logo.1.gif", "user");
  dir.write("cache/logo/notes.txt", "not ours");
  // The stored configuration names the old picture, which a refused save must leave in place.
  load_config(R"(,"app":{"logo_type":"image","logo":"/cache/logo/site_logo.png"})");

  // A refused save deletes nothing.
  auto refused = form_request({{"logo_type", "image"}, {"logo", "/cache/logo/other.jpg"}});
  // other.jpg is not a logo file name, so this save is refused, and the old picture must still
  // exist afterwards.
  EXPECT_FALSE(saveLogoFieldsFromRequest(refused).has_value());
  EXPECT_TRUE(exists("cache/logo/site_logo.png"));

  auto r = form_request({{"logo_type", "image"},
                         {"logo", "/cache/logo/site_logo.20.jpg"},
                         {"user_logo_type", "image"},
                         {"user_logo", "/cache/logo/user_logo.1.gif"}});
  // After the accepted save the configuration names both new pictures. The old main picture is
  // deleted, the two named pictures stay, and notes.txt is left alone.
  ASSERT_TRUE(saveLogoFieldsFromRequest(r).has_value());
  EXPECT_EQ(core::GetConfig()->app.logo, "/cache/logo/site_logo.20.jpg");
  EXPECT_EQ(core::GetConfig()->app.user_logo, "/cache/logo/user_logo.1.gif");
  EXPECT_FALSE(exists("cache/logo/site_logo.png"));
  EXPECT_TRUE(exists("cache/logo/site_logo.20.jpg"));
  EXPECT_TRUE(exists("cache/logo/user_logo.1.gif"));
  EXPECT_TRUE(exists("cache/logo/notes.txt"));

  // Back to text: the main picture goes, the user panel's stays while it is named.
  auto text = form_request({{"logo_type", "text"},
                            {"logo", "ACME"},
                            {"user_logo_type", "image"},
                            {"user_logo", "/cache/logo/user_logo.1.gif"}});
  // Switching the main logo to text removes its picture even though no other picture takes its
  // place.
  ASSERT_TRUE(saveLogoFieldsFromRequest(text).has_value());
  EXPECT_FALSE(exists("cache/logo/site_logo.20.jpg"));
  EXPECT_TRUE(exists("cache/logo/user_logo.1.gif"));
  EXPECT_EQ(core::GetConfig()->app.logo, "ACME");
}

}  // namespace
}  // namespace zb::pub
