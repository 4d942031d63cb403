// Windows: what the processes that load a module for another share: their
// command line, how they end on a fault nothing handled, and how that end is
// named from the exit code. Used by the checker's child processes and the
// drivers' module host, so both name a crash the same way.
#ifndef CCDSIM_LOADER_WINDOWS_PROCESS_H
#define CCDSIM_LOADER_WINDOWS_PROCESS_H

#include <cstdint>
#include <string>

namespace ccdhost {

// The exit code a parent gives a child it ends: STATUS_CONTROL_C_EXIT, as a console's Ctrl+C.
inline constexpr uint32_t kKilledExitCode = 0xC000013A;

// An exit code that is an exception's: any NTSTATUS error, and the warnings and
// C++ exception that a crash can end with.
bool IsExceptionCode(uint32_t code) noexcept;
// "access violation, 0xC0000005"; "exception 0x..." for one without a name.
std::string ExceptionText(uint32_t code);

// From now on, a fault nothing handles ends this process at once with the
// exception's code as its exit code, where Windows would show a dialog and
// Wine might start its debugger. Error dialogs for missing files are off too.
void EndOnUnhandledFaults() noexcept;

// One argument as the C runtime splits a command line: quoted, with the
// backslashes before a quote doubled.
std::string QuoteArgument(const std::string& arg);
// The running executable's full path; empty if it cannot be had.
std::string ThisExecutable();

}  // namespace ccdhost

#endif
