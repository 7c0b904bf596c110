#pragma once
// Statements that give up when asked, for work that must end within a bound whatever the
// database does (an orderly stop). A thread that runs under a CancelScope has each statement it
// runs on a pool connection seen by the scope's Cancel; cancel() ends those running at once
// (their connection's socket is shut down: the client library fails them with 2013 "lost
// connection" and the connection is dropped, never reused) and makes every later statement and
// every later borrow of a connection on those threads fail at once with kErrCancelled.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"

namespace zb::db {

inline constexpr int kErrCancelled = 9003;

class Cancel {
 public:
  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();
  bool cancelled() const;

  // A statement on the socket fd begins (false when cancelled: it must not run) and ends.
  bool enter(int fd);
  void leave(int fd);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<int> running_;  // the sockets of the statements running now
};

// Makes cancel the calling thread's for its lifetime (nullptr: none); the one before comes back
// after it.
class CancelScope {
 public:
  explicit CancelScope(Cancel* cancel);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Cancel* before_;
};

// Cancels a Cancel once a time has passed, unless it goes first: a bound on the statements of a
// scope.
class CancelLater {
 public:
  CancelLater(Cancel& cancel, std::chrono::milliseconds after);
  ~CancelLater();
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
  std::thread thread_;
};

// The calling thread's, or nullptr.
Cancel* current_cancel();

// The failure of a statement or a borrow refused by a cancelled Cancel.
std::unexpected<Error> statement_cancelled();

}  // namespace zb::db
