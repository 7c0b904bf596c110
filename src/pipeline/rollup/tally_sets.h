#pragma once
// The sets a roll-up pass counts distinct values in, kept compact: a pass over a busy site's day
// holds one entry per distinct value (or per value and group), so their size is what bounds the
// pass's memory. bytes() answers what each holds.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace zb::pipeline {

// Dense numbers (0, 1, 2, ...) for distinct texts: the texts lie one after another in blocks of
// their own (no allocation per text), found again through an open-addressing table of numbers.
class Interner {
 public:
  // The text's number, and whether it is new.
  std::pair<uint32_t, bool> id(std::string_view key) {
    if ((refs_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        const auto n = static_cast<uint32_t>(refs_.size());
        refs_.push_back(store(key));
        slots_[i] = n + 1;
        return {n, true};
      }
      if (text(slot - 1) == key) return {slot - 1, false};
    }
  }
  size_t size() const { return refs_.size(); }
  // The text of number n (below size()).
  std::string_view text(uint32_t n) const { return {refs_[n].data, refs_[n].size}; }
  size_t bytes() const {
    return block_bytes_ + refs_.capacity() * sizeof(Ref) + slots_.capacity() * sizeof(uint32_t);
  }

 private:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  struct Ref {
    const char* data;
    uint32_t size;
  };
  static size_t hash(std::string_view s) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a, then mixed
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h ^= h >> 29;
    return static_cast<size_t>(h * 0xbf58476d1ce4e5b9ULL);
  }
  Ref store(std::string_view key) {
    if (blocks_.empty() || key.size() > capacity_ - used_) {
      capacity_ = std::max(kBlockBytes, key.size());
      blocks_.push_back(std::make_unique<char[]>(capacity_));
      block_bytes_ += capacity_;
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    used_ += key.size();
    return {at, static_cast<uint32_t>(key.size())};
  }
  void grow() {
    std::vector<uint32_t> next(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = next.size() - 1;
    for (uint32_t n = 0; n < refs_.size(); ++n) {
      size_t i = hash(text(n)) & mask;
      while (next[i] != 0) i = (i + 1) & mask;
      next[i] = n + 1;
    }
    slots_.swap(next);
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t capacity_ = 0, used_ = 0;  // of the last block
  size_t block_bytes_ = 0;
  std::vector<Ref> refs_;
  std::vector<uint32_t> slots_;  // number + 1; 0 empty
};

// A set of 64-bit values with their lowest bit clear, each with a mark (that bit), without a
// node per value (open addressing, linear probing; the value ~1 is never stored).
class FlatSet {
 public:
  struct Inserted {
    bool fresh = false;   // the value was not in the set
    bool marked = false;  // and its mark was set now
  };
  // Puts v in the set, marked when `mark` (a mark once set stays).
  Inserted insert(uint64_t v, bool mark) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix(v) & mask;; i = (i + 1) & mask) {
      uint64_t& slot = slots_[i];
      if (slot == kEmpty) {
        slot = v | (mark ? 1 : 0);
        ++size_;
        return {true, mark};
      }
      if ((slot & ~uint64_t{1}) != v) continue;
      if (!mark || (slot & 1) != 0) return {false, false};
      slot |= 1;
      return {false, true};
    }
  }
  size_t size() const { return size_; }
  size_t bytes() const { return slots_.capacity() * sizeof(uint64_t); }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static size_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  void grow() {
    std::vector<uint64_t> old(std::max<size_t>(64, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const uint64_t v : old) {
      if (v == kEmpty) continue;
      size_t i = mix(v & ~uint64_t{1}) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = v;
    }
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace zb::pipeline
