// Allocation failure at every point: this program replaces every form of the
// global allocation functions and refuses the k-th allocation, for each k in
// turn, while a host session runs through the entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "plugin/telvo_ccd_plugin.h"
#include "tests/support/fake_clock.h"

extern "C" CTelvoCCDPlugIn* NewPlugIn() noexcept;
extern "C" void DeletePlugIn(CTelvoCCDPlugIn* plugIn) noexcept;

namespace {

// Allocation bookkeeping. `refuseAt` 0 refuses nothing; counting runs only
// while `counting` is set, so that the test framework's own allocations
// outside a session neither count nor fail.
std::atomic<bool> counting{false};
std::atomic<long> attempts{0};
std::atomic<long> refuseAt{0};
std::atomic<bool> refused{false};
std::atomic<long> liveBlocks{0};

// True when this allocation is the one to refuse.
bool Refuse() noexcept {
  if (!counting.load()) return false;
  const long n = ++attempts;
  if (n != refuseAt.load()) return false;
  refused = true;
  return true;
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

// Over-aligned blocks: msvcrt has no posix_memalign, and its aligned blocks
// must go back through _aligned_free.
void* AllocateAligned(std::size_t size, std::size_t alignment) noexcept {
#if defined(_WIN32)
  return _aligned_malloc(size, alignment);
#else
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
#endif
}

void FreeAligned(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (Refuse()) return nullptr;
  if (size == 0) size = 1;
  void* p = alignment <= kDefault ? std::malloc(size) : AllocateAligned(size, alignment);
  if (p != nullptr) ++liveBlocks;
  return p;
}

void Release(void* p, std::size_t alignment = kDefault) noexcept {
  if (p == nullptr) return;
  --liveBlocks;
  if (alignment <= kDefault) {
    std::free(p);
  } else {
    FreeAligned(p);
  }
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, kDefault); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, kDefault); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, kDefault); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, kDefault); }
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}

namespace {

constexpr int32_t kSensorWidth = 768;
constexpr int32_t kSensorHeight = 512;

// What one host session saw. The session allocates nothing itself and calls
// no test framework code, so that every allocation in it is the module's.
struct Session {
  static constexpr int kMaxEntries = 64;
  bool newPlugInNull[2] = {false, false};
  const char* faults[kMaxEntries] = {};  // contract breaks, in order
  int faultCount = 0;
  const char* allocators[kMaxEntries] = {};  // operation of each allocation attempt
  int allocatorCount = 0;

