// One module host process on Windows: CreateProcess of the host beside the
// driver, a message-mode named pipe for the records, a section for the control
// page and sections of the host's for frames, and a job object that ends the
// host (and whatever it started) with the driver.
#include "engine/module_process.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/module_process_watch.h"
#include "loader/windows_process.h"

namespace ccdengine {
namespace {

// Room for many records each way: a driver's send never waits on the host.
constexpr DWORD kPipeBytes = 64 * 1024;
// The longest a send waits for a write the pipe did not take at once: a host
// that stopped reading is hung, and the watch ends it.
constexpr DWORD kSendWaitMs = 50;
// How long the records a process sent before it ended may take to arrive.
constexpr DWORD kDrainMs = static_cast<DWORD>(ccdhost::kHangGraceS * 1000);

std::string LastError(const std::string& what) {
  return what + " failed with error " + std::to_string(::GetLastError());
}

bool IsFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Names no other process can guess: the pipe's and the frame sections'.
std::string UniqueName() {
  static std::atomic<uint32_t> count{0};
  std::random_device random;
  return "ccdsim-module-host-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count) + "-" +
         std::to_string(random()) + std::to_string(random());
}

// Handles made inheritable for one child are inherited by any child started
// meanwhile: one start at a time in this process.
std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

HANDLE InheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

void Close(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

std::string HandleText(HANDLE handle) { return std::to_string(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

struct ModuleProcess::Handles {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE pipe = nullptr;
  HANDLE controlSection = nullptr;
  OVERLAPPED readOv{};
  OVERLAPPED writeOv{};
  bool reading = false;
  alignas(8) unsigned char readBuffer[wire::kMaxRecord];
  std::mutex sendMutex;
  std::string framePrefix;
  uint32_t frameArea = 0;  // the host's section mapped as the frame

  ~Handles() {
    if (reading) {
      ::CancelIoEx(pipe, &readOv);
      DWORD n = 0;
      ::GetOverlappedResult(pipe, &readOv, &n, TRUE);
    }
    Close(readOv.hEvent);
    Close(writeOv.hEvent);
    Close(pipe);
    Close(controlSection);
    Close(process);
    // Closing the job ends whatever is left in it.
    Close(job);
  }
};

void ModuleProcess::Closer::operator()(Handles* handles) const noexcept { delete handles; }

std::string FindModuleHost() {
  const std::string exe = ccdhost::ThisExecutable();
  const size_t slash = exe.find_last_of("\\/");
  if (slash != std::string::npos) {
    const std::string beside = exe.substr(0, slash + 1) + wire::kHostFileName;
    if (IsFile(beside)) return beside;
  }
  // Where this build made it (under Wine, the build machine's path works as it is).
#ifdef CCDSIM_MODULE_HOST_BUILT
  if (IsFile(CCDSIM_MODULE_HOST_BUILT)) return CCDSIM_MODULE_HOST_BUILT;
#endif
  return {};
}

bool ModuleProcess::running() const noexcept { return handles_ && handles_->process != nullptr; }

ModuleProcess::~ModuleProcess() {
  if (running()) Kill("");
  Release();
}

// No wake pipe here: the watcher wakes the driver (ModuleWorker::WakeThrough is POSIX only).
bool ModuleProcess::Spawn(const wire::Start& start, std::string& error, int) {
  const std::string host = FindModuleHost();
  if (host.empty()) {
    error = std::string("cannot find ") + wire::kHostFileName + " beside the driver or in the build tree";
    return false;
  }
  handles_.reset(new Handles);
  Handles& h = *handles_;
  const std::string name = UniqueName();
  h.framePrefix = "Local\\" + name + "-frame-";
  const std::string pipeName = "\\\\.\\pipe\\" + name;
  // One instance, made and connected here: no other process can be the host's end.
  h.pipe = ::CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kPipeBytes, kPipeBytes, 0,
                              nullptr);
  if (h.pipe == INVALID_HANDLE_VALUE) {
    h.pipe = nullptr;
    error = LastError("making the module host's pipe: CreateNamedPipe");
    Release();
    return false;
  }
  h.readOv.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  h.writeOv.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  h.controlSection = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, wire::kFrameOffset, nullptr);
  void* page = h.controlSection != nullptr
                   ? ::MapViewOfFile(h.controlSection, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, wire::kFrameOffset)
                   : nullptr;
  if (page == nullptr || h.readOv.hEvent == nullptr || h.writeOv.hEvent == nullptr) {
    error = LastError("making the module host's shared memory");
    Release();
    return false;
  }
  // A new section is zeros: no call running, no frame held.
  control_ = static_cast<wire::Control*>(page);

  {
    std::lock_guard lock(StartMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE client = ::CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    HANDLE control = nullptr;
    if (client == INVALID_HANDLE_VALUE || !::SetNamedPipeHandleState(client, &mode, nullptr, nullptr) ||
        (control = InheritableCopy(h.controlSection)) == nullptr) {
      error = LastError("handing the module host its pipe and shared memory");
      Close(client);
      Release();
      return false;
    }
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    // The driver's stdout may be its protocol channel: what a module prints goes to its stderr.
    HANDLE output = InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));
    std::string command = ccdhost::QuoteArgument(host) + " " + HandleText(client) + " " + HandleText(control) + " " +
                          ccdhost::QuoteArgument(h.framePrefix);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = output != nullptr ? output : nul;
    startup.hStdError = output != nullptr ? output : nul;
    PROCESS_INFORMATION info{};
    // Suspended until it is in its job; no console, so a console's Ctrl+C is the driver's alone.
    const BOOL started = ::CreateProcessA(host.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    const std::string why = started ? "" : LastError("starting " + host + ": CreateProcess");
    Close(client);
    Close(control);
    Close(nul);
    Close(output);
    if (!started) {
      error = why;
      Release();
      return false;
    }
    h.process = info.hProcess;
    h.job = ::CreateJobObjectA(nullptr, nullptr);
    if (h.job != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags =
          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
      ::SetInformationJobObject(h.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
      ::AssignProcessToJobObject(h.job, h.process);
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
  }
  if (!Send(start)) {
    Reap(0);
    error = ending_.empty() ? "the module host ended before it was given the module" : ending_;
    return false;
  }
  return true;
}

bool ModuleProcess::SendBytes(const void* data, size_t size) noexcept {
  if (!running() || handles_->pipe == nullptr) return false;
  Handles& h = *handles_;
  std::lock_guard lock(h.sendMutex);
  DWORD written = 0;
  if (::WriteFile(h.pipe, data, static_cast<DWORD>(size), &written, &h.writeOv)) return written == size;
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(h.writeOv.hEvent, kSendWaitMs) != WAIT_OBJECT_0) ::CancelIoEx(h.pipe, &h.writeOv);
  return ::GetOverlappedResult(h.pipe, &h.writeOv, &written, TRUE) && written == size;
}

ModuleProcess::Got ModuleProcess::Receive(void* buffer, size_t& bytes, int timeoutMs) {
  if (!running()) return Got::Ended;
  Handles& h = *handles_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    DWORD n = 0;
    bool got = false;
    bool broken = false;
    if (!h.reading) {
      if (::ReadFile(h.pipe, h.readBuffer, sizeof h.readBuffer, nullptr, &h.readOv)) {
        got = ::GetOverlappedResult(h.pipe, &h.readOv, &n, FALSE) != 0;
      } else if (::GetLastError() == ERROR_IO_PENDING) {
        h.reading = true;
      } else if (::GetLastError() != ERROR_MORE_DATA) {
        broken = true;
      }
    }
    if (h.reading) {
      int wait = MsToNextLook();
      if (timeoutMs >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait));
      }
      const HANDLE objects[] = {h.readOv.hEvent, h.process};
      DWORD woke = ::WaitForMultipleObjects(2, objects, FALSE, static_cast<DWORD>(wait));
      if (woke == WAIT_OBJECT_0 + 1) {
        // Ended: what it sent before is still read, up to the pipe's break.
        if (::WaitForSingleObject(h.readOv.hEvent, kDrainMs) == WAIT_OBJECT_0) woke = WAIT_OBJECT_0;
      }
      if (woke == WAIT_OBJECT_0) {
        h.reading = false;
        if (::GetOverlappedResult(h.pipe, &h.readOv, &n, FALSE)) {
          got = true;
        } else if (::GetLastError() != ERROR_MORE_DATA) {
          broken = true;
        }
      } else if (woke == WAIT_OBJECT_0 + 1) {
        broken = true;
      } else if (woke == WAIT_FAILED) {
        Kill(LastError("waiting on the module host"));
        return Got::Ended;
      }
    }
    if (got) {
      std::memcpy(buffer, h.readBuffer, n);
      bytes = n;
      return Got::Record;
    }
    if (broken) {
      // The other end is closed: the process is ending, or has closed its pipe.
      Reap(static_cast<int>(ccdhost::kHangGraceS * 1000));
      return Got::Ended;
    }
    if (KillIfHung()) return Got::Ended;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return Got::Timeout;
  }
}

void ModuleProcess::Kill(const std::string& why) {
  if (ending_.empty()) ending_ = why;
  if (running()) {
    if (handles_->job != nullptr) ::TerminateJobObject(handles_->job, ccdhost::kKilledExitCode);
    ::TerminateProcess(handles_->process, ccdhost::kKilledExitCode);
  }
  Reap(-1);
}

void ModuleProcess::Reap(int graceMs) {
  if (!running()) return;
  Handles& h = *handles_;
  if (::WaitForSingleObject(h.process, graceMs < 0 ? INFINITE : static_cast<DWORD>(graceMs)) != WAIT_OBJECT_0) {
    if (ending_.empty()) ending_ = NotEndedText(graceMs);
    ::TerminateProcess(h.process, ccdhost::kKilledExitCode);
    ::WaitForSingleObject(h.process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(h.process, &code);
  // What it started goes with it.
  if (h.job != nullptr) ::TerminateJobObject(h.job, ccdhost::kKilledExitCode);
  if (control_ != nullptr) {
    const uint32_t raw = control_->call.load(std::memory_order_acquire);
    lastCall_ = raw < kModuleCallCount ? static_cast<ModuleCall>(raw) : ModuleCall::None;
  }
  Describe(code);
  Close(h.process);
}

void ModuleProcess::Describe(uint32_t exitCode) {
  if (!ending_.empty()) return;
  const bool inCall = lastCall_ != ModuleCall::None;
  if (ccdhost::IsExceptionCode(exitCode) && exitCode != ccdhost::kKilledExitCode) {
    ending_ = CrashedText(lastCall_, ccdhost::ExceptionText(exitCode));
  } else if (exitCode != 0 || inCall) {
    ending_ = ExitedText(lastCall_, static_cast<int>(exitCode));
  }
}

const uint16_t* ModuleProcess::Frame(size_t bytes) {
  if (!handles_ || control_ == nullptr || bytes == 0) return nullptr;
  Handles& h = *handles_;
  const uint32_t area = control_->frameArea.load(std::memory_order_acquire);
  if (area == 0) return nullptr;
  if (area != h.frameArea || bytes > mapped_) {
    if (frame_ != nullptr) ::UnmapViewOfFile(frame_);
    frame_ = nullptr;
    h.frameArea = 0;
    mapped_ = 0;
    HANDLE section = ::OpenFileMappingA(FILE_MAP_READ, FALSE, (h.framePrefix + std::to_string(area)).c_str());
    if (section == nullptr) return nullptr;
    // Fails for a section smaller than the frame said to be in it.
    void* at = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, bytes);
    ::CloseHandle(section);
    if (at == nullptr) return nullptr;
    frame_ = at;
    h.frameArea = area;
    mapped_ = bytes;
  }
  return static_cast<const uint16_t*>(frame_);
}

void ModuleProcess::ReleaseFrame() noexcept {
  if (control_ != nullptr) control_->frameHeld.store(0, std::memory_order_release);
}

void ModuleProcess::Release() {
  if (frame_ != nullptr) ::UnmapViewOfFile(frame_);
  frame_ = nullptr;
  if (control_ != nullptr) ::UnmapViewOfFile(control_);
  control_ = nullptr;
  mapped_ = 0;
  handles_.reset();
}

}  // namespace ccdengine
