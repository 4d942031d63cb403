// The watch of a module host's running call, the same on every platform: the
// control page says which call runs and since when, the call's limit says
// when it counts as hung.
#include "engine/module_process_watch.h"

#include <algorithm>
#include <cstdio>

#include "engine/module_process.h"

namespace ccdengine {
namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

std::string Where(ModuleCall last) {
  return last != ModuleCall::None ? std::string(" in ") + CallName(last) : " between module calls";
}

}  // namespace

std::string CrashedText(ModuleCall last, const std::string& fault) {
  return "the module crashed" + Where(last) + " (" + fault + ")";
}

std::string ExitedText(ModuleCall last, int status) {
  return "the module's process exited" + Where(last) + " (status " + std::to_string(status) + ")";
}

std::string EndedInCallText(ModuleCall last) { return "the module's process ended" + Where(last); }

std::string NotEndedText(int graceMs) {
  return "the module's process did not end within " + Seconds(graceMs / 1000.0) + " after its last call; it was killed";
}

int ModuleProcess::MsToNextLook() const noexcept {
  if (control_ == nullptr) return kIdleLookMs;
  const uint32_t raw = control_->call.load(std::memory_order_acquire);
  if (raw == static_cast<uint32_t>(ModuleCall::None) || raw >= kModuleCallCount) return kIdleLookMs;
  // A call is running: look again just after it would count as hung.
  const int64_t started = control_->callStartedNs.load(std::memory_order_relaxed);
  const double limit = ccdhost::HungAfterS(CallLimitOf(static_cast<ModuleCall>(raw)));
  const double left = limit - static_cast<double>(wire::NowNs() - started) / 1e9;
  return static_cast<int>(std::clamp(left * 1000.0 + 1.0, 1.0, double{kIdleLookMs}));
}

bool ModuleProcess::KillIfHung() {
  if (!running() || control_ == nullptr) return false;
  const uint32_t raw = control_->call.load(std::memory_order_acquire);
  if (raw == static_cast<uint32_t>(ModuleCall::None) || raw >= kModuleCallCount) return false;
  const auto call = static_cast<ModuleCall>(raw);
  const int64_t started = control_->callStartedNs.load(std::memory_order_relaxed);
  const double limit = ccdhost::HungAfterS(CallLimitOf(call));
  const double running = static_cast<double>(wire::NowNs() - started) / 1e9;
  if (running <= limit) return false;
  Kill(std::string(CallName(call)) + " did not return within " + Seconds(limit) + "; the module's process was killed");
  return true;
}

}  // namespace ccdengine
