#include "accounts/captcha_painter.h"

#include <algorithm>
#include <exception>

#include "accounts/captcha.h"
#include "util/thread_name.h"

namespace zb::accounts {

namespace {

size_t default_threads() {
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 4);
}

}  // namespace

CaptchaPainter::CaptchaPainter(PainterOptions o)
    : threads_(o.threads ? o.threads : default_threads()),
      queue_cap_(std::max<size_t>(1, o.queue_cap)),
      per_client_cap_(std::max<size_t>(1, o.per_client_cap)),
      per_prefix_cap_(std::max<size_t>(1, o.per_prefix_cap)),
      draw_(o.draw ? std::move(o.draw) : GenerateCaptchaImage) {
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(); });
}

CaptchaPainter::~CaptchaPainter() {
  stop();
}

void CaptchaPainter::submit(std::string_view client, std::string code, Finish finish) {
  util::ClientKey who = util::client_key(client);
  std::vector<Taken> pushed_out;
  Outcome refusal = Outcome::Drawn;  // Drawn: queued
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refusal = Outcome::Stopped;
    } else if (shares_.of_block(who.block) >= per_client_cap_) {
      refusal = Outcome::Refused;
    } else {
      // Room for the newcomer comes from whoever waits with the most, within its prefix and in all.
      if (shares_.of_prefix(who.prefix) >= per_prefix_cap_)
        pushed_out.push_back(pop_oldest_locked(shares_.heaviest_block(who.prefix)));
      if (shares_.total() >= queue_cap_) pushed_out.push_back(pop_oldest_locked(shares_.heaviest().block));
      push_locked(who, Job{std::move(code), std::move(finish)});
    }
  }
  if (refusal == Outcome::Drawn) cv_.notify_one();
  for (Taken& t : pushed_out) t.job.finish(Outcome::Refused, fail("captcha: pushed out of the queue"));
  if (refusal == Outcome::Refused) finish(refusal, fail("captcha: over the client's share"));
  if (refusal == Outcome::Stopped) finish(refusal, fail("captcha: stopped"));
}

void CaptchaPainter::push_locked(const util::ClientKey& who, Job job) {
  auto [b, made] = blocks_.try_emplace(who.block);
  Block& block = b->second;
  if (made) {
    block.client = who;
    auto [p, new_prefix] = prefixes_.try_emplace(who.prefix);
    if (new_prefix) p->second.turn = turns_.insert(turns_.end(), who.prefix);
    block.turn = p->second.turns.insert(p->second.turns.end(), who.block);
  }
  block.jobs.push_back(std::move(job));
  shares_.add(who);
}

CaptchaPainter::Taken CaptchaPainter::next_locked() {
  // Whoever is served goes to the back of the turns: the prefix among the prefixes, the block
  // among its prefix's blocks.
  Prefix& p = prefixes_.at(turns_.front());
  turns_.splice(turns_.end(), turns_, p.turn);
  Block& b = blocks_.at(p.turns.front());
  p.turns.splice(p.turns.end(), p.turns, b.turn);
  Taken out;
  take_out_locked(b, out);
  return out;
}

CaptchaPainter::Taken CaptchaPainter::pop_oldest_locked(const std::string& block) {
  Taken out;
  take_out_locked(blocks_.at(block), out);
  return out;
}

void CaptchaPainter::take_out_locked(Block& b, Taken& out) {
  out.client = b.client;
  out.job = std::move(b.jobs.front());
  b.jobs.pop_front();
  shares_.remove(b.client);
  if (!b.jobs.empty()) return;
  // The block's last job: it leaves its prefix's turns, and an empty prefix leaves the turns.
  auto p = prefixes_.find(b.client.prefix);
  p->second.turns.erase(b.turn);
  if (p->second.turns.empty()) {
    turns_.erase(p->second.turn);
    prefixes_.erase(p);
  }
  blocks_.erase(out.client.block);
}

void CaptchaPainter::loop() {
  util::name_this_thread("zb-captcha");
  for (;;) {
    Taken t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !shares_.empty(); });
      if (stopping_) return;
      t = next_locked();
    }
    Result<std::string> image = fail("captcha: not drawn");
    try {
      image = draw_(t.job.code);
    } catch (const std::exception& e) {
      image = fail(std::string("captcha: ") + e.what());
    }
    t.job.finish(Outcome::Drawn, std::move(image));
  }
}

void CaptchaPainter::stop() {
  std::vector<Taken> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    while (!shares_.empty()) left.push_back(next_locked());
  }
  cv_.notify_all();
  for (Taken& t : left) t.job.finish(Outcome::Stopped, fail("captcha: stopped"));
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    if (w.get_id() == std::this_thread::get_id())
      w.detach();  // stopped from a finish of its own
    else
      w.join();
  }
}

size_t CaptchaPainter::queued() {
  std::lock_guard lock(mu_);
  return shares_.total();
}

CaptchaPainter& GetCaptchaPainter() {
  // Made once and never destroyed, as the store is: StopCaptchaPainter ends its threads.
  static CaptchaPainter* painter = new CaptchaPainter();
  return *painter;
}

void StopCaptchaPainter() {
  GetCaptchaPainter().stop();
}

}  // namespace zb::accounts
