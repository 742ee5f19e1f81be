// Drives a helper's request loop with written request lines and collects what it wrote on
// standard output, split into answer lines and log lines ("* ...").
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cgp/helper.h"
#include "support/log_capture.h"

namespace cgp_test {

struct LoopOutput {
  std::vector<std::string> answers;
  std::vector<std::string> logs;
};

inline LoopOutput SplitOutput(const std::string& text) {
  LoopOutput out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    (line.rfind("* ", 0) == 0 ? out.logs : out.answers).push_back(line);
  return out;
}

inline LoopOutput RunLoop(cgp::Helper& helper, const std::string& input) {
  std::istringstream in(input);
  testsupport::LogCapture log;
  helper.Run(in);  // an exception passes on; the capture ends with it
  return SplitOutput(log.Text());
}

}  // namespace cgp_test
