// Logo and favicon: uploads of every accepted and refused picture kind, serving, and the
// clean-up of replaced pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/i18n.h"
#include "public/favicon.h"
#include "site_fixture.h"
#include "util/fs.h"

namespace zb::pub {
namespace {

using testing::kCSRF;
using testing::Login;
using testing::PublicSiteTest;

// ---- pictures ---------------------------------------------------------------------------------

std::string be32(uint32_t v) {
  // Writes v as four bytes, most significant first; be32(13) gives 00 00 00 0D, the IHDR chunk
  // length used by png().
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Writes the low 16 bits of v, low byte first, so le16(22) gives 16 00. Any bits above the 16th
// are cut off, which limits gif() sides to 65535.
std::string le16(uint32_t v) {
  return {char(v & 0xFF), char(v >> 8)};
}
// Writes the low 24 bits of v, low byte first. webp_vp8x() takes its canvas sides in this form as
// width and height minus one, so le24(0xFF) encodes a side of 256 and le24(0x1FF) a side of 512.
std::string le24(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF)};
}
// Builds the 8-byte PNG signature and an IHDR chunk: length, width and height big-endian, then bit
// depth 8, colour type 6, three zero bytes and four more zero bytes. Without padding that is
// 8+4+4+4+4+5+4 = 33 bytes, and pad zero bytes are added after it, which the size-limit cases
// count on.
std::string png(uint32_t w, uint32_t h, size_t pad = 0) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\x00\x00\x00", 5) + be32(0) + std::string(pad, '\0');
}
// Builds a "GIF89a" header with 16-bit little-endian width and height, then three zero bytes and a
// ';' trailer, 14 bytes in all.
std::string gif(uint32_t w, uint32_t h) {
  return "GIF89a" + le16(w) + le16(h) + std::string("\x00\x00\x00;", 4);
}
// Builds a JPEG from an SOI marker, an 18-byte APP0 JFIF segment, an SOF0 segment and an EOI
// marker. SOF0 stores the height before the width, each big-endian in 16 bits, so jpeg(257, 32)
// reports 257 wide.
std::string jpeg(uint32_t w, uint32_t h) {
  std::string app0 = std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return std::string("\xFF\xD8", 2) + app0 + sof + std::string("\xFF\xD9", 2);
}
// Builds a 6-byte ICO header (reserved, type 1, entry count) and then 16 bytes per entry whose
// first two bytes are width and height. The "ico entry of 0 means 256" case expects a 0 byte to be
// read as 256.
std::string ico(int entries, unsigned char w, unsigned char h) {
  std::string b = std::string("\x00\x00\x01\x00", 4) + le16(entries);
  for (int i = 0; i < entries; ++i) b += std::string(1, char(w)) + char(h) + std::string(14, '\0');
  return b;
}
// Builds a RIFF/WEBP file with a VP8X chunk: the RIFF size 22 and the chunk size 10 are each
// written as two le16 halves. After 4 zero bytes come the canvas sides, which the caller passes as
// 3-byte strings that are already encoded.
std::string webp_vp8x(std::string w_minus_1, std::string h_minus_1) {
  return "RIFF" + le16(22) + le16(0) + "WEBPVP8X" + le16(10) + le16(0) + std::string(4, '\0') + w_minus_1 +
         h_minus_1;
}
// A lossless WebP that has no VP8X canvas chunk. The favicon upload refuses it with the format
// error, while the logo upload accepts it.
std::string webp_lossless() {
  return "RIFF" + le16(26) + le16(0) + "WEBPVP8L" + le16(14) + le16(0) + "\x2f" +
         std::string("\x63\xc0\x09\x00", 4) + std::string(12, '\x10');  // 100 x 40
}
// A minimal SVG document. Cases put it under other file names or after a GIF header to check that
// the content decides the type, not the name.
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// ---- requests ---------------------------------------------------------------------------------

std::string multipart(const std::string& boundary, const std::string& field, const std::string& filename,
                      const std::string& data,
                      std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
  // Writes the plain fields first, then the file part only when field is non-empty, then the
  // closing boundary. With an empty field the body has no file part at all, which the "no file"
  // check relies on.
  std::string b;
  for (const auto& [k, v] : fields)
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (!field.empty())
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  return b + "--" + boundary + "--\r\n";
}

