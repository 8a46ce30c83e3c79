// The rows of a timeline as a viewer nests them: a row (a thread of the
// file) is drawn as blocks inside blocks, so two of its slices must either
// nest or not overlap. Shared by the tests that read timelines back.
#pragma once

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tulo {
namespace test {

// A slice of a row (a thread of the file) as a viewer reads it.
struct Slice {
  double start;
  double end;
  std::string name;
};

// The first crossings on the rows: two slices of one row of which one starts
// inside the other and ends after it, which a viewer cannot draw as nested
// blocks. "" when there are none. Times are the doubles the file's text reads
// as, which is what a viewer nests by.
inline std::string crossings(std::map<int, std::vector<Slice>> rows) {
  std::ostringstream out;
  int found = 0;
  for (auto& [tid, slices] : rows) {
    std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<const Slice*> open;
    for (const Slice& slice : slices) {
      while (!open.empty() && open.back()->end <= slice.start) open.pop_back();
      if (!open.empty() && slice.end > open.back()->end && ++found <= 5) {
        out << "row " << tid << ": " << slice.name << " [" << std::fixed << slice.start << ", "
            << slice.end << "] crosses " << open.back()->name << " [" << open.back()->start
            << ", " << open.back()->end << "]; ";
      }
      open.push_back(&slice);
    }
  }
  if (found > 5) out << "... " << found << " crossings in all";
  return out.str();
}

// The complete events of a timeline by row (tid), as the file's times read.
inline std::map<int, std::vector<Slice>> rowsOf(const nlohmann::json& trace) {
  std::map<int, std::vector<Slice>> rows;
  for (const nlohmann::json& e : trace.at("traceEvents")) {
    if (e.at("ph") != "X") continue;
    const double ts = e.at("ts").get<double>();
    rows[e.at("tid").get<int>()].push_back(
        Slice{ts, ts + e.at("dur").get<double>(), e.at("name").get<std::string>()});
  }
  return rows;
}

}  // namespace test
}  // namespace tulo
