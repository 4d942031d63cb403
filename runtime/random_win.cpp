// Per-thread generator state on Windows, in a TLS slot the DLL owns while it is
// loaded. thread_local would go through the runtime's emulated TLS, whose
// per-thread records outlive FreeLibrary, so every load cycle would lose a slot.
#include "runtime/random.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ccdsim {
namespace {

constexpr LONG kNoSlot = static_cast<LONG>(TLS_OUT_OF_INDEXES);

// Constant-initialised: nothing runs at load. The slot is taken on first use.
volatile LONG slot = kNoSlot;
// Used only while the process has no TLS slot left: one sequence for all
// threads rather than taking the host down.
volatile LONG sharedState = 0;

LONG CurrentSlot() noexcept { return InterlockedCompareExchange(&slot, kNoSlot, kNoSlot); }

DWORD Slot() noexcept {
  const LONG current = CurrentSlot();
  if (current != kNoSlot) return static_cast<DWORD>(current);
  const DWORD fresh = TlsAlloc();
  if (fresh == TLS_OUT_OF_INDEXES) return fresh;
  const LONG won = InterlockedCompareExchange(&slot, static_cast<LONG>(fresh),
                                              kNoSlot);
  if (won == kNoSlot) return fresh;
  TlsFree(fresh);  // another thread got there first
  return static_cast<DWORD>(won);
}

// The state is kept in the slot's value itself, so a thread needs no storage of
// its own. A new slot reads 0 on every thread; XOR with the seed makes that 1.
uint32_t Load() noexcept {
  const DWORD index = Slot();
  const uintptr_t stored = index == TLS_OUT_OF_INDEXES
                               ? static_cast<ULONG>(InterlockedCompareExchange(&sharedState, 0, 0))
                               : reinterpret_cast<uintptr_t>(TlsGetValue(index));
  return static_cast<uint32_t>(stored) ^ kLcgSeed;
}

void Store(uint32_t state) noexcept {
  const uint32_t stored = state ^ kLcgSeed;
  const DWORD index = Slot();
  if (index == TLS_OUT_OF_INDEXES) {
    InterlockedExchange(&sharedState, static_cast<LONG>(stored));
  } else {
    TlsSetValue(index, reinterpret_cast<void*>(static_cast<uintptr_t>(stored)));
  }
}

}  // namespace

uint32_t ThreadRandomState() noexcept { return Load(); }

void SetThreadRandomState(uint32_t state) noexcept { Store(state); }

int32_t Random15() noexcept {
  uint32_t state = Load();
  const int32_t value = NextRandom15(state);
  Store(state);
  return value;
}

}  // namespace ccdsim

// The slot goes back when the DLL is unloaded, so a reload starts every thread at 1
// again. In a program this is an ordinary function the runtime never calls.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    const LONG current = ccdsim::CurrentSlot();
    if (current != ccdsim::kNoSlot) TlsFree(static_cast<DWORD>(current));
  }
  return TRUE;
}