class Branding : public PublicSiteTest {
 protected:
  // The body starts with the csrf_token part, then the extra fields, then the file part and
  // closing boundary from multipart(). who goes straight to send(); nullptr makes the anonymous
  // request that gets 401.
  test::HttpReply upload(const std::string& route, const std::string& field, const std::string& filename,
                         const std::string& data, const Login* who,
                         std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{"csrf_token", std::string(kCSRF)}};
    for (const auto& e : extra) fields.push_back(e);
    std::string body;
    const std::string boundary = "zbBoundary7MA4YWxk";
    for (const auto& [k, v] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += multipart(boundary, field, filename, data).substr(0);
    return send("POST", route, who, body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  // Reads the live configuration, so the checks see what the server stored rather than what the
  // reply claims.
  std::string app_favicon() { return core::GetConfig()->app.favicon_url; }
  // Files (not folders) in a picture folder of the working directory.
  size_t picture_files(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / folder)) n += !e.is_directory();
    return n;
  }
};

TEST_F(Branding, FaviconPictures) {
  // The expected messages take the limit's two sides first and then the picture's width and
  // height, for example 15 and 16 from gif(15, 16).
  const std::string kMin = core::TfL("en", "admin.favicon.err_size_min", 16, 16, 15, 16);
  // webp_vp8x(le24(0x1FF), le24(0xFF)) gives a 512 by 256 canvas, hence the arguments 512 and 256.
  const std::string kMax512 = core::TfL("en", "admin.favicon.err_size_max", 256, 256, 512, 256);
  const std::string kMaxJpeg = core::TfL("en", "admin.favicon.err_size_max", 256, 256, 257, 32);
  const std::string kFormat = core::TL("en", "admin.favicon.err_format");
  const std::string kSvgRefused = core::TL("en", "admin.favicon.err_svg");
  // The limit is 128 KiB = 131072 bytes. The "over 128 KiB" case is 33 + 131040 = 131073 bytes,
  // one byte over.
  const std::string kLarge = core::TfL("en", "admin.favicon.err_too_large", 128);
  struct Case {
    const char* name;
    std::string filename, data;
    std::string error;  // "" when accepted
    const char* type = "";
  } cases[] = {
      {"16x16 ico", "f.ico", ico(1, 16, 16), "", "image/x-icon"},
      {"256x256 png", "f.png", png(256, 256), "", "image/png"},
      {"ico entry of 0 means 256", "f.ico", ico(2, 0, 0), "", "image/x-icon"},
      {"webp canvas 256", "f.webp", webp_vp8x(le24(0xFF), le24(0xFF)), "", "image/webp"},
      {"png named .ico is stored as png", "f.ico", png(32, 32), "", "image/png"},
      {"jpeg 32", "F.JPG", jpeg(32, 32), "", "image/jpeg"},
      {"15x16 gif", "f.gif", gif(15, 16), kMin},
      {"257 wide jpeg", "f.jpg", jpeg(257, 32), kMaxJpeg},
      {"webp canvas 512", "f.webp", webp_vp8x(le24(0x1FF), le24(0xFF)), kMax512},
      {"ico of 33 entries", "f.ico", ico(33, 16, 16), kFormat},
      {"ico of 0 entries", "f.ico", ico(0, 16, 16), kFormat},
      {"lossless webp without canvas", "f.webp", webp_lossless(), kFormat},
      {"truncated png", "f.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), kFormat},
      {"svg named png", "f.png", kSvg, kSvgRefused},
      {"unknown bytes", "f.png", std::string(64, 'x'), kSvgRefused},
      {"gif header hiding an svg", "f.gif", gif(32, 32) + kSvg, kSvgRefused},
      {"bmp", "f.bmp", png(32, 32), kFormat},
      {"over 128 KiB", "f.png", png(32, 32, 131072 - 32), kLarge},
      {"empty", "f.png", "", core::TL("en", "admin.favicon.err_empty")},
  };
  // All cases run in order against one server, so each accepted upload replaces the one before it.
  for (const auto& c : cases) {
    auto r = upload("/api/admin/favicon", "favicon", c.filename, c.data, &admin);
    Json j = body_json(r);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
      std::string url = j["data"]["url"];
      EXPECT_EQ(app_favicon(), url) << c.name;
      EXPECT_EQ(j["data"]["type"], c.type) << c.name;
      auto served = get("/favicon.ico");
      EXPECT_EQ(served.status, 200);
      // The served type follows the bytes, not the name: the PNG named f.ico is served as
      // image/png.
      EXPECT_EQ(served.header("Content-Type"), c.type) << c.name;
      // The stored picture is served byte for byte as uploaded.
      EXPECT_EQ(served.body, c.data) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(j["message"], c.error) << c.name;
    }
  }
  // Each upload replaced the one before: only the last picture is left.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "cache/favicon"))
    files += !e.is_directory();
  EXPECT_EQ(files, 1u);
}

