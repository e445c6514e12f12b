#pragma once
// Reading one sample back out of a Prometheus text scrape.
#include <sstream>
#include <string>

namespace pf::test {

// The value of the sample written exactly as `series` (name and labels); -1 when absent.
inline double sampleOf(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

}  // namespace pf::test
