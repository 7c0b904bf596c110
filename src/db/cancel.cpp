/*
 * Carries each thread's Cancel in a thread-local pointer: enter and leave record the sockets of
 * running statements under one mutex, cancel shuts them down and refuses later entries, and
 * CancelLater calls cancel from its own thread unless destroyed first.
 */
#include "db/cancel.h"

#include <sys/socket.h>

#include <algorithm>

namespace zb::db {

namespace {

// One per thread, so a scope on one thread never touches statements run on another.
thread_local Cancel* t_cancel = nullptr;

}  // namespace

void Cancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // The descriptors stay open (their owners close them after leave), so none can have been
  // reused by another file meanwhile.
  for (int fd : running_) ::shutdown(fd, SHUT_RDWR);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Cancel::enter(int fd) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  if (fd >= 0) running_.push_back(fd);
  return true;
}

void Cancel::leave(int fd) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(running_.begin(), running_.end(), fd); it != running_.end()) running_.erase(it);
}

CancelScope::CancelScope(Cancel* cancel) : before_(t_cancel) {
  t_cancel = cancel;
}

CancelScope::~CancelScope() {
  t_cancel = before_;
}

CancelLater::CancelLater(Cancel& cancel, std::chrono::milliseconds after) {
  thread_ = std::thread([this, &cancel, after] {
    std::unique_lock lock(mu_);
    // wait_for returns false only on timeout with gone_ unset; a destructor that comes first wakes
    // it and nothing is cancelled.
    if (!cv_.wait_for(lock, after, [this] { return gone_; })) cancel.cancel();
  });
}

CancelLater::~CancelLater() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Cancel* current_cancel() {
  return t_cancel;
}

std::unexpected<Error> statement_cancelled() {
  return fail("sql: statement cancelled", kErrCancelled);
}

}  // namespace zb::db
