// The captcha painter over a real socket: pictures drawn off the HTTP workers, prefixes served in
// turn, the shares of its queue, and every held job answered once the drawing goes on.
#include "accounts/captcha_painter.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "accounts/captcha.h"
#include "accounts/handlers.h"
#include "core/i18n.h"
#include "core/web/handler.h"
#include "core/web/reply.h"
#include "support/http/test_server.h"
#include "support/wait.h"
#include "util/crypto.h"
#include "util/json.h"

namespace zb::accounts {
namespace {

// The drawing step of a test's painter: each picture waits at the gate until the test opens it,
// and the codes are recorded in the order they pass.
class Gate {
 public:
  Result<std::string> draw(const std::string& code) {
    {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      order_.push_back(code);
    }
    return GenerateCaptchaImage(code);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Holds the next pictures again, with a fresh count and order.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    arrived_ = 0;
    order_.clear();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
  std::vector<std::string> order_;
};

// One request of GET /api/captcha from a client address, on a thread of its own.
class Asking {
 public:
  Asking(uint16_t port, std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this, port] {
      auto r = test::http_request(port, "GET", "/api/captcha", {{"X-Forwarded-For", address_}});
      std::lock_guard lock(mu_);
      reply_ = std::move(r);
      done_ = true;
    });
  }
  ~Asking() { thread_.join(); }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The reply, once it came.
  const test::HttpReply& reply() {
    EXPECT_TRUE(test::eventually([&] { return done(); })) << address_;
    std::lock_guard lock(mu_);
    EXPECT_TRUE(reply_) << address_ << ": " << reply_.error().message;
    static const test::HttpReply none;
    return reply_ ? *reply_ : none;
  }
  int status() { return reply().status; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::mutex mu_;
  bool done_ = false;
  Result<test::HttpReply> reply_ = fail("no reply yet");
  std::thread thread_;
};

// The body of the store's refusal.
std::string refusal_body() {
  http::Response w;
  core::WriteError(w, 429, 429, core::T("err_rate_limit"));
  return w.body;
}

// A reply of 200 with a 160 x 60 PNG whose code is the stored one: the code, which it consumes.
std::string verified_code(const test::HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = util::json_parse(r.body);
  if (!j) {
    ADD_FAILURE() << r.body;
    return "";
  }
  const std::string url = (*j)["image"], key = (*j)["key"];
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto png = util::base64_decode(url.substr(std::min(prefix.size(), url.size())));
  EXPECT_TRUE(png);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png && png_image_begin_read_from_memory(&img, png->data(), png->size()));
  EXPECT_EQ(img.width, 160u);
  EXPECT_EQ(img.height, 60u);
  png_image_free(&img);
  auto code = GetCaptchaStore().Get(key);
  EXPECT_TRUE(code.has_value()) << key;
  EXPECT_TRUE(code && VerifyAndConsumeCaptcha(key, *code));
  return code.value_or("");
}

class CaptchaPainterAPI : public ::testing::Test {
 protected:
  // A server of 4 workers whose /api/captcha draws with a painter of one held thread.
  void start(PainterOptions o) {
    o.threads = 1;
    o.draw = [this](const std::string& code) { return gate.draw(code); };
    painter = std::make_unique<CaptchaPainter>(std::move(o));
    server.options.worker_threads = 4;
    server.router.handle("GET /api/captcha", core::api_handler([this](http::Request& r, http::Response& w) {
                           return serve_captcha(*painter, r, w);
                         }));
    server.router.handle("GET /page", test::text("a page"));
    server.start();
  }
  void TearDown() override {
    gate.open();
    asking.clear();  // every request answered
    server.stop();
    painter.reset();
  }
  // Asks from the address and waits until the painter took the job: queued, drawing, answered,
  // or in the place of another job, which is then answered.
  Asking& ask(const std::string& address) {
    const size_t before = painter->queued(), done = answered();
    const int drawing = gate.arrived();
    asking.push_back(std::make_unique<Asking>(server.port(), address));
    EXPECT_TRUE(test::eventually([&] {
      return painter->queued() > before || gate.arrived() > drawing || answered() > done;
    })) << address;
    return *asking.back();
  }
  size_t answered() {
    return std::count_if(asking.begin(), asking.end(), [](auto& a) { return a->done(); });
  }
  Asking& ask_held(const std::string& address) {
    Asking& a = ask(address);
    EXPECT_FALSE(a.done()) << address << ": " << a.reply().body;
    return a;
  }

