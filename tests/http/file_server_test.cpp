/*
 * Checks the static file serving and single-file helpers end to end. SetUp builds a fresh
 * temporary tree under root with plain files, links that stay inside or lead out, an empty folder
 * and a FIFO, mounts file_server under /static/ plus serve_file and serve_file_beneath routes, and
 * only then starts the server. Each test sends real requests through TestServer and checks status,
 * headers and bodies: content types, validators and conditions, byte ranges, 404s, redirects, the
 * kept descriptors of small files, and content coding. The coding tests call clear_coded_files
 * first so that coded copies made by an earlier test are not what they see.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "http/content_coding.h"
#include "http/http_date.h"
#include "http/open_file_cache.h"
#include "support/descriptors.h"
#include "support/http/content_decoding.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zb::http {
namespace {

using test::TestServer;
namespace fs = std::filesystem;

// Only app.css, data.dat and app.js get this time, so their Last-Modified is known in advance;
// kLastModified is its HTTP date text, which ServesLastModifiedAndETag expects verbatim.
constexpr int64_t kMtime = 1700000000;
const char* const kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// Sets both the access and the modification time; with AT_SYMLINK_NOFOLLOW a link itself would be
// touched, not its target. An ASSERT failure here returns only from this helper, not from the
// caller.
void set_mtime(const fs::path& p, int64_t t) {
  // utimensat reads times[0] as the access time and times[1] as the modification time.
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A script of some kilobytes, as text assets are.
std::string script_text() {
  // Two hundred near-identical lines make several kilobytes that compress well: the coding test
  // expects coded bodies under a quarter of this length.
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += "function f" + std::to_string(i) + "(a) { return a + " + std::to_string(i) + "; }\n";
  return s;
}

// Byte i is i % 251, so the data is no text and a misplaced slice shows: byte 300 holds 49, not
// 300.
std::string bytes_0_to(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

// Every test gets its own temporary folder and server, so changes one test makes to the tree never
// reach another.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is a subfolder so that secret.txt, written beside it, lies outside what may be served
    // and is the target of the escaping links.
    root = tmp.path() / "root";
    tmp.write("secret.txt", "outside the root");
    // write returns the path it wrote, which set_mtime then stamps.
    set_mtime(tmp.write("root/css/app.css", "body{color:red}"), kMtime);
    set_mtime(tmp.write("root/data.dat", bytes_0_to(100)), kMtime);
    // Three MiB: KeepsTheDescriptorsOfAFewSmallFilesOnly expects no descriptor to stay open on it
    // once served.
    tmp.write("root/big.bin", bytes_0_to(3 << 20));
    // No extension and leading whitespace before the doctype: the test expects text/html from
    // sniffing the content.
    tmp.write("root/page", "\n  <!DOCTYPE html><html><body>x</body></html>");
    tmp.write("root/notes", "just some words\n");
    // The extension is upper case and the test still expects image/png.
    tmp.write("root/img.PNG", "not really a png");
    tmp.write("root/sub/index.html", "<p>index</p>");
    tmp.write("root/flag.svg", "<svg/>");
    set_mtime(tmp.write("root/js/app.js", script_text()), kMtime);
    fs::create_directories(root / "empty");
    // A relative link that stays inside root; the next two lead out of it, one by an absolute path
    // and one by "..".
    fs::create_symlink("css/app.css", root / "link.css");
    fs::create_symlink(tmp.path() / "secret.txt", root / "escape.txt");
    fs::create_symlink("../secret.txt", root / "escape-rel.txt");
    // A FIFO is neither a file nor a folder; the tests expect 404 for it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

    // The mount strips "/static", so "/static/css/app.css" names root/css/app.css.
    srv.router.handle("/static/", file_server(root.string(), "/static"),
                      RouteOptions{.run_on_io_thread = true});
    // The handler sets its own type and caching before serve_file; the tests expect both to
    // survive.
    srv.router.handle("GET /flag", [this](Request& r, Response& w) {
      w.headers.set("Content-Type", "image/svg+xml; charset=utf-8");
      w.headers.set("Cache-Control", "public, max-age=86400");
      serve_file(r, w, (root / "flag.svg").string());
    });
    srv.router.handle("GET /beneath/", [this](Request& r, Response& w) {
      // substr(9) drops the nine characters of "/beneath/": "/beneath/link.css" becomes "link.css"
      // below root.
      serve_file_beneath(r, w, root.string(), std::string_view(r.path).substr(9));
    });
    // Whatever follows /direct/, this route serves notes, so a refusal can only come from
    // serve_file looking at the request path.
    srv.router.handle("GET /direct/",
                      [this](Request& r, Response& w) { serve_file(r, w, (root / "notes").string()); });
    srv.start();
  }
  // ETag of app.css as served now; an empty string, with a flagged failure, if the request fails.
  std::string etag() {
    auto r = srv.get("/static/css/app.css");
    EXPECT_TRUE(r);
    return r ? r->header("ETag") : "";
  }

  test::TempDir tmp;
  fs::path root;
  TestServer srv;
};

TEST_F(FileServerTest, ContentTypeByExtensionThenBySniffing) {
  const std::pair<const char*, const char*> cases[] = {
      {"/static/css/app.css", "text/css; charset=utf-8"},
      {"/static/img.PNG", "image/png"},
      {"/static/page", "text/html; charset=utf-8"},
      {"/static/notes", "text/plain; charset=utf-8"},
      {"/static/data.dat", "application/octet-stream"},
      {"/static/link.css", "text/css; charset=utf-8"},  // a link that stays inside the root
      {"/flag", "image/svg+xml; charset=utf-8"},        // the caller's type is kept
  };
  for (const auto& [path, type] : cases) {
    auto r = srv.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->header("Content-Type"), type) << path;
  }
  // Fetched again to check what the loop does not: the caller's Cache-Control and the body.
  auto flag = srv.get("/flag");
  EXPECT_EQ(flag->header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(flag->body, "<svg/>");
}

TEST_F(FileServerTest, ServesLastModifiedAndETag) {
  auto r = srv.get("/static/css/app.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body{color:red}");
  EXPECT_EQ(r->header("Last-Modified"), kLastModified);
  EXPECT_EQ(r->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(r->header("ETag").starts_with("\"")) << r->header("ETag");
  // 15 is the length of "body{color:red}".
  EXPECT_EQ(r->header("Content-Length"), "15");
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string e = etag();
  // One second before and one minute after the file's time.
  const std::string earlier = http_date(kMtime - 1), later = http_date(kMtime + 60);
  struct Case {
    const char* name;
    const char* method;
    test::HeaderList headers;
    int status;
  };
  // If-None-Match is weighed before If-Modified-Since, a match on POST gives 412 rather than 304,
  // and If-Match compares strongly, so a weak tag never matches.
  const Case cases[] = {
      {"IMS equal", "GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"IMS later", "GET", {{"If-Modified-Since", later}}, 304},
      {"IMS earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"IMS garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"IMS rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {"IMS asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"INM same", "GET", {{"If-None-Match", e}}, 304},
      {"INM weak", "GET", {{"If-None-Match", "W/" + e}}, 304},
      {"INM list", "GET", {{"If-None-Match", "\"x\", W/\"y\"," + e}}, 304},
      {"INM star", "GET", {{"If-None-Match", "*"}}, 304},
      {"INM other wins over IMS",
       "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kLastModified}},
       200},
      {"INM on POST", "POST", {{"If-None-Match", e}}, 412},
      {"IM other", "GET", {{"If-Match", "\"other\""}}, 412},
      {"IM same", "GET", {{"If-Match", e}}, 200},
      {"IM weak never matches", "GET", {{"If-Match", "W/" + e}}, 412},
      {"IUS earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"IUS equal", "GET", {{"If-Unmodified-Since", kLastModified}}, 200},
  };
  for (const auto& c : cases) {
    auto r = srv.request(c.method, "/static/css/app.css", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // A 304 carries no body and no Content-Type, yet repeats the ETag.
    if (c.status == 304) {
      EXPECT_EQ(r->body, "") << c.name;
      EXPECT_FALSE(r->has_header("Content-Type")) << c.name;
      EXPECT_EQ(r->header("ETag"), e) << c.name;
    }
  }
}

TEST_F(FileServerTest, ByteRanges) {
  const std::string data = bytes_0_to(100);
  const std::string e = srv.get("/static/data.dat")->header("ETag");
  struct Case {
    const char* name;
    test::HeaderList headers;
    int status;
    const char* content_range;
    size_t from, len;  // expected body slice for 200/206
  };
  // For the 100-byte file: "bytes=-5" gives 95-99, "bytes=90-200" is cut to 90-99, "bytes=-500"
  // gives all of 0-99, several ranges give the whole file with 200, and an If-Range that does not
  // match gives 200 with the whole file.
  const Case cases[] = {
      {"first ten", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", 0, 10},
      {"suffix", {{"Range", "bytes=-5"}}, 206, "bytes 95-99/100", 95, 5},
      {"open end", {{"Range", "bytes=95-"}}, 206, "bytes 95-99/100", 95, 5},
      {"end clamped", {{"Range", "bytes=90-200"}}, 206, "bytes 90-99/100", 90, 10},
      {"long suffix", {{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", 0, 100},
      {"past the end", {{"Range", "bytes=100-"}}, 416, "bytes */100", 0, 0},
      {"zero suffix", {{"Range", "bytes=-0"}}, 416, "bytes */100", 0, 0},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "", 0, 0},
      {"not bytes", {{"Range", "pages=1-2"}}, 416, "", 0, 0},
      {"several ranges", {{"Range", "bytes=0-1,5-6"}}, 200, "", 0, 100},
      {"if-range etag", {{"Range", "bytes=0-9"}, {"If-Range", e}}, 206, "bytes 0-9/100", 0, 10},
      {"if-range other etag", {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200, "", 0, 100},
      {"if-range date", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206, "bytes 0-9/100", 0, 10},
      {"if-range old date", {{"Range", "bytes=0-9"}, {"If-Range", http_date(kMtime - 5)}}, 200, "", 0, 100},
  };
  for (const auto& c : cases) {
    auto r = srv.request("GET", "/static/data.dat", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // An empty expectation means the reply has no Content-Range.
    EXPECT_EQ(r->header("Content-Range"), c.content_range) << c.name;
    // The body of a 416 is not checked.
    if (c.status != 416) {
      EXPECT_EQ(r->body, data.substr(c.from, c.len)) << c.name;
    }
  }
  // HEAD and then GET on one connection: any body bytes sent after the HEAD would be read as the
  // start of the next reply and spoil it.
  test::HttpConnection head(srv.port());
  auto h = head.request("HEAD", "/static/data.dat", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 206);
  EXPECT_EQ(h->header("Content-Length"), "10");
  auto after = head.request("GET", "/static/notes");  // nothing stray was sent after HEAD
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "just some words\n");
}

