// Memory: repeated object and connection cycles give back what they take. The
// heap in use is measured in the child itself, after a few cycles of warm-up,
// so that one-time allocations (the module's or the C++ runtime's) do not count.
#include "host/check/checks.h"
#include "host/check/heap.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

constexpr int kWarmUpCycles = 3;
constexpr int kLeakCycles = 100;
// Growth tolerated over all the cycles, whatever their number: allocator
// caches and bookkeeping. A leak of 160 bytes a cycle exceeds it.
constexpr size_t kLeakAllowanceBytes = 16 * 1024;

std::string Growth(long long bytes, const char* cycle) {
  return Str("the heap in use grew by ", bytes, " bytes over ", kLeakCycles, " cycles of ", cycle, ", ",
             bytes / kLeakCycles, " bytes per cycle (allowance ", kLeakAllowanceBytes, " bytes in all)");
}

template <typename Cycle>
std::string MeasureCycles(Probe& probe, const char* name, Cycle&& cycle) {
  for (int i = 1; i <= kWarmUpCycles; ++i) {
    probe.Step(Str("warm-up cycle ", i, " of ", name));
    cycle();
  }
  probe.Step(Str(kLeakCycles, " cycles of ", name));
  const size_t before = HeapInUse();
  for (int i = 0; i < kLeakCycles; ++i) cycle();
  const long long grown = static_cast<long long>(HeapInUse()) - static_cast<long long>(before);
  if (grown > static_cast<long long>(kLeakAllowanceBytes)) probe.Fail(Growth(grown, name));
  return Growth(grown, name);
}

std::string ObjectCycles(Probe& probe) {
  auto module = LoadOrSkip(probe);
  ConnectValues values;
  {
    Camera first(probe, *module);
    values = ReadOptionTables(first).FirstConnectChoices();
  }
  return MeasureCycles(probe, "NewPlugIn, Open, Close, Open, DeletePlugIn", [&] {
    Camera camera(probe, *module);
    camera.OpenOrFail(values);
    camera.Close();
    camera.OpenOrFail(values);
  });
}

std::string OpenCycles(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues values = ReadOptionTables(camera).FirstConnectChoices();
  return MeasureCycles(probe, "Open, Close", [&] {
    camera.OpenOrFail(values);
    camera.Close();
  });
}

}  // namespace

void AddMemoryChecks(CheckList& checks) {
  const char* g = "Memory";
  checks.push_back({{"memory.object_cycles", g, "objects made, opened twice and deleted give their memory back"},
                    ObjectCycles});
  checks.push_back({{"memory.open_cycles", g, "Open and Close on one object give their memory back"}, OpenCycles});
}

}  // namespace ccdcheck