TEST_F(Branding, FaviconUploadGuardsAndLimits) {
  // Requests are refused by login first: anonymous gets 401, a member gets 403, and only then does
  // the admin reach the form checks.
  auto anon = upload("/api/admin/favicon", "favicon", "f.png", png(32, 32), nullptr);
  EXPECT_EQ(anon.status, 401);
  auto member_try = upload("/api/admin/favicon", "favicon", "f.png", png(32, 32), &member);
  EXPECT_EQ(member_try.status, 403);
  auto no_file = upload("/api/admin/favicon", "", "", "", &admin);
  EXPECT_EQ(body_json(no_file)["message"], core::TL("en", "admin.favicon.err_select"));
  // A file part named favicon_file is still accepted, so this upload succeeds and is the one audit
  // entry counted below.
  auto other_field = upload("/api/admin/favicon", "favicon_file", "f.png", png(32, 32), &admin);
  EXPECT_EQ(other_field.status, 200) << other_field.body;
  // A declared size over the limit is refused before anything else, the body unread.
  auto big = send("POST", "/api/admin/favicon", nullptr, "",
                  {{"Content-Type", "multipart/form-data; boundary=x"}, {"Content-Length", "200000"}});
  // 200000 is above 131072, so the declared length alone causes the refusal. The nosniff header is
  // still set on this early reply.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body_json(big)["message"], core::TfL("en", "admin.favicon.err_too_large", 128));
  EXPECT_EQ(big.header("X-Content-Type-Options"), "nosniff");
  // No CSRF token: nothing changes.
  std::string before = app_favicon();
  // This body is built without upload(), so it has no csrf_token part.
  auto forged = send("POST", "/api/admin/favicon", &admin, multipart("b1", "favicon", "f.png", png(64, 64)),
                     {{"Content-Type", "multipart/form-data; boundary=b1"}});
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(app_favicon(), before);
  // The count is 1 because only the favicon_file upload above succeeded.
  EXPECT_EQ(audit_count("settings.favicon-upload"), 1);
}

TEST_F(Branding, FaviconRevisionsAndFallbacks) {
  // Nothing configured: the installation's picture.
  auto fallback = get("/favicon.ico");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.header("Content-Type"), "image/png");
  // The fallback picture is served with a one-hour public cache lifetime.
  EXPECT_EQ(fallback.header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(fallback.body, *util::read_file(std::string(ZB_SOURCE_DIR) + "/static/favicon.png"));
  // A HEAD request gets no body but reports the length of the GET body.
  auto head = send("HEAD", "/favicon.ico");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(fallback.body.size()));

  auto up = upload("/api/admin/favicon", "favicon", "f.png", png(48, 48), &admin);
  ASSERT_EQ(up.status, 200) << up.body;
  int64_t rev = body_json(up)["data"]["revision"];
  // The page links the favicon with its revision as a query value, so browsers fetch it again
  // after each change.
  EXPECT_NE(get("/help").body.find("href=\"/favicon.ico?v=" + std::to_string(rev) + "\" type=\"image/png\""),
            std::string::npos);
  std::string stored = body_json(up)["data"]["url"];
  // "/cache/favicon/" is 15 characters, so substr(15) leaves the stored file name.
  ASSERT_TRUE(exists("cache/favicon/" + stored.substr(15)));

  // Clearing twice works: each clear raises the revision again and writes its own audit entry,
  // hence the count of 2.
  auto c1 = send("POST", "/api/admin/favicon/clear", &admin, form({}));
  auto c2 = send("POST", "/api/admin/favicon/clear", &admin, form({}));
  ASSERT_EQ(c1.status, 200);
  Json j1 = body_json(c1), j2 = body_json(c2);
  EXPECT_EQ(j1["data"]["url"], "");
  EXPECT_EQ(j1["data"]["custom"], false);
  EXPECT_GT(j2["data"]["revision"].get<int64_t>(), j1["data"]["revision"].get<int64_t>());
  EXPECT_GT(j1["data"]["revision"].get<int64_t>(), rev);
  // Clearing also deletes the stored picture.
  EXPECT_FALSE(exists("cache/favicon/" + stored.substr(15)));
  EXPECT_EQ(j1["message"], core::TL("en", "admin.favicon.reset_done"));
  EXPECT_EQ(audit_count("settings.favicon-clear"), 2);

  // A configured picture that went missing falls back as well.
  write_config(R"({"app":{"favicon_url":"/cache/favicon/favicon_1.png","favicon_revision":3},)"
               R"("admin":{"username":"admin"},"ipgeo":{"v4_xdb_path":"a","v6_xdb_path":"b"}})");
  EXPECT_EQ(get("/favicon.ico").body, fallback.body);
  // A link out of the folder is not followed.
  std::filesystem::create_directories(dir.path() / "cache/favicon");
  dir.write("outside.png", png(32, 32));
  // The link has exactly the configured name but points outside the folder. The fallback is still
  // served.
  std::filesystem::create_symlink(dir.path() / "outside.png", dir.path() / "cache/favicon/favicon_1.png");
  EXPECT_EQ(get("/favicon.ico").body, fallback.body);
}

