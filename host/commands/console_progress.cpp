// Terminal and plain-text progress display.
#include "host/commands/console_progress.h"

#include <unistd.h>

#include <algorithm>

namespace ccdhost {
namespace {

// Turns a capture's callbacks into status text on one stream. SetLabel starts a frame, the phase
// callbacks follow it, and OnFrameDone ends it. In live mode they redraw a single line through
// Live, with lastWidth_ recording how much is on screen; in plain mode phase_ and lastQuarter_
// hold back repeats.
constexpr int32_t kBarWidth = 30;  // characters

std::string Bar(int32_t percent) {
  // Integer division rounds down, so 50% gives 15 marks and 99% gives 29; the bar is full only at
  // 100%.
  const auto filled = static_cast<size_t>(std::clamp(percent, 0, 100) * kBarWidth / 100);
  std::string bar(static_cast<size_t>(kBarWidth) + 2, '.');
  bar.front() = '[';
  bar.back() = ']';
  bar.replace(1, filled, filled, '#');
  return bar;
}

std::string Seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

bool StreamIsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

ConsoleProgress::ConsoleProgress(std::FILE* out, ProgressStyle style) : out_(out), style_(style) {}

void ConsoleProgress::ClearLine() {
  if (!style_.live || lastWidth_ == 0) return;
  std::fprintf(out_, "\r%s\r", std::string(lastWidth_, ' ').c_str());
  std::fflush(out_);
  lastWidth_ = 0;
}

void ConsoleProgress::SetLabel(std::string label) {
  label_ = std::move(label);
  phase_ = Phase::kNone;
  lastQuarter_ = -1;
}

void ConsoleProgress::Live(const std::string& text) {
  // Pad over the previous, possibly longer, line.
  std::string line = label_ + ": " + text;
  // Measured before padding: a 30-character line after a 40-character one is padded to 40 but
  // recorded as 30.
  const size_t width = line.size();
  if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
  lastWidth_ = width;
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
}

void ConsoleProgress::OnWaitDelay() {
  if (phase_ == Phase::kDelay) return;
  phase_ = Phase::kDelay;
  // Plain output stays quiet here: with the delay off this phase takes no time.
  if (style_.live) Live("starting (module delay)");
}

void ConsoleProgress::OnExposing(int64_t msLeft) {
  // Must be read before phase_ changes, or the plain line would never print.
  const bool first = phase_ != Phase::kExposing;
  phase_ = Phase::kExposing;
  if (style_.live) {
    Live("exposing, " + Seconds(msLeft) + " left");
  } else if (first && style_.plainLines) {
    std::fprintf(out_, "%s: exposing, %s left\n", label_.c_str(), Seconds(msLeft).c_str());
  }
  std::fflush(out_);
}

void ConsoleProgress::OnReading(int32_t percent) {
  phase_ = Phase::kReading;
  if (style_.live) {
    Live("reading " + Bar(percent) + " " + std::to_string(percent) + "%");
    return;
  }
  if (!style_.plainLines) return;
  // Quarters run from 0 to 4. Since lastQuarter_ starts at -1, readings of 0, 10 and 27 print 0%
  // and 27%.
  const int32_t quarter = std::clamp(percent, 0, 100) / 25;
  if (quarter != lastQuarter_) {
    lastQuarter_ = quarter;
    std::fprintf(out_, "%s: reading %d%%\n", label_.c_str(), percent);
    std::fflush(out_);
  }
}

void ConsoleProgress::OnFrameDone() {
  if (style_.live && style_.keepFinishedLine) {
    Live("read out " + Bar(100) + " 100%");
    std::fprintf(out_, "\n");
    // The newline left the cursor on an empty line, so there is nothing to pad over or erase.
    lastWidth_ = 0;
  } else {
    ClearLine();
  }
  std::fflush(out_);
  phase_ = Phase::kNone;
}

}  // namespace ccdhost
