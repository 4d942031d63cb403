// Shows a capture's progress on a stream: a live status line and bar on a
// terminal, plain lines (one per phase and per quarter of the readout) otherwise.
#ifndef CCDSIM_HOST_COMMANDS_CONSOLE_PROGRESS_H
#define CCDSIM_HOST_COMMANDS_CONSOLE_PROGRESS_H

#include <cstdio>
#include <string>

#include "host/session/capture.h"

namespace ccdhost {

struct ProgressStyle {
  bool live = false;              // redraw one line in place (a terminal; see StreamIsTerminal)
  bool plainLines = true;         // without `live`: print phase lines, or nothing
  bool keepFinishedLine = true;   // with `live`: leave the finished bar, or clear it
};

class ConsoleProgress final : public CaptureObserver {
 public:
  ConsoleProgress(std::FILE* out, ProgressStyle style);

  // Erases a live line so that ordinary output can follow.
  void ClearLine();

  // Text in front of every line, e.g. "frame 2/5". Resets the phase display.
  void SetLabel(std::string label);

  void OnWaitDelay() override;
  void OnExposing(int64_t msLeft) override;
  void OnReading(int32_t percent) override;
  void OnFrameDone() override;

 private:
  enum class Phase { kNone, kDelay, kExposing, kReading };
  void Live(const std::string& text);

  std::FILE* out_;
  ProgressStyle style_;
  std::string label_;
  Phase phase_ = Phase::kNone;
  int32_t lastQuarter_ = -1;
  size_t lastWidth_ = 0;
};

bool StreamIsTerminal(std::FILE* stream);

}  // namespace ccdhost

#endif
