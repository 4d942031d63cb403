// Windows: the C runtime's signal handlers, the unhandled-exception filter, the
// error mode, the working directory, the C runtime's file mode mask and locale,
// and standard output redirected to a temporary file. There is no signal mask.
// A module built against a C runtime of its own keeps its own signal table,
// mask and locale, which this process cannot see and which it never uses.
#include "host/check/process_state.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "host/check/probe.h"

namespace ccdcheck {

const char* const kWatchedState =
    "the C runtime's signal handlers, the unhandled-exception filter, the error mode, the working directory, "
    "the file mode mask, the locale";

namespace {

struct Signal {
  int number;
  const char* name;
};
constexpr Signal kSignals[] = {{SIGINT, "SIGINT"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},  {SIGSEGV, "SIGSEGV"},
                               {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"}, {SIGABRT, "SIGABRT"}};

std::string Disposition(void (*handler)(int)) {
  if (handler == SIG_DFL) return "default";
  if (handler == SIG_IGN) return "ignored";
  if (handler == SIG_ERR) return "unknown";
  return Str("handler ", reinterpret_cast<const void*>(handler));
}

// The C runtime has no query: the handler is swapped for itself. A signal that
// arrives in between is ignored, which the checking child can afford.
void (*HandlerOf(int sig))(int) {
  void (*was)(int) = std::signal(sig, SIG_IGN);
  if (was != SIG_ERR) std::signal(sig, was);
  return was;
}

LPTOP_LEVEL_EXCEPTION_FILTER ExceptionFilter() {
  const LPTOP_LEVEL_EXCEPTION_FILTER was = ::SetUnhandledExceptionFilter(nullptr);
  ::SetUnhandledExceptionFilter(was);
  return was;
}

void FlushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}

// A file that is deleted once its last descriptor closes.
int OpenTemporaryFile() {
  char dir[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir || ::GetTempFileNameA(dir, "ccd", 0, path) == 0) return -1;
  return ::_open(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
}

}  // namespace

ProcessState CaptureProcessState() {
  ProcessState state;
  for (const Signal& s : kSignals) state[Str("the handler of ", s.name)] = Disposition(HandlerOf(s.number));
  state["the unhandled-exception filter"] = Str(reinterpret_cast<const void*>(ExceptionFilter()));
  state["the error mode"] = Str(std::hex, "0x", ::GetErrorMode());
  char cwd[MAX_PATH + 1];
  const DWORD n = ::GetCurrentDirectoryA(sizeof cwd, cwd);
  state["the working directory"] = n > 0 && n < sizeof cwd ? cwd : "unknown";
  const int mask = ::_umask(0);
  ::_umask(mask);
  state["the file mode mask"] = Str(std::oct, mask);
  const char* locale = std::setlocale(LC_ALL, nullptr);
  state["the C locale"] = locale != nullptr ? locale : "unknown";
  return state;
}

// Both the C runtime's descriptor 1 and the process's standard output handle,
// since a module may write to either.
StdoutCapture::StdoutCapture() {
  FlushStdout();
  file_ = OpenTemporaryFile();
  saved_ = ::_dup(1);
  if (file_ >= 0 && saved_ >= 0 && ::_dup2(file_, 1) == 0) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  }
}

std::string StdoutCapture::Take() {
  FlushStdout();
  std::string written;
  if (saved_ >= 0) {
    ::_dup2(saved_, 1);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    ::_close(saved_);
    saved_ = -1;
  }
  if (file_ >= 0) {
    ::_lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    for (int n; (n = ::_read(file_, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
    ::_close(file_);
    file_ = -1;
  }
  return written;
}

StdoutCapture::~StdoutCapture() { Take(); }

}  // namespace ccdcheck