TEST_F(FileServerTest, LargeFilesAreStreamedWhole) {
  const std::string data = bytes_0_to(3 << 20);
  test::HttpConnection c(srv.port());
  // The whole file and then a 2000000-byte range on the same connection; == inside EXPECT_TRUE
  // keeps a failure from printing megabytes.
  auto whole = c.request("GET", "/static/big.bin");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == data);
  auto part = c.request("GET", "/static/big.bin", {{"Range", "bytes=100000-2099999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == data.substr(100000, 2000000));
}

TEST_F(FileServerTest, DirectoriesSpecialFilesAndEscapesAre404) {
  // Folders with or without a slash, a missing file, the FIFO, links out of root, dot-dots escaped
  // as %2e or %2f, an embedded NUL and a prefix that only shares its letters all give the same
  // 404.
  for (const char* path :
       {"/static/", "/static/css/", "/static/css", "/static/empty", "/static/missing.css", "/static/fifo",
        "/static/escape.txt", "/static/escape-rel.txt", "/static/%2e%2e/secret.txt",
        "/static/..%2fsecret.txt", "/static/css/app.css%00.png", "/staticx/app.css"}) {
    auto r = srv.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
  }
}

TEST_F(FileServerTest, IndexAndTrailingSlashRedirects) {
  // An index.html is sent to its folder keeping the query, and a slash after a file name is sent
  // back to the name, relative to where the client is.
  const std::pair<const char*, const char*> cases[] = {
      {"/static/sub/index.html", "./"},
      {"/static/nothere/index.html?a=1", "./?a=1"},
      {"/static/css/app.css/", "../app.css"},
  };
  for (const auto& [path, location] : cases) {
    auto r = srv.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_EQ(r->header("Location"), location) << path;
  }
}

TEST_F(FileServerTest, ServeFileRefusesDotDotRequestPaths) {
  auto ok = srv.get("/direct/anything");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "just some words\n");
  // %2e%2e decodes to "..": refused with 400 even though the route would serve a fixed file.
  auto bad = srv.get("/direct/%2e%2e/x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(FileServerTest, PostIsServedLikeGet) {
  auto r = srv.request("POST", "/static/css/app.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body{color:red}");
}

// A route that names its file below a folder: links may not lead out of it.
TEST_F(FileServerTest, ServeFileBeneathKeepsToItsFolder) {
  // packs/flag.svg links to config.json outside root, under the name of a file that may be served;
  // the target is written after the link, and the test expects 404.
  fs::create_directories(root / "packs");
  fs::create_symlink(tmp.path() / "config.json", root / "packs" / "flag.svg");
  tmp.write("config.json", R"({"database":{"password":"secret"}})");
  const std::tuple<const char*, int, const char*> cases[] = {
      {"/beneath/flag.svg", 200, "<svg/>"},
      {"/beneath/link.css", 200, "body{color:red}"},  // a link that stays inside
      {"/beneath/packs/flag.svg", 404, "404 page not found\n"},
      {"/beneath/escape.txt", 404, "404 page not found\n"},
      {"/beneath/escape-rel.txt", 404, "404 page not found\n"},
      {"/beneath/empty", 404, "404 page not found\n"},
  };
  for (const auto& [path, status, body] : cases) {
    auto r = srv.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, body) << path;
  }
}

// The server keeps the descriptors of small files between requests: every request still gets
// the file its path leads to now, with that file's length.
TEST_F(FileServerTest, AFileAskedForAgainIsTheFileItsPathLeadsToNow) {
  // Changes app.css step by step behind the server's back; each step's change runs before its two
  // requests.
  const fs::path css = root / "css" / "app.css";
  tmp.write("outside/app.css", "outside the root");
  // Undoes every change: if css has become a link, the old folder is put back; then app.css is
  // written anew. The error_code overload keeps a missing file from throwing.
  auto restore = [&] {
    std::error_code ec;
    if (fs::is_symlink(root / "css")) {
      fs::remove(root / "css");
      fs::rename(root / "css-old", root / "css");
    }
    fs::remove(css, ec);
    tmp.write("root/css/app.css", "body{color:red}");
  };
  // 100 KiB, past the size whose descriptor is kept, going by the last step.
  const std::string big(100 << 10, 'b');
  const struct {
    const char* step;
    std::function<void()> change;
    int status;
    std::string body;
  } steps[] = {
      {"as it was", [] {}, 200, "body{color:red}"},
      {"rewritten in place", [&] { tmp.write("root/css/app.css", "body{color:blu}"); }, 200,
       "body{color:blu}"},
      {"rewritten longer, its old time set back",
       [&] { set_mtime(tmp.write("root/css/app.css", "body{color:green}"), kMtime); }, 200,
       "body{color:green}"},
      {"replaced by a rename", [&] { fs::rename(tmp.write("root/css/next.css", "body{color:gray}"), css); },
       200, "body{color:gray}"},
      {"removed", [&] { fs::remove(css); }, 404, "404 page not found\n"},
      {"back", restore, 200, "body{color:red}"},
      {"a link out of the root",
       [&] {
         fs::remove(css);
         fs::create_symlink(tmp.path() / "secret.txt", css);
       },
       404, "404 page not found\n"},
      {"back again", restore, 200, "body{color:red}"},
      {"its folder a link out of the root",
       [&] {
         fs::rename(root / "css", root / "css-old");
         fs::create_symlink(tmp.path() / "outside", root / "css");
       },
       404, "404 page not found\n"},
      {"back once more", restore, 200, "body{color:red}"},
      {"grown past what is kept", [&] { tmp.write("root/css/app.css", big); }, 200, big},
  };
  for (const auto& s : steps) {
    s.change();
    // The second request may be answered from what the first kept.
    for (int ask = 0; ask < 2; ++ask) {  // the second from what the first one kept
      auto r = srv.get("/static/css/app.css");
      ASSERT_TRUE(r) << s.step;
      EXPECT_EQ(r->status, s.status) << s.step;
      EXPECT_EQ(r->body, s.body) << s.step;
      // The length must be the current file's, not that of a kept earlier one.
      if (s.status == 200) EXPECT_EQ(r->header("Content-Length"), std::to_string(s.body.size())) << s.step;
    }
  }
}

TEST_F(FileServerTest, KeepsTheDescriptorsOfAFewSmallFilesOnly) {
  // One hundred small files asked for twice, so the kept descriptors are filled and replaced.
  for (int i = 0; i < 100; ++i) tmp.write("root/many/f" + std::to_string(i) + ".txt", std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      auto r = srv.get("/static/many/f" + std::to_string(i) + ".txt");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, std::to_string(i));
    }
  }
  auto big = srv.get("/static/big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 3u << 20);
  // Counts this process's descriptors whose /proc link target lies below dir; the server runs in
  // the same process.
  auto kept_below = [&](const fs::path& dir) {
    size_t n = 0;
    for (int fd : test::open_descriptors()) {
      std::error_code ec;
      const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
    }
    return n;
  };
  // Some descriptors below many/ are kept, never more than kKeptFiles.
  EXPECT_LE(kept_below(root / "many"), kKeptFiles);
  EXPECT_GT(kept_below(root / "many"), 0u);
  // The big file's descriptor is let go once its reply is sent, though perhaps not at once.
  EXPECT_TRUE(test::eventually([&] { return test::descriptors_on(root / "big.bin") == 0; }));
}

