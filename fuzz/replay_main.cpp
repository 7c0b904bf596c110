// Feeds the committed inputs of one harness to it, once each, in name order: its seeds
// (FUZZ_DIR/corpus/NAME, which must hold some) and the inputs of faults found and fixed
// (FUZZ_DIR/regressions/NAME, when there is one). They run in the normal test build this way,
// without libFuzzer: replay FUZZ_DIR NAME.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR NAME\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  size_t inputs = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = root / kind / argv[2];
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      if (kind == std::string_view("regressions")) continue;
      std::fprintf(stderr, "replay: %s is no folder\n", dir.c_str());
      return 1;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename().string().front() != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++inputs;
    }
  }
  if (inputs == 0) {
    std::fprintf(stderr, "replay: no seed in %s\n", (root / "corpus" / argv[2]).c_str());
    return 1;
  }
  std::fprintf(stderr, "replay: %zu inputs passed\n", inputs);
  return 0;
}