  Gate gate;
  std::unique_ptr<CaptchaPainter> painter;
  test::TestServer server;
  std::vector<std::unique_ptr<Asking>> asking;
};

// More pictures wait than there are workers, yet a page and the captcha refusals are answered:
// the workers are free while every painter thread is held. Once it goes on, every held request
// gets a picture whose code checks.
TEST_F(CaptchaPainterAPI, TheWorkersStayFreeWhileEveryPainterThreadIsHeld) {
  start({.per_client_cap = 2});
  for (int i = 0; i < 9; ++i) ask_held("2001:db8:0:" + std::to_string(i) + "::1");
  ASSERT_TRUE(test::eventually([&] { return gate.arrived() == 1 && painter->queued() == 8; }));

  auto page = server.get("/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "a page");
  ask_held("2001:db8:0:9::1");
  ask_held("2001:db8:0:9::2");
  Asking& over = ask("2001:db8:0:9::3");  // the block's third: over its share, answered at once
  EXPECT_EQ(over.status(), 429);
  EXPECT_EQ(over.reply().body, refusal_body());

  gate.open();
  std::set<std::string> drawn;
  for (auto& a : asking)
    if (&*a != &over) drawn.insert(verified_code(a->reply()));
  EXPECT_EQ(drawn.size(), 11u);
  auto order = gate.order();
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), drawn);
}

// A fresh visitor's picture is drawn after one more of the flood's, not after its backlog.
TEST_F(CaptchaPainterAPI, AFreshClientIsDrawnBeforeTheFloodsBacklog) {
  start({});
  std::vector<Asking*> flood;
  for (int i = 0; i < 8; ++i) flood.push_back(&ask_held("2001:db8:0:" + std::to_string(i % 4) + "::1"));
  ASSERT_TRUE(test::eventually([&] { return painter->queued() == 7; }));
  Asking& fresh = ask_held("203.0.113.5");

  gate.open();
  const std::string code = verified_code(fresh.reply());
  for (Asking* a : flood) verified_code(a->reply());
  auto order = gate.order();
  auto at = std::find(order.begin(), order.end(), code) - order.begin();
  EXPECT_EQ(at, 2) << "the held one, one job of the flood's prefix, then the fresh visitor";
  EXPECT_EQ(order.size(), 9u);
}

// With one job waiting from each network of a full queue and more such networks coming, a fresh
// visitor's picture is drawn after at most one job of each network that waited before it, however
// its address sorts: among equally heavy networks the one that has waited the longest gives way.
TEST_F(CaptchaPainterAPI, AFreshVisitorsTurnDoesNotDependOnHowItsAddressSorts) {
  start({.queue_cap = 6});
  struct Case {
    std::string visitor;
    std::function<std::string(int)> flood;
  };
  auto v6 = [](int n) { return "2001:db8:" + std::to_string(n) + "::1"; };
  auto v4 = [](int n) { return "5.5." + std::to_string(n) + ".1"; };
  const Case cases[] = {
      {"2a01:4f8:1::1", v6},  // sorts after every flood network
      {"2000:0:1::1", v6},    // ... before every one
      {"9.9.1.1", v4},
      {"1.1.1.1", v4},
  };
  int serial = 0;
  for (const auto& c : cases) {
    gate.close();
    ask_held(c.flood(++serial));  // drawn first, held
    ASSERT_TRUE(test::eventually([&] { return gate.arrived() == 1; }));
    std::vector<Asking*> before, after;
    for (int i = 0; i < 6; ++i) before.push_back(&ask_held(c.flood(++serial)));
    ASSERT_EQ(painter->queued(), 6u);
    Asking& fresh = ask_held(c.visitor);
    for (int i = 0; i < 4; ++i) after.push_back(&ask(c.flood(++serial)));
    EXPECT_EQ(painter->queued(), 6u);
    EXPECT_FALSE(fresh.done()) << c.visitor << " was pushed out: " << fresh.reply().body;

    gate.open();
    const std::string code = verified_code(fresh.reply());
    std::set<std::string> came_before, came_after;
    for (Asking* a : before)
      if (a->status() == 200) came_before.insert(verified_code(a->reply()));
    for (Asking* a : after)
      if (a->status() == 200) came_after.insert(verified_code(a->reply()));
    verified_code(asking.front()->reply());
    auto order = gate.order();
    auto at = std::find(order.begin(), order.end(), code);
    ASSERT_NE(at, order.end()) << c.visitor;
    for (auto it = order.begin() + 1; it != at; ++it)
      EXPECT_TRUE(came_before.contains(*it)) << c.visitor << ": drawn after a later network's job";
    EXPECT_LE(at - order.begin(), 6) << c.visitor;
    asking.clear();
  }
}

