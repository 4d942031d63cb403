// The crash note's handler: async-signal-safe, it writes a message made
// beforehand and hands the fault back to its previous handler. On Windows it
// is the filter for exceptions nothing handled, and the fault goes on as before.
#include "host/commands/crash_note.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace ccdhost {
namespace {

char note[1024];
size_t noteLength = 0;

#if defined(_WIN32)

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), note, static_cast<DWORD>(noteLength), &written, nullptr);
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void InstallHandler() { previousFilter = ::SetUnhandledExceptionFilter(OnUnhandledException); }

#else

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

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

void InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &action, &previous[i]);
}

#endif

}  // namespace

void InstallCrashNote(const std::string& modulePath) {
  const int length = std::snprintf(
      note, sizeof note,
      "\nccdhost: fatal fault, most likely inside the module '%s'. A module runs in its host's process, so a crash "
      "in its code takes the host with it; `ccdhost check --module %s` runs each check in a child process and names "
      "the call that failed.\n",
      modulePath.c_str(), modulePath.c_str());
  noteLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof note - 1);
  // Installed once: a second install would keep this handler as its own
  // "previous" one, and a crash would then never end.
  static bool installed = false;
  if (installed) return;
  installed = true;
  InstallHandler();
}

}  // namespace ccdhost
