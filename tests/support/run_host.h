// Runs a program from a test the way a user's shell does and keeps what it
// printed, for the suites that drive the ccdhost executable.
#ifndef CCDSIM_TESTS_RUN_HOST_H
#define CCDSIM_TESTS_RUN_HOST_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace ccdsim::testing {

struct HostRun {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // stdout and stderr together
};

// A cross build's programs start under the emulator its tests run under: a
// user-mode emulator does not follow the exec of another foreign program.
#ifdef CCDSIM_TEST_EMULATOR
inline constexpr const char* kProgramEmulator = CCDSIM_TEST_EMULATOR " ";
#else
inline constexpr const char* kProgramEmulator = "";
#endif

// Runs `executable args` through the shell, from `workDir` unless it is empty.
inline HostRun RunProgram(const std::string& executable, const std::string& args,
                          const std::string& workDir = {}) {
  std::string command = kProgramEmulator + ("'" + executable + "' ") + args + " 2>&1";
  if (!workDir.empty()) command = "cd '" + workDir + "' && " + command;
  HostRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int wait = ::pclose(pipe);
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return run;
}

}  // namespace ccdsim::testing

#endif