  const char* FirstFault() const { return faultCount > 0 ? faults[0] : "none"; }
  // The operation that made allocation `k` (1-based), or null.
  const char* Allocator(long k) const {
    return k >= 1 && k <= allocatorCount ? allocators[k - 1] : nullptr;
  }
};

void Expect(Session& s, bool ok, const char* what) {
  if (!ok && s.faultCount < Session::kMaxEntries) s.faults[s.faultCount++] = what;
}

// Runs one operation and files the allocations it attempted under its name.
template <typename F>
auto Step(Session& s, const char* name, F&& f) {
  const long before = attempts.load();
  auto result = f();
  for (long i = before; i < attempts.load() && s.allocatorCount < Session::kMaxEntries; ++i) {
    s.allocators[s.allocatorCount++] = name;
  }
  return result;
}

// Reads a frame out until done; false when it does not finish in time.
bool ReadOut(Session& s, CTelvoCCDPlugIn& camera) {
  for (int call = 0; call < 25; ++call) {
    int16_t done = 0;
    int32_t percent = -1;
    const int32_t result = Step(s, "ReadImage", [&] { return camera.ReadImage(&done, &percent); });
    if (result != ResultOk) return false;
    if (done == 1) return percent == 100;
  }
  return false;
}

// Opens; on a refused buffer checks that the camera is closed, unchanged and
// usable, then opens again (only one allocation is ever refused).
void OpenChecked(Session& s, CTelvoCCDPlugIn& camera, const ConnectOptionValues& options) {
  int32_t before[4] = {-1, -1, -1, -1};
  camera.GetSubframe(&before[0], &before[1], &before[2], &before[3]);
  int32_t statusBefore = 0;
  int16_t shutterBefore = 0;
  camera.GetStatus(&statusBefore, &shutterBefore);

  const int32_t result = Step(s, "Open", [&] { return camera.Open(0, &options); });
  if (result == ResultOk) {
    Expect(s, camera.GetImageBuffer() != nullptr, "Open succeeded without a buffer");
    return;
  }
  Expect(s, result == ErrOutOfMemory, "Open failed with a code other than ErrOutOfMemory");
  Expect(s, camera.GetImageBuffer() == nullptr, "failed Open left a buffer");

  int32_t after[4] = {-1, -1, -1, -1};
  camera.GetSubframe(&after[0], &after[1], &after[2], &after[3]);
  Expect(s, after[0] == before[0] && after[1] == before[1] && after[2] == before[2] &&
                after[3] == before[3],
         "failed Open changed the subframe");
  int32_t status = 0;
  int16_t shutter = 0;
  camera.GetStatus(&status, &shutter);
  Expect(s, status == statusBefore, "failed Open changed the exposure state");

  int16_t done = 0;
  int32_t percent = -1;
  Expect(s, camera.ReadImage(&done, &percent) == ErrNotOpen && done == 1,
         "ReadImage after failed Open");
  const RunOptionValues delayOff{0};
  Expect(s, camera.SetRunOptions(&delayOff) == ErrNotOpen, "SetRunOptions after failed Open");

  const int32_t retry = Step(s, "Open", [&] { return camera.Open(0, &options); });
  Expect(s, retry == ResultOk && camera.GetImageBuffer() != nullptr,
         "Open after a failed Open did not recover");
}

// A host session with two objects: create, connect, expose, read out,
// reconnect while exposing, close and destroy.
Session RunSession() {
  Session s;
  CTelvoCCDPlugIn* cameras[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    cameras[i] = Step(s, "NewPlugIn", [] { return NewPlugIn(); });
    s.newPlugInNull[i] = cameras[i] == nullptr;
  }
  const ConnectOptionValues options{1, 3};
  for (CTelvoCCDPlugIn* camera : cameras) {
    if (camera == nullptr) continue;
    CameraDescription description{};
    int16_t flags[3] = {};
    camera->GetDescription(&description, &flags[0], &flags[1], &flags[2]);
    OpenChecked(s, *camera, options);

    // A light frame over the brightest star, so that the star field runs too.
    const int32_t started = Step(s, "StartExposure", [&] {
      return camera->StartExposure(0, 480, 352, 64, 64, 1, 1, 1, 0, 0);
    });
    Expect(s, started == ResultOk, "StartExposure refused a valid subframe");
    ccdsim::fake_clock::Advance(1);
    int32_t status = 0;
    int16_t shutter = 0;
    Step(s, "GetStatus", [&] {
      camera->GetStatus(&status, &shutter);
      return 0;
    });
    Step(s, "GuideMove", [&] { return camera->GuideMove(50, -50); });
    Expect(s, ReadOut(s, *camera), "readout did not finish");

    // Reconnecting during an exposure: the refused case must keep the exposure.
    camera->StartExposure(100, 0, 0, kSensorWidth, kSensorHeight, 1, 1, 0, 0, 0);
    OpenChecked(s, *camera, options);
    Step(s, "Close", [&] {
      camera->Close();
      return 0;
    });
    Expect(s, camera->GetImageBuffer() == nullptr, "Close left a buffer");
  }
  // The second object is destroyed while open.
  if (cameras[1] != nullptr) OpenChecked(s, *cameras[1], options);
  for (CTelvoCCDPlugIn* camera : cameras) {
    Step(s, "DeletePlugIn", [&] {
      DeletePlugIn(camera);
      return 0;
    });
  }
  return s;
}

bool IsAllocatingOperation(const char* name) {
  return name != nullptr && (std::string(name) == "NewPlugIn" || std::string(name) == "Open");
}

// Runs a session with allocation `k` refused (0: none refused).
Session RunCounted(long k, long& liveBefore, bool& hit) {
  ccdsim::fake_clock::Set(1000);
  liveBefore = liveBlocks.load();
  attempts = 0;
  refused = false;
  refuseAt = k;
  counting = true;
  Session s = RunSession();
  counting = false;
  hit = refused.load();
  refuseAt = 0;
  return s;
}

// Once no allocation is refused, the session makes only the allocations the
// interface promises: one per object and one per successful Open.
TEST(AllocationFailure, OnlyNewPlugInAndOpenAllocate) {
  long liveBefore = 0;
  bool hit = false;
  const Session s = RunCounted(0, liveBefore, hit);
  EXPECT_EQ(s.faultCount, 0) << s.FirstFault();
  EXPECT_EQ(liveBlocks.load(), liveBefore);
  int news = 0, opens = 0;
  for (int i = 0; i < s.allocatorCount; ++i) {
    const std::string where = s.allocators[i];
    news += where == "NewPlugIn";
    opens += where == "Open";
    EXPECT_TRUE(IsAllocatingOperation(s.allocators[i])) << "allocation in " << where;
  }
  EXPECT_EQ(news, 2);
  EXPECT_EQ(opens, 5);  // two first opens, two reopens, the second object's last open
}

TEST(AllocationFailure, EveryAllocationRefusedInTurnFailsCleanly) {
  long liveBefore = 0;
  bool hit = false;
  const long clean = RunCounted(0, liveBefore, hit).allocatorCount;
  ASSERT_GT(clean, 0);

  long k = 1;
  for (;; ++k) {
    SCOPED_TRACE("refusing allocation " + std::to_string(k));
    const Session s = RunCounted(k, liveBefore, hit);
    EXPECT_EQ(s.faultCount, 0) << s.FirstFault();
    EXPECT_EQ(liveBlocks.load(), liveBefore) << "blocks leaked by the session";
    if (!hit) break;
    const char* where = s.Allocator(k);
    EXPECT_TRUE(IsAllocatingOperation(where)) << "allocation in " << (where ? where : "?");
    // A refused NewPlugIn is exactly one null object; any other refusal none.
    const int nulls = s.newPlugInNull[0] + s.newPlugInNull[1];
    EXPECT_EQ(nulls, where != nullptr && std::string(where) == "NewPlugIn" ? 1 : 0);
    if (k > 4 * clean) break;  // a session whose allocations keep growing
  }
  // Every allocation of a clean session was refused once, and the first k
  // beyond them met none.
  EXPECT_EQ(k, clean + 1);
}

}  // namespace
