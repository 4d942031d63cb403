// What the driver's engine and its module host process say to each other:
// fixed-size records over a SOCK_SEQPACKET socket pair, or on Windows a
// message-mode named pipe (one record per message either way), and shared
// memory: a control page that tells the driver which module call is running
// and since when, and the frame area.
#ifndef CCDSIM_ENGINE_HOST_WIRE_H
#define CCDSIM_ENGINE_HOST_WIRE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/camera_session.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdengine::wire {

// POSIX: the host process's descriptors, set up by the driver before exec.
// The frame follows the control page in the same memory file.
inline constexpr int kSocketFd = 3;
inline constexpr int kMemoryFd = 4;
// The driver's event-loop pipe, when it gave one (Start::wake): a byte there
// after each event wakes the event loop with no driver thread in between.
inline constexpr int kWakeFd = 5;
#if defined(_WIN32)
inline constexpr const char* kHostFileName = "ccdsim-module-host.exe";
#else
inline constexpr const char* kHostFileName = "ccdsim-module-host";
#endif

// Windows: the host's command line, after its own path: the inherited pipe and
// control section handles, in decimal, and the prefix of its frame sections' names.
inline constexpr int kArgPipe = 1;
inline constexpr int kArgControl = 2;
inline constexpr int kArgFramePrefix = 3;
inline constexpr int kArgCount = 4;

inline constexpr size_t kPathBytes = 4096;
inline constexpr size_t kReasonBytes = 512;

// Written by the host around every module call; read by the driver's watch.
struct Control {
  std::atomic<uint32_t> call;              // a ModuleCall
  std::atomic<int64_t> callStartedNs;      // NowNs()
  // 1 from the host's FrameReady until the driver has copied the frame out: a
  // flag, not a message, so a frame costs no extra wake-up of the host.
  std::atomic<uint32_t> frameHeld;
  // Windows: the number in the name of the host's frame section that holds
  // the frame, a new one each time the frame outgrows it; 0 before the first.
  std::atomic<uint32_t> frameArea;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "shared between processes, the atomics must not hide a lock");
// The control page's size, and on POSIX where the frame starts.
inline constexpr size_t kFrameOffset = 4096;
static_assert(sizeof(Control) <= kFrameOffset);

// The clock of Control::callStartedNs: the steady clock, the same in every
// process of the machine (CLOCK_MONOTONIC; on Windows QueryPerformanceCounter).
inline int64_t NowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Tag : uint32_t {
  Describe = 1,  // driver: load the module, read its description, exit
  Connect,       // driver: load the module and open a camera
  Command,       // driver: a WorkerCommand
  Described,     // host: the description record
  Opened,        // host: the camera is open
  Failed,        // host: loading or opening failed, with the reason
  Event,         // host: a WorkerEvent
};

struct Start {
  Tag tag = Tag::Connect;
  uint32_t hasRun = 0;
  uint32_t wake = 0;  // kWakeFd is the driver's pipe
  ConnectOptionValues connect{};
  RunOptionValues run{};
  char path[kPathBytes] = {};
};

struct CommandRecord {
  Tag tag = Tag::Command;
  WorkerCommand command{};
};

struct Described {
  Tag tag = Tag::Described;
  CameraDescription record;
};

struct Opened {
  Tag tag = Tag::Opened;
  SensorInfo sensor{};
};

struct Failed {
  Tag tag = Tag::Failed;
  char reason[kReasonBytes] = {};
};

struct EventRecord {
  Tag tag = Tag::Event;
  WorkerEvent::Kind kind = WorkerEvent::Kind::ExposureLeft;
  uint64_t exposure = 0;
  double secondsLeft = 0;
  int32_t percent = 0;
  int32_t code = 0;
  GuideAxis axis = GuideAxis::NorthSouth;
  uint32_t pulseMs = 0;
  int32_t width = 0, height = 0;
  uint64_t pixelCount = 0;  // FrameReady: in the frame area; 0 when the module gave no buffer
  char reason[kReasonBytes] = {};
};

template <typename T>
inline constexpr bool kPlain = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;
static_assert(kPlain<Start> && kPlain<CommandRecord> && kPlain<Described> && kPlain<Opened> &&
              kPlain<Failed> && kPlain<EventRecord>);

// Large enough for any record.
inline constexpr size_t kMaxRecord = sizeof(Start) > sizeof(Described) ? sizeof(Start) : sizeof(Described);

}  // namespace ccdengine::wire

#endif