// A block over its share is refused at once; a full prefix, then a full queue, push out the
// flood's oldest jobs, never a lighter client's. Refused jobs get the store's refusal, and their
// codes are dropped.
TEST_F(CaptchaPainterAPI, SharesOfTheQueueAndWhoseJobsGiveWay) {
  start({.queue_cap = 7, .per_client_cap = 2, .per_prefix_cap = 4});
  CaptchaStore& store = GetCaptchaStore();
  const size_t codes = store.size();
  ask_held("192.0.2.7");  // drawn first, held
  ASSERT_TRUE(test::eventually([&] { return gate.arrived() == 1; }));
  Asking& x1 = ask_held("192.0.2.7");
  Asking& x2 = ask_held("192.0.2.7");
  Asking& x3 = ask("192.0.2.7");
  EXPECT_EQ(x3.status(), 429);
  EXPECT_EQ(x3.reply().body, refusal_body());

  std::vector<Asking*> flood;
  auto pushed_out = [&] {
    return std::count_if(flood.begin(), flood.end(), [](Asking* a) { return a->done(); });
  };
  for (int i = 1; i <= 4; ++i) flood.push_back(&ask_held("2001:db8:0:" + std::to_string(i) + "::1"));
  // The /48 is full: the newcomer takes the place of one of its own prefix's jobs.
  flood.push_back(&ask_held("2001:db8:0:5::1"));
  ASSERT_TRUE(test::eventually([&] { return pushed_out() == 1; }));
  EXPECT_EQ(painter->queued(), 6u);
  // The queue is full with the next: a job of the heaviest prefix, the flood's, gives way.
  Asking& v = ask_held("198.51.100.9");
  Asking& w = ask_held("203.0.113.9");
  ASSERT_TRUE(test::eventually([&] { return pushed_out() == 2; }));
  EXPECT_EQ(painter->queued(), 7u);
  EXPECT_FALSE(v.done());
  for (Asking* a : flood)
    if (a->done()) {
      EXPECT_EQ(a->status(), 429);
      EXPECT_EQ(a->reply().body, refusal_body());
    }
  EXPECT_EQ(store.size(), codes + 8) << "the held job and the seven queued keep their codes";

  gate.open();
  for (Asking* a : {&x1, &x2, &v, &w}) verified_code(a->reply());
  int drawn = 0;
  for (Asking* a : flood)
    if (a->status() == 200) verified_code(a->reply()), ++drawn;
  EXPECT_EQ(drawn, 3);
  verified_code(asking.front()->reply());
  EXPECT_EQ(store.size(), codes);
}

// A stopped painter answers what waits and whatever comes after with 503; the codes are dropped.
TEST_F(CaptchaPainterAPI, AStopAnswersTheQueuedJobs) {
  start({});
  CaptchaStore& store = GetCaptchaStore();
  const size_t codes = store.size();
  ask_held("192.0.2.30");
  ASSERT_TRUE(test::eventually([&] { return gate.arrived() == 1; }));
  Asking& queued = ask_held("192.0.2.31");
  std::thread stopping([&] { painter->stop(); });
  EXPECT_EQ(queued.status(), 503);
  gate.open();
  stopping.join();
  verified_code(asking.front()->reply());
  EXPECT_EQ(ask("192.0.2.32").status(), 503);
  EXPECT_EQ(store.size(), codes);
}

}  // namespace
}  // namespace zb::accounts
