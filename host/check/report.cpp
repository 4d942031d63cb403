// Report formatting.
#include "host/check/report.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "host/check/probe.h"

namespace ccdcheck {
namespace {

// Lines of a failing check's captured output shown in the text report.
constexpr size_t kOutputLinesShown = 5;

// The verdict's numeric value is the index, and both reports read the slots as passed, warned,
// failed, skipped. The enumerators must keep that order and stay within 0 to 3.
std::array<int, 4> Tally(const std::vector<CheckOutcome>& outcomes) {
  std::array<int, 4> n{};
  for (const CheckOutcome& o : outcomes) ++n[static_cast<size_t>(o.verdict)];
  return n;
}

// "readout.full_frame" becomes "full_frame"; an id without a dot is kept whole.
std::string ShortName(const std::string& id) {
  const size_t dot = id.find('.');
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

std::vector<std::string> LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are dropped before counting, so they use up none of the lines shown. Of 8
    // remaining lines with a count of 5, the first 3 are erased.
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace

void WriteTextReport(std::ostream& out, const std::string& modulePath, const std::vector<CheckOutcome>& outcomes,
                     double seconds) {
  size_t width = 0;
  // A pass of its own, since the first row already needs the width of the longest name.
  for (const CheckOutcome& o : outcomes) width = std::max(width, ShortName(o.info.id).size());
  out << "Checking " << modulePath << "\n";
  std::string group;
  for (const CheckOutcome& o : outcomes) {
    // A heading is printed whenever the group differs from the previous outcome's, so outcomes of
    // one group must be adjacent or its heading repeats.
    if (o.info.group != group) {
      group = o.info.group;
      out << "\n" << group << "\n";
    }
    std::string name = ShortName(o.info.id);
    // Pads and never cuts, as width is the maximum: next to "inner_subframe", "full_frame" gets
    // four spaces.
    name.resize(width, ' ');
    out << "  " << VerdictName(o.verdict) << "  " << name << "  " << o.reason << "\n";
    if (o.verdict == Verdict::kFail) {
      for (const std::string& line : LastLines(o.output, kOutputLinesShown)) out << "        | " << line << "\n";
    }
  }
  const std::array<int, 4> n = Tally(outcomes);
  out << "\n"
      << outcomes.size() << " checks in " << Seconds(seconds) << ": " << n[0] << " passed, " << n[1] << " warned, "
      << n[2] << " failed, " << n[3] << " skipped\n";
}

// Unlike the text report, this carries the captured output of every check, uncut and whatever its
// verdict. The ordered type keeps the keys as written here.
nlohmann::ordered_json ReportJson(const std::string& modulePath, const std::vector<CheckOutcome>& outcomes, double seconds) {
  const std::array<int, 4> n = Tally(outcomes);
  // Made an array explicitly: a default-constructed value would be written as null, not [], when
  // there are no outcomes.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const CheckOutcome& o : outcomes) {
    checks.push_back({{"id", o.info.id},
                      {"group", o.info.group},
                      {"title", o.info.title},
                      {"result", VerdictName(o.verdict)},
                      {"reason", o.reason},
                      {"seconds", o.seconds},
                      {"output", o.output}});
  }
  return {{"module", modulePath},
          {"passed", !AnyFailed(outcomes)},
          {"seconds", seconds},
          {"summary", {{"pass", n[0]}, {"warn", n[1]}, {"fail", n[2]}, {"skip", n[3]}}},
          {"checks", checks}};
}

}  // namespace ccdcheck
