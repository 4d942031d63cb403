// The one naming of a signal that the module host, the checker's children and
// its process-state record share.
#include "loader/posix_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

TEST(SignalText, NamesKnownSignalsAndNumbersTheRest) {
  const struct {
    int signal;
    std::string text;
  } cases[] = {
      {SIGSEGV, "SIGSEGV"},
      {SIGABRT, "SIGABRT"},
      {SIGKILL, "SIGKILL"},
      // The C library names no real-time signal; the number still tells them apart.
      {SIGRTMIN, "signal " + std::to_string(SIGRTMIN)},
      {SIGRTMIN + 1, "signal " + std::to_string(SIGRTMIN + 1)},
      {0, "signal 0"},
      {-1, "signal -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ccdhost::SignalText(c.signal), c.text) << c.signal;
  }
}

}  // namespace