TEST_F(Branding, LogoUploads) {
  struct Case {
    const char* name;
    std::string filename, data;
    const char* key;  // "" when accepted
  } cases[] = {
      {"png", "logo.png", png(120, 40), ""},
      {"jpeg named in capitals", "LOGO.JPG", jpeg(120, 40), ""},
      {"exactly 2 MiB", "big.png", png(120, 40, 2097152 - 33), ""},
      {"svg by name", "logo.SVG", kSvg, "admin.logo.err_ext"},
      {"svg named png", "logo.png", kSvg, "admin.logo.err_ext"},
      {"gif header hiding an svg", "logo.gif", gif(10, 10) + kSvg, "admin.logo.err_ext"},
      {"truncated png", "logo.png", std::string("\x89PNG\r\n\x1a\n", 8), "admin.logo.err_ext"},
      {"text named png", "logo.png", "hello there", "admin.logo.err_ext"},
      {"empty", "logo.png", "", "admin.logo.err_empty"},
      {"one byte over 2 MiB", "big.png", png(120, 40, 2097152 - 32), "admin.logo.err_too_large"},
  };
  for (const auto& c : cases) {
    auto r = upload("/api/admin/logo-upload", "logo", c.filename, c.data, &admin);
    Json j = body_json(r);
    // An empty key marks a case that should be accepted.
    if (!*c.key) {
      ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
      std::string address = j["data"]["logo"];
      EXPECT_EQ(j["data"]["url"], address);
      // Without a surface field the upload goes to the public logo.
      EXPECT_EQ(j["data"]["surface"], "public");
      EXPECT_TRUE(address.starts_with("/cache/logo/site_logo.")) << address;
      auto served = get(address);
      EXPECT_EQ(served.status, 200) << address;
      EXPECT_EQ(served.body.size(), c.data.size());
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(j["message"], core::TL("en", c.key)) << c.name;
    }
  }
  // The surface value " User " is answered as "user", so spaces and capitals do not matter.
  auto user =
      upload("/api/admin/logo-upload", "logo", "u.webp", webp_lossless(), &admin, {{"surface", " User "}});
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(body_json(user)["data"]["surface"], "user");
  EXPECT_TRUE(body_json(user)["data"]["logo"].get<std::string>().starts_with("/cache/logo/user_logo."));
  // An upload keeps the pictures the settings name and its own; an earlier one of its kind that
  // was never saved goes.
  EXPECT_EQ(picture_files("cache/logo"), 2u);
  EXPECT_EQ(core::GetConfig()->app.logo_type, "text");

  // A header claiming more pixels a side than a logo is ever shown with is refused.
  for (uint32_t side : {2049u, 30000u}) {
    auto r = upload("/api/admin/logo-upload", "logo", "huge.png", png(side, side), &admin);
    EXPECT_EQ(r.status, 400) << side;
    // Both the limit and the claimed sides appear in the message, for example 2049 by 2049.
    EXPECT_EQ(body_json(r)["message"], core::TfL("en", "admin.logo.err_size_max", 2048, 2048, side, side));
  }
  // A GIF side of 65535 is over the 2048 limit, and a PNG side of 2^31 is refused as well.
  EXPECT_EQ(upload("/api/admin/logo-upload", "logo", "huge.gif", gif(65535, 16), &admin).status, 400);
  EXPECT_EQ(upload("/api/admin/logo-upload", "logo", "huge.png", png(1u << 31, 1u << 31), &admin).status,
            400);
  // 2048 by 2048 is accepted, so the limit includes 2048 itself.
  EXPECT_EQ(upload("/api/admin/logo-upload", "logo", "wide.png", png(2048, 2048), &admin).status, 200);

  EXPECT_EQ(upload("/api/admin/logo-upload", "logo", "l.png", png(9, 9), &member).status, 403);
  EXPECT_EQ(body_json(upload("/api/admin/logo-upload", "other", "l.png", png(9, 9), &admin))["message"],
            core::TL("en", "admin.logo.err_select"));
  // 2098177 is 1025 bytes over 2 MiB. The request is refused on its declared length, and the empty
  // body is never read.
  auto big = send("POST", "/api/admin/logo-upload", nullptr, "",
                  {{"Content-Type", "multipart/form-data; boundary=x"}, {"Content-Length", "2098177"}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body_json(big)["message"], core::TL("en", "admin.logo.err_too_large"));
}

// Uploads at the same moment leave exactly the pictures in use: the favicon the settings name,
// the logo the settings name and the last one uploaded.
TEST_F(Branding, ConcurrentUploadsLeaveOnlyThePicturesInUse) {
  // The favicon upload makes a favicon file that the settings name. The logo is then saved into
  // the settings, so it must survive the clean-up that follows.
  ASSERT_EQ(upload("/api/admin/favicon", "favicon", "f.png", png(32, 32), &admin).status, 200);
  const std::string saved_logo =
      body_json(upload("/api/admin/logo-upload", "logo", "l.png", png(120, 40), &admin))["data"]["logo"];
  ASSERT_TRUE(core::UpdateAndSave([&](core::Config& c) -> Result<void> {
    c.app.logo_type = "image";
    c.app.logo = saved_logo;
    return {};
  }));
  std::vector<std::thread> uploads;
  std::atomic<int> ok{0};
  // The 20 threads alternate: even ones upload favicons, odd ones logos. Each uses different
  // sides, so no two pictures are the same.
  for (int i = 0; i < 20; ++i)
    uploads.emplace_back([&, i] {
      const bool favicon = i % 2 == 0;
      auto r = favicon ? upload("/api/admin/favicon", "favicon", "f.png", png(16 + i, 16 + i), &admin)
                       : upload("/api/admin/logo-upload", "logo", "l.gif", gif(100 + i, 40), &admin);
      // The counter is atomic because every thread adds to it.
      ok += r.status == 200;
    });
  for (auto& t : uploads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // Of the ten favicons only one file is left, and it is the one the settings name.
  ASSERT_EQ(picture_files("cache/favicon"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ("cache/favicon/" + app_favicon().substr(15))));
  EXPECT_EQ(picture_files("cache/logo"), 2u);  // the saved one and the last upload
  // "/cache/logo/" is 12 characters, so substr(12) leaves the saved logo's file name.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ("cache/logo/" + saved_logo.substr(12))));
}

TEST_F(Branding, LogoServing) {
  // The files are written straight to disk, so these checks are about serving only.
  dir.write("cache/logo/site_logo.png", png(10, 10, 100));
  dir.write("cache/logo/site_logo.txt", "text");
  dir.write("cache/logo/Site_logo.png", png(10, 10));
  dir.write("secret.png", png(10, 10));
  dir.write("cache/logo/sub/site_logo.png", png(10, 10));
  std::filesystem::create_symlink(dir.path() / "secret.png", dir.path() / "cache/logo/site_logo.link.png");
  auto ok = get("/cache/logo/site_logo.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "image/png");
  // A byte range is honoured with 206 and returns just the 8-byte PNG signature.
  auto range = get("/cache/logo/site_logo.png", nullptr, {{"Range", "bytes=0-7"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, std::string("\x89PNG\r\n\x1a\n", 8));
  // Each path is refused with the same plain 404 body. The list covers a different letter case, a
  // non-picture extension, the folder itself, a link, encoded dot-dot, encoded slashes, a
  // subfolder, a backslash, a NUL byte, and the favicon folder, which this path does not serve.
  for (const char* path :
       {"/cache/logo/Site_logo.png", "/cache/logo/site_logo.txt", "/cache/logo/",
        "/cache/logo/site_logo.link.png", "/cache/logo/%2e%2e/secret.png",
        "/cache/logo/site_logo.png%2F..%2F..%2Fsecret.png", "/cache/logo/sub%2Fsite_logo.png",
        "/cache/logo/sub/site_logo.png", "/cache/logo/site_logo%5C.png", "/cache/logo/site_logo.png%00.png",
        "/cache/favicon/x.png"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

}  // namespace
}  // namespace zb::pub
