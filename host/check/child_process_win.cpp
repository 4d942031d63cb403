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
#include "loader/windows_process.h"

namespace ccdcheck {
namespace {

// argv[1] of a child; the rest are the check's id, the channel's handle, the
// module's path, the time scale, the tolerance and the expectations file.
constexpr const char* kChildFlag = "--ccdcheck-child";
constexpr int kChildArgs = 8;
// Pipe buffers: a child rarely waits for the parent to read.
constexpr DWORD kPipeBytes = 64 * 1024;
std::string LastError(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(::GetLastError());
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
    const std::string self = ccdhost::ThisExecutable();
    if (self.empty()) throw std::runtime_error(LastError("GetModuleFileName"));
    std::string command = ccdhost::QuoteArgument(self);
    for (const std::string& arg :
         {std::string(kChildFlag), def.info.id, std::to_string(reinterpret_cast<uintptr_t>(channelWrite)),
          context.modulePath, Str(context.timeScale), Str(context.toleranceS), expectPath}) {
      command += ' ';
      command += ccdhost::QuoteArgument(arg);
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
    if (job_ != nullptr) ::TerminateJobObject(job_, ccdhost::kKilledExitCode);
    ChildEnd end;
    if (ccdhost::IsExceptionCode(code) && code != ccdhost::kKilledExitCode) {
      end.crashed = true;
      end.cause = ccdhost::ExceptionText(code);
    } else {
      end.exitStatus = static_cast<int>(code);
    }
    end_ = end;
    return end_;
  }

  void Kill() noexcept override {
    if (job_ != nullptr) ::TerminateJobObject(job_, ccdhost::kKilledExitCode);
    ::TerminateProcess(process_, ccdhost::kKilledExitCode);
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
  ccdhost::EndOnUnhandledFaults();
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