TEST_F(FileServerTest, TrailingSlashRedirectKeepsTheNameEscaped) {
  // A file name holding "?": the redirect must keep it as %3F, or the rest would read as a query.
  tmp.write("root/a?b", "x");
  auto r = srv.get("/static/a%3Fb/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "../a%3Fb");
}

}  // namespace
}  // namespace zb::http

namespace zb::http {
namespace {

// Text goes out in the best coding the request takes, br before gzip: the coded bytes decode to
// the file, carry their own ETag and length, and every reply of the file says Vary:
// Accept-Encoding. Files too small to gain and files that are no text go out as they are.
TEST_F(FileServerTest, TextIsSentInTheCodingTheRequestTakes) {
  // Drops coded copies that other tests may have left.
  clear_coded_files();
  const std::string text = script_text();
  struct Case {
    const char* accept;
    // q=0 refuses a coding, "*" takes br, names match in any case, and deflate alone leaves the
    // text as it is.
    const char* coding;
  } cases[] = {
      {"", ""},
      {"identity", ""},
      {"gzip", "gzip"},
      {"gzip, deflate, br", "br"},
      {"br;q=0.5, gzip", "gzip"},
      {"br;q=0, gzip;q=0", ""},
      {"*", "br"},
      {"gzip;q=0.2, *;q=0.1", "gzip"},
      {"BR", "br"},
      {"deflate", ""},
  };
  std::string plain_etag;
  for (const auto& c : cases) {
    auto r = srv.get("/static/js/app.js", {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r) << c.accept;
    EXPECT_EQ(r->status, 200) << c.accept;
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(r->header("Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size())) << c.accept;
    const std::string coding = c.coding;
    if (coding.empty()) {
      EXPECT_EQ(r->body, text) << c.accept;
      plain_etag = r->header("ETag");
      continue;
    }
    // Coded bodies of the repetitive script must be under a quarter of its length.
    EXPECT_LT(r->body.size(), text.size() / 4) << c.accept;
    const auto decoded = coding == "br" ? test::unbrotli(r->body) : test::gunzip(r->body);
    ASSERT_TRUE(decoded.has_value()) << c.accept;
    EXPECT_EQ(*decoded, text) << c.accept;
    const std::string etag = r->header("ETag");
    // The coding's suffix goes inside the closing quote of the ETag.
    EXPECT_TRUE(etag.ends_with(coding == "br" ? "-br\"" : "-gz\"")) << etag;
  }
  ASSERT_FALSE(plain_etag.empty());
  // coded_etag puts the suffix before the last quote and keeps a W/ prefix.
  EXPECT_EQ(coded_etag(plain_etag, Coding::Gzip), plain_etag.substr(0, plain_etag.size() - 1) + "-gz\"");
  EXPECT_EQ(coded_etag("W/\"zb-sdk-1-2\"", Coding::Brotli), "W/\"zb-sdk-1-2-br\"");

  // Small files and binary files: never coded, no Vary.
  for (const char* path : {"/static/css/app.css", "/static/data.dat", "/static/big.bin"}) {
    auto r = srv.get(path, {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << path;
    EXPECT_FALSE(r->has_header("Vary")) << path;
  }
}

// Validators and ranges belong to the coded representation: its ETag revalidates only that
// coding, a range is a range of the coded bytes, If-Range with another coding's ETag sends
// the whole representation, HEAD says the coded length.
TEST_F(FileServerTest, ConditionsAndRangesOfACodedFile) {
  // Drops coded copies left by other tests.
  clear_coded_files();
  const test::HeaderList gz = {{"Accept-Encoding", "gzip"}};
  auto whole = srv.get("/static/js/app.js", gz);
  ASSERT_TRUE(whole);
  const std::string gz_etag = whole->header("ETag");
  auto br = srv.get("/static/js/app.js", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(br);
  const std::string br_etag = br->header("ETag");
  // gzip and br are separate representations with separate tags.
  ASSERT_NE(gz_etag, br_etag);

  auto same = srv.get("/static/js/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz_etag}});
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->header("ETag"), gz_etag);
  EXPECT_EQ(same->header("Vary"), "Accept-Encoding");
  // Another coding's tag does not match, and a request without Accept-Encoding gets the plain text
  // even with the gzip tag.
  auto other = srv.get("/static/js/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", br_etag}});
  EXPECT_EQ(other->status, 200);
  auto plain = srv.get("/static/js/app.js", {{"If-None-Match", gz_etag}});
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, script_text());

  // Offsets count coded bytes; Content-Range gives the coded length.
  auto part = srv.get("/static/js/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(10, 10));
  EXPECT_EQ(part->header("Content-Range"), "bytes 10-19/" + std::to_string(whole->body.size()));
  // If-Range with the br tag does not match the gzip representation, so the whole gzip body comes
  // back with 200.
  auto if_range = srv.get("/static/js/app.js",
                          {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}, {"If-Range", br_etag}});
  EXPECT_EQ(if_range->status, 200);
  EXPECT_EQ(if_range->body, whole->body);
  // A range starting at the coded length lies past the end: 416.
  auto past = srv.get("/static/js/app.js", {{"Accept-Encoding", "gzip"},
                                            {"Range", "bytes=" + std::to_string(whole->body.size()) + "-"}});
  EXPECT_EQ(past->status, 416);

  test::HttpConnection head(srv.port());
  auto h = head.request("HEAD", "/static/js/app.js", gz);
  ASSERT_TRUE(h);
  // HEAD states the coded length and coding and sends no body.
  EXPECT_EQ(h->header("Content-Length"), std::to_string(whole->body.size()));
  EXPECT_EQ(h->header("Content-Encoding"), "gzip");
  EXPECT_TRUE(h->body.empty());

  // A changed file is coded again.
  const std::string changed = script_text() + "// more\n";
  // New content and a new time: the old coded copy must not be served again.
  set_mtime(tmp.write("root/js/app.js", changed), kMtime + 5);
  auto again = srv.get("/static/js/app.js", gz);
  ASSERT_TRUE(again);
  EXPECT_NE(again->header("ETag"), gz_etag);
  EXPECT_EQ(test::gunzip(again->body).value_or(""), changed);
}

}  // namespace
}  // namespace zb::http
