// The module host's channel on Windows: the driver's named pipe and control
// section, inherited as handles named on the command line, and frame sections
// this process makes, named after the prefix the driver gave. The driver's job
// object ends this process with the driver.
#include "engine/host_channel.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader/windows_process.h"

namespace ccdengine {
namespace {

HANDLE pipe = nullptr;
OVERLAPPED readOv{};
OVERLAPPED writeOv{};
bool reading = false;
// What a read that outlived its wait brings in; copied out when it completes.
alignas(8) unsigned char readBuffer[wire::kMaxRecord];
std::string framePrefix;
HANDLE frameSection = nullptr;
uint32_t frameArea = 0;

HANDLE HandleArg(const char* text) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(text, nullptr, 10)));
}

}  // namespace

bool HostChannel::Open(int argc, char** argv) {
  ccdhost::EndOnUnhandledFaults();
  if (argc != wire::kArgCount) return false;
  pipe = HandleArg(argv[wire::kArgPipe]);
  const HANDLE control = HandleArg(argv[wire::kArgControl]);
  framePrefix = argv[wire::kArgFramePrefix];
  // Nothing a module starts may hold the driver's channel open.
  ::SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  readOv.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  writeOv.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  void* page = ::MapViewOfFile(control, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, wire::kFrameOffset);
  ::CloseHandle(control);
  if (page == nullptr || readOv.hEvent == nullptr || writeOv.hEvent == nullptr) return false;
  control_ = static_cast<wire::Control*>(page);
  return true;
}

bool HostChannel::Send(const void* record, size_t bytes) noexcept {
  DWORD written = 0;
  if (!::WriteFile(pipe, record, static_cast<DWORD>(bytes), &written, &writeOv)) {
    if (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(pipe, &writeOv, &written, TRUE)) return false;
  }
  return written == bytes;
}

HostChannel::Got HostChannel::Receive(void* buffer, size_t& bytes, int timeoutMs) noexcept {
  for (;;) {
    DWORD n = 0;
    if (!reading) {
      if (::ReadFile(pipe, readBuffer, sizeof readBuffer, &n, &readOv)) {
        std::memcpy(buffer, readBuffer, n);
        bytes = n;
        return Got::Record;
      }
      const DWORD error = ::GetLastError();
      // A record longer than any of ours is no record: skip the rest of it.
      if (error == ERROR_MORE_DATA) continue;
      if (error != ERROR_IO_PENDING) return Got::Gone;
      reading = true;
    }
    const DWORD waited = ::WaitForSingleObject(readOv.hEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (waited == WAIT_TIMEOUT) return Got::Timeout;
    reading = false;
    if (waited != WAIT_OBJECT_0) return Got::Gone;
    if (::GetOverlappedResult(pipe, &readOv, &n, FALSE)) {
      std::memcpy(buffer, readBuffer, n);
      bytes = n;
      return Got::Record;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return Got::Gone;
  }
}

// The Windows driver's watcher thread reads the events and wakes its event
// loop: no pipe is handed over, and there is nothing to write to.
void HostChannel::WakeThrough(bool) noexcept {}
void HostChannel::Wake() noexcept {}

void* HostChannel::FrameArea(size_t bytes) noexcept {
  if (bytes <= mapped_) return frame_;
  // A section cannot grow: a larger frame gets a new one, under the next name.
  const std::string name = framePrefix + std::to_string(frameArea + 1);
  const uint64_t size = bytes;
  HANDLE section = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size), name.c_str());
  // A section of that name made by anyone else is not ours to write the frame in.
  if (section != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(section);
    section = nullptr;
  }
  if (section == nullptr) return nullptr;
  void* at = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
  if (at == nullptr) {
    ::CloseHandle(section);
    return nullptr;
  }
  if (frame_ != nullptr) ::UnmapViewOfFile(frame_);
  if (frameSection != nullptr) ::CloseHandle(frameSection);
  frame_ = at;
  mapped_ = bytes;
  frameSection = section;
  ++frameArea;
  control_->frameArea.store(frameArea, std::memory_order_release);
  return frame_;
}

}  // namespace ccdengine
