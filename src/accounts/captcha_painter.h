#pragma once
// The captcha pictures are drawn by a few threads of their own, not by the HTTP workers: a flood
// of `GET /api/captcha` then takes those threads' time, never the workers' (nor the cores) that
// pages, sign-ins and `/collect` need. The handler queues its code and defers its reply; a painter
// thread draws the picture, writes the reply and resumes it.
//
// The queue is bounded and shared fairly between clients (util::ClientShares):
// - a client block (an IPv4 address, an IPv6 /64) has at most per_client_cap pictures waiting;
//   one more is refused at once;
// - a wider prefix (an IPv4 /24, an IPv6 /48) has at most per_prefix_cap waiting: a newcomer of a
//   full prefix takes the place of the oldest job of the prefix's heaviest block;
// - the queue holds at most queue_cap: a newcomer of a full queue takes the place of the oldest
//   job of the heaviest block of the heaviest prefix.
// Among equally heavy prefixes or blocks, the one that has waited the longest gives way, whatever
// its address. The threads serve the prefixes in turn, and the blocks of a prefix in turn
// (util::FairQueue), so a fresh visitor's picture is drawn after at most one job of each other
// waiting prefix, never after a flood's whole backlog. A job refused or pushed out is answered 429
// by its handler, so the jobs a flood loses are its own.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/fair_queue.h"

namespace zb::accounts {

// A waiting picture holds little beyond its connection, which the server bounds per client: the
// queue is large, so that a flood from many networks, each within its share, waits its turn
// rather than pushing jobs out and asking again (a fresh visitor then waits for at most one
// picture of each of them).
inline constexpr size_t kPainterQueueCap = 4096;
inline constexpr size_t kPainterPerClientCap = 8;
inline constexpr size_t kPainterPerPrefixCap = 32;

struct PainterOptions {
  size_t threads = 0;  // 0: a quarter of the cores, at least 1
  size_t queue_cap = kPainterQueueCap;
  size_t per_client_cap = kPainterPerClientCap;
  size_t per_prefix_cap = kPainterPerPrefixCap;
  // The drawing step; GenerateCaptchaImage when empty.
  std::function<Result<std::string>(const std::string& code)> draw;
};

class CaptchaPainter {
 public:
  enum class Outcome {
    Drawn,    // the picture (or the drawing's error) is given
    Refused,  // over the client's share, or pushed out of the queue by a lighter client
    Stopped,  // the painter stopped before drawing it
  };
  // Called exactly once per job: on a painter thread once drawn, else on the thread that refused
  // or pushed it out (the submitter's own for a job refused at once, or stop's).
  using Finish = std::function<void(Outcome, Result<std::string> image)>;

  explicit CaptchaPainter(PainterOptions o = {});
  ~CaptchaPainter();  // stop()
  CaptchaPainter(const CaptchaPainter&) = delete;
  CaptchaPainter& operator=(const CaptchaPainter&) = delete;

  // Queues the picture of code for the client (an address text). Finish may run before this
  // returns, and never under the painter's lock.
  void submit(std::string_view client, std::string code, Finish finish);
  // Answers every queued job Stopped, lets the pictures being drawn finish and ends the threads;
  // later jobs are answered Stopped at once.
  void stop();
  size_t queued();

 private:
  struct Job {
    std::string code;
    Finish finish;
  };

  void loop();

  size_t threads_;
  size_t queue_cap_, per_client_cap_, per_prefix_cap_;
  std::function<Result<std::string>(const std::string&)> draw_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  util::FairQueue<Job> queue_;
  std::vector<std::thread> workers_;
};

// The process-wide painter, started on first use.
CaptchaPainter& GetCaptchaPainter();
// At the end of the process: the process-wide painter stops (queued jobs answered Stopped).
void StopCaptchaPainter();

}  // namespace zb::accounts
