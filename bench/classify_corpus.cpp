// The bot check over corpora of real user agents kept outside the tree (one agent a line):
// for each file the number of agents, how many are flagged as bots, the rate, and the agents
// on the side asked for.
//
//   zb_classify_corpus [--show-flagged | --show-unflagged | --parse] FILE...
// Crawler lists should come out near 100 % flagged (--show-unflagged lists the misses), lists
// of browsers at 0 % (--show-flagged lists the people taken for bots). --parse prints each
// agent as device, operating system, browser and the agent, separated by tabs (the form of
// tests/pipeline/classify/data/people_agents.tsv).
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/classify/classify.h"

int main(int argc, char** argv) {
  bool show_flagged = false, show_unflagged = false, parse = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--show-flagged") {
      show_flagged = true;
    } else if (a == "--show-unflagged") {
      show_unflagged = true;
    } else if (a == "--parse") {
      parse = true;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: zb_classify_corpus [--show-flagged | --show-unflagged | --parse] FILE...\n");
    return 2;
  }
  int status = 0;
  for (const std::string& file : files) {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "%s: cannot be read\n", file.c_str());
      status = 1;
      continue;
    }
    size_t agents = 0, flagged = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      ++agents;
      const bool bot = zb::pipeline::is_bot_agent(line);
      if (bot) ++flagged;
      if ((bot && show_flagged) || (!bot && show_unflagged)) std::printf("  %s\n", line.c_str());
      if (parse) {
        const zb::pipeline::UAInfo ua = zb::pipeline::ParseUA(line);
        std::printf("%s\t%s\t%s\t%s\n", ua.device.c_str(), ua.os.c_str(), ua.browser.c_str(), line.c_str());
      }
    }
    std::printf("%s: %zu agents, %zu flagged (%.1f %%)\n", file.c_str(), agents, flagged,
                agents ? 100.0 * static_cast<double>(flagged) / static_cast<double>(agents) : 0.0);
  }
  return status;
}
