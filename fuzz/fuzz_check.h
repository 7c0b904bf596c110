#pragma once
// What every harness shares: the libFuzzer entry point's signature, and a check that stops the
// run on a broken promise (the sanitizers catch memory faults; this catches wrong answers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define ZB_FUZZ_ENTRY extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

namespace zb::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the next field off the front of in at sep (all of it when there is none).
inline std::string_view next_field(std::string_view& in, char sep = '\n') {
  size_t at = in.find(sep);
  std::string_view field = in.substr(0, at);
  in = at == std::string_view::npos ? std::string_view{} : in.substr(at + 1);
  return field;
}

}  // namespace zb::fuzz
