#pragma once
// Descriptors of small files that a file server keeps open between requests, so that serving
// one costs a stat of its path instead of an open, a stat and a close.
//
// A kept descriptor is used only while the path, looked up again for every request, still leads
// to the very file it was opened for (device and inode) and that file's status has not changed
// since (change time, which every write, truncation, rename onto it, permission or owner change
// moves). Anything else (a file replaced, removed, grown past the bound, made unreadable, or a
// path that now leads elsewhere through a link) drops the entry, and the caller opens the path
// as before, with that open's verdict. The bytes are always read from the file itself, so a kept
// descriptor never serves stale content.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace zb::http {

// Files larger than this are opened for each request (large replies are streamed from a
// descriptor of their own).
inline constexpr uint64_t kKeptFileBytes = 64 << 10;
// Descriptors one cache holds at most; the least recently used goes first.
inline constexpr size_t kKeptFiles = 32;

class OpenFileCache {
 public:
  explicit OpenFileCache(size_t capacity = kKeptFiles) : capacity_(capacity) {}

  // The kept descriptor of rel (relative to the directory dfd), with the file's status now in st;
  // nothing when none is kept or it may no longer be used (the entry is dropped then).
  std::shared_ptr<const FileHandle> find(int dfd, std::string_view rel, struct stat& st);
  // Keeps file, just opened as rel and examined as st, when it is a regular file of at most
  // kKeptFileBytes.
  void keep(std::string_view rel, std::shared_ptr<const FileHandle> file, const struct stat& st);

 private:
  struct Entry {
    std::string rel;
    std::shared_ptr<const FileHandle> file;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    uint64_t used = 0;
  };
  Entry* lookup(std::string_view rel);  // lock held

  const size_t capacity_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace zb::http
