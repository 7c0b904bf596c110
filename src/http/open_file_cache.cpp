#include "http/open_file_cache.h"

#include <fcntl.h>

#include <algorithm>

namespace zb::http {

namespace {

bool same_status(const struct stat& a, dev_t dev, ino_t ino, const timespec& ctime) {
  return a.st_dev == dev && a.st_ino == ino && a.st_ctim.tv_sec == ctime.tv_sec &&
         a.st_ctim.tv_nsec == ctime.tv_nsec;
}

bool keepable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= kKeptFileBytes;
}

}  // namespace

OpenFileCache::Entry* OpenFileCache::lookup(std::string_view rel) {
  for (Entry& e : entries_)
    if (e.rel == rel) return &e;
  return nullptr;
}

std::shared_ptr<const FileHandle> OpenFileCache::find(int dfd, std::string_view rel, struct stat& st) {
  Entry kept;
  {
    std::lock_guard lock(mu_);
    Entry* e = lookup(rel);
    if (e == nullptr) return nullptr;
    e->used = ++clock_;
    kept = *e;
  }
  // The path is looked up as it stands now (links followed): only the same unchanged file counts,
  // so a link can never lead the reply to a file the kept descriptor was not opened for.
  if (::fstatat(dfd, kept.rel.c_str(), &st, 0) == 0 && same_status(st, kept.dev, kept.ino, kept.ctime) &&
      keepable(st))
    return kept.file;
  std::lock_guard lock(mu_);
  if (Entry* e = lookup(rel); e != nullptr && e->file == kept.file) {
    *e = std::move(entries_.back());
    entries_.pop_back();
  }
  return nullptr;
}

void OpenFileCache::keep(std::string_view rel, std::shared_ptr<const FileHandle> file,
                         const struct stat& st) {
  if (!keepable(st) || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  Entry* e = lookup(rel);
  if (e == nullptr && entries_.size() < capacity_) e = &entries_.emplace_back();
  if (e == nullptr)
    e = &*std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
  *e = Entry{std::string(rel), std::move(file), st.st_dev, st.st_ino, st.st_ctim, ++clock_};
}

}  // namespace zb::http
