// The crash note's signal handler: async-signal-safe, it writes a message made
// beforehand and hands the signal back to its previous handler.
#include "host/commands/crash_note.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ccdhost {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

char note[1024];
size_t noteLength = 0;
struct sigaction previous[std::size(kFatalSignals)];

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  ssize_t ignored = ::write(STDERR_FILENO, note, noteLength);
  (void)ignored;
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
  }
  // A fault recurs when the instruction runs again; a sent signal must be sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

void InstallCrashNote(const std::string& modulePath) {
  const int length = std::snprintf(
      note, sizeof note,
      "\nccdhost: fatal signal, most likely inside the module '%s'. A module runs in its host's process, so a crash "
      "in its code takes the host with it; `ccdhost check --module %s` runs each check in a child process and names "
      "the call that failed.\n",
      modulePath.c_str(), modulePath.c_str());
  noteLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof note - 1);
  // Installed once: a second install would keep this handler as its own
  // "previous" one, and a crash would then never end.
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &action, &previous[i]);
}

}  // namespace ccdhost
