// POSIX: sigaction, the thread's signal mask, getcwd, umask, setlocale, and
// standard output redirected to an unnamed temporary file.
#include "host/check/process_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <iostream>

#include "host/check/probe.h"
#include "loader/posix_process.h"

namespace ccdcheck {

// Describes process-wide state as a map from label to text, so that two captures can be compared
// entry by entry, and diverts standard output into a temporary file. StdoutCapture saves
// descriptor 1 when constructed; Take puts it back and reads the file, and the destructor calls
// Take in case nobody did.
const char* const kWatchedState =
    "the signal handlers, the signal mask, the working directory, the file mode mask, the locale";

namespace {

// SA_SIGINFO tells which of the two handler fields is valid. The address is part of the text, so
// one handler replaced by another shows as a change.
std::string Disposition(const struct sigaction& a) {
  if ((a.sa_flags & SA_SIGINFO) != 0) {
    return Str("handler ", reinterpret_cast<const void*>(a.sa_sigaction));
  }
  if (a.sa_handler == SIG_DFL) return "default";
  if (a.sa_handler == SIG_IGN) return "ignored";
  return Str("handler ", reinterpret_cast<const void*>(a.sa_handler));
}

// Text still buffered when descriptor 1 is switched would land on the wrong side. The stream goes
// first, since it may pass its characters on to stdio's buffer.
void FlushStdout() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

ProcessState CaptureProcessState() {
  ProcessState state;
  sigset_t blocked;
  sigemptyset(&blocked);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  std::string mask;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction a {};
    // A null new action only queries. A signal whose query fails gets no entry.
    if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &a) == 0) {
      state["the handler of " + ccdhost::SignalText(sig)] = Disposition(a);
    }
    if (sigismember(&blocked, sig) == 1) {
      if (!mask.empty()) mask += ' ';
      mask += ccdhost::SignalText(sig);
    }
  }
  state["the signal mask"] = mask.empty() ? "empty" : mask;
  char cwd[4096];
  state["the working directory"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "unknown";
  // umask can be read only by setting it, so the old value is put back at once.
  const mode_t mask16 = ::umask(0);
  ::umask(mask16);
  state["the file mode mask"] = Str(std::oct, mask16);
  const char* locale = std::setlocale(LC_ALL, nullptr);
  state["the C locale"] = locale != nullptr ? locale : "unknown";
  return state;
}

StdoutCapture::StdoutCapture() {
  FlushStdout();
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return;
  // The duplicate keeps the unnamed file alive after fclose. If tmpfile failed, both descriptors
  // stay -1 and output is not diverted.
  file_ = ::dup(fileno(f));
  std::fclose(f);
  saved_ = ::dup(STDOUT_FILENO);
  if (file_ >= 0 && saved_ >= 0) ::dup2(file_, STDOUT_FILENO);
}

std::string StdoutCapture::Take() {
  FlushStdout();
  std::string written;
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // The file shares its offset with the diverted descriptor 1, so it stands after the last write
  // and must be rewound.
  if (file_ >= 0) {
    ::lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
    ::close(file_);
    file_ = -1;
  }
  return written;
}

// After an explicit Take both descriptors are -1, so this only flushes.
StdoutCapture::~StdoutCapture() { Take(); }

}  // namespace ccdcheck
