// A check's child process on Windows, which has no fork: the executable starts
// itself again with a command line that names the check and the channel's
// handle, and RunChildIfAsked runs the check there. Each child is in a job of
// its own, so that whatever it starts ends with it, and with the checker.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/check/checks.h"
#include "host/check/child_process.h"
#include "host/check/expectations.h"

namespace ccdcheck {
namespace {

// argv[1] of a child; the rest are the check's id, the channel's handle, the
// module's path, the time scale, the tolerance and the expectations file.
constexpr const char* kChildFlag = "--ccdcheck-child";
constexpr int kChildArgs = 8;
// Pipe buffers: a child rarely waits for the parent to read.
constexpr DWORD kPipeBytes = 64 * 1024;
// The exit code of a child ended by the parent.
constexpr UINT kKilledExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as a console's Ctrl+C

struct ExceptionName {
  DWORD code;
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

// An exit code that is an exception's: any NTSTATUS error, and the others named above.
bool IsExceptionCode(DWORD code) {
  if ((code & 0xC0000000u) == 0xC0000000u) return true;
  for (const ExceptionName& e : kExceptionNames) {
    if (e.code == code) return true;
  }
  return false;
}

std::string ExceptionText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  for (const ExceptionName& e : kExceptionNames) {
    if (e.code == code) return std::string(e.name) + ", " + hex;
  }
  return std::string("exception ") + hex;
}

std::string LastError(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(::GetLastError());
}

// One argument as the C runtime splits a command line: quoted, with the
// backslashes before a quote doubled.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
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
    if (n == 0) throw std::runtime_error(LastError("GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(2 * path.size());
  }
}

// What is in the pipe now, without waiting; closes it once the writer is gone
// and it is empty.
void Drain(HANDLE& pipe, std::string& into) {
  char buffer[8192];
  while (pipe != nullptr) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      ::CloseHandle(pipe);
      pipe = nullptr;
      return;
    }
    if (available == 0) return;
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) return;
    into.append(buffer, n);
  }
}

// The child's last word on a fault nothing handled: its exit code becomes the
// exception's, at once, where Windows would show a dialog and Wine might start
// its debugger.
LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

class SpawnedChild final : public ChildProcess {
 public:
  SpawnedChild(const CheckDef& def, const CheckContext& context) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE channelWrite = nullptr;
    HANDLE outputWrite = nullptr;
    // Only the child's ends are inheritable, and only the child's: checks start
    // one at a time, each with pipes of its own.
    if (!::CreatePipe(&channel_, &channelWrite, &inherit, kPipeBytes) ||
        !::CreatePipe(&output_, &outputWrite, &inherit, kPipeBytes)) {
      throw std::runtime_error(LastError("CreatePipe"));
    }
    ::SetHandleInformation(channel_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);

    const std::string expectPath = context.expect != nullptr ? context.expect->path : "";
    std::string command = Quote(ThisExecutable());
    for (const std::string& arg :
         {std::string(kChildFlag), def.info.id, std::to_string(reinterpret_cast<uintptr_t>(channelWrite)),
          context.modulePath, Str(context.timeScale), Str(context.toleranceS), expectPath}) {
      command += ' ';
      command += Quote(arg);
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outputWrite;
    startup.hStdError = outputWrite;
    PROCESS_INFORMATION info{};
    std::fflush(nullptr);
    const BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    const std::string why = started ? "" : LastError("CreateProcess");
    ::CloseHandle(channelWrite);
    ::CloseHandle(outputWrite);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!started) throw std::runtime_error(why);
    process_ = info.hProcess;
    // Killing the checker closes the job, which ends the child.
    job_ = ::CreateJobObjectA(nullptr, nullptr);
    if (job_ != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
      ::AssignProcessToJobObject(job_, process_);
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
  }

  ~SpawnedChild() override {
    if (!end_) {
      Kill();
      Ended(true);
    }
    for (HANDLE h : {channel_, output_, process_, job_}) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }

  void Read(std::string& channel, std::string& output) override {
    Drain(channel_, channel);
    Drain(output_, output);
  }

  std::optional<ChildEnd> Ended(bool wait) override {
    if (end_) return end_;
    if (::WaitForSingleObject(process_, wait ? INFINITE : 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    // What it started goes with it.
    if (job_ != nullptr) ::TerminateJobObject(job_, kKilledExitCode);
    ChildEnd end;
    if (IsExceptionCode(code) && code != kKilledExitCode) {
      end.crashed = true;
      end.cause = ExceptionText(code);
    } else {
      end.exitStatus = static_cast<int>(code);
    }
    end_ = end;
    return end_;
  }

  void Kill() noexcept override {
    if (job_ != nullptr) ::TerminateJobObject(job_, kKilledExitCode);
    ::TerminateProcess(process_, kKilledExitCode);
  }

  HANDLE process() const noexcept { return process_; }

 private:
  HANDLE channel_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;
  std::optional<ChildEnd> end_;
};

}  // namespace

std::unique_ptr<ChildProcess> StartChild(const CheckDef& def, const CheckContext& context) {
  return std::make_unique<SpawnedChild>(def, context);
}

void WaitForChildren(const std::vector<ChildProcess*>& children, int ms) {
  // Anonymous pipes cannot be waited on: wake when a child ends, else after `ms`.
  std::vector<HANDLE> processes;
  for (ChildProcess* c : children) {
    if (processes.size() < MAXIMUM_WAIT_OBJECTS) processes.push_back(static_cast<SpawnedChild*>(c)->process());
  }
  if (processes.empty()) {
    ::Sleep(static_cast<DWORD>(ms));
    return;
  }
  ::WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, static_cast<DWORD>(ms));
}

bool WriteToParent(int channel, const char* data, size_t size) noexcept {
  const HANDLE pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(channel));
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(pipe, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

void RunChildIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kChildFlag) != 0) return;
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(EndOnUnhandledException);
  if (argc != kChildArgs) std::_Exit(1);
  const CheckDef* def = FindCheck(argv[2]);
  const auto channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[3], nullptr, 10)));
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(channel), _O_WRONLY | _O_BINARY);
  if (def == nullptr || fd < 0) std::_Exit(1);
  CheckContext context{argv[4], std::strtod(argv[5], nullptr), std::strtod(argv[6], nullptr), nullptr};
  // The parent read the file before; reading it again cannot fail unless it changed.
  std::unique_ptr<const Expectations> expect;
  if (argv[7][0] != '\0') {
    try {
      expect = std::make_unique<const Expectations>(LoadExpectations(argv[7]));
    } catch (const std::exception& e) {
      Probe(fd, context).Fail(std::string("the checker itself failed: ") + e.what());
    }
    context.expect = expect.get();
  }
  RunCheckHere(*def, context, fd);
}

}  // namespace ccdcheck
