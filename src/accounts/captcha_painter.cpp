/*
 * Draws captcha pictures on a pool of worker threads fed by one queue that shares its room among
 * clients. submit works under the lock: it refuses a stopped painter or a client block at its cap,
 * and otherwise pushes out the oldest job of the heaviest block of a full prefix and of a full
 * queue before queueing. Each worker pops a job, draws it outside the lock and calls its finish
 * with the picture or the error. stop drains the queue, finishing those jobs as Stopped, and ends
 * the workers.
 */
#include "accounts/captcha_painter.h"

#include <algorithm>
#include <exception>

#include "accounts/captcha.h"
#include "util/thread_name.h"

namespace zb::accounts {

namespace {

// A quarter of the hardware threads, at least one: 8 reported threads give 2 workers, and an
// unknown count (0) gives 1.
size_t default_threads() {
  return std::max<size_t>(1, std::thread::hardware_concurrency() / 4);
}

}  // namespace

// Zero threads means the default, and caps below 1 are raised to 1, so every client can queue at
// least one job.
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
  std::vector<Job> pushed_out;
  Outcome refusal = Outcome::Drawn;  // Drawn: queued
  {
    std::lock_guard lock(mu_);
    const util::ClientShares& shares = queue_.shares();
    if (stopping_) {
      refusal = Outcome::Stopped;
    } else if (shares.of_block(who.block) >= per_client_cap_) {
      refusal = Outcome::Refused;
    } else {
      // Room for the newcomer comes from whoever waits with the most, within its prefix and in all.
      if (shares.of_prefix(who.prefix) >= per_prefix_cap_)
        pushed_out.push_back(queue_.pop_oldest(shares.heaviest_block(who.prefix)).item);
      if (shares.total() >= queue_cap_) pushed_out.push_back(queue_.pop_oldest(shares.heaviest().block).item);
      queue_.push(who, Job{std::move(code), std::move(finish)});
    }
  }
  if (refusal == Outcome::Drawn) cv_.notify_one();
  // Finishes run after the lock is released, so a finish that calls back into submit or stop does
  // not lock mu_ twice.
  for (Job& j : pushed_out) j.finish(Outcome::Refused, fail("captcha: pushed out of the queue"));
  if (refusal == Outcome::Refused) finish(refusal, fail("captcha: over the client's share"));
  if (refusal == Outcome::Stopped) finish(refusal, fail("captcha: stopped"));
}

void CaptchaPainter::loop() {
  util::name_this_thread("zb-captcha");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Any jobs still queued here are left to stop, which finishes them as Stopped.
      if (stopping_) return;
      job = queue_.pop().item;
    }
    Result<std::string> image = fail("captcha: not drawn");
    try {
      image = draw_(job.code);
    } catch (const std::exception& e) {
      image = fail(std::string("captcha: ") + e.what());
    }
    job.finish(Outcome::Drawn, std::move(image));
  }
}

void CaptchaPainter::stop() {
  std::vector<Job> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    while (!queue_.empty()) left.push_back(queue_.pop().item);
  }
  cv_.notify_all();
  for (Job& j : left) j.finish(Outcome::Stopped, fail("captcha: stopped"));
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    // Joining the calling thread would throw, so a worker that runs stop from its own finish is
    // detached instead.
    if (w.get_id() == std::this_thread::get_id())
      w.detach();  // stopped from a finish of its own
    else
      w.join();
  }
}

size_t CaptchaPainter::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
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
