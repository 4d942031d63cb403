// Windows exception codes by name, the filter that turns an unhandled one
// into the process's exit code, and command lines.
#include "loader/windows_process.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace ccdhost {
namespace {

struct ExceptionName {
  uint32_t code;
  const char* name;
};
constexpr ExceptionName kExceptionNames[] = {
    {0xC0000005, "access violation"},
    {0xC00000FD, "stack overflow"},
    {0xC000001D, "illegal instruction"},
    {0xC0000096, "privileged instruction"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008E, "floating-point division by zero"},
    {0xC0000090, "floating-point invalid operation"},
    {0xC0000006, "in-page error"},
    {0x80000002, "datatype misalignment"},
    {0x80000003, "breakpoint"},
    {0xC0000025, "noncontinuable exception"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun"},
    {0xE06D7363, "C++ exception from MSVC code"},
};

// TerminateProcess skips exit handlers and destructors, which could hang or fault again in a
// damaged process. The exception code becomes the exit code, which a parent can pass to
// IsExceptionCode and ExceptionText.
LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

bool IsExceptionCode(uint32_t code) noexcept {
  // The top two bits are the NTSTATUS severity, and both set means an error: 0xC0000005 passes
  // here, while 0x80000003 has only the top one and needs the table. kKilledExitCode passes too,
  // so a caller must compare with it separately.
  if ((code & 0xC0000000u) == 0xC0000000u) return true;
  for (const ExceptionName& e : kExceptionNames) {
    if (e.code == code) return true;
  }
  return false;
}

std::string ExceptionText(uint32_t code) {
  char hex[16];
  // Ten characters and the terminator fit in the 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  for (const ExceptionName& e : kExceptionNames) {
    if (e.code == code) return std::string(e.name) + ", " + hex;
  }
  return std::string("exception ") + hex;
}

void EndOnUnhandledFaults() noexcept {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(EndOnUnhandledException);
}

std::string QuoteArgument(const std::string& arg) {
  // Quoting even a plain argument keeps an empty one, or one with spaces, a single argument.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. One backslash and then a quote gives 2 * 1 + 1 = 3 backslashes and the quote;
    // before a letter, one stays one.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string ThisExecutable() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // The returned length leaves out the terminator, so a value equal to the buffer size means a
    // cut path; the buffer then doubles, 260 to 520 and so on, and the call is repeated.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(2 * path.size());
  }
}

}  // namespace ccdhost
