// Memory: whatever a host repeats gives back what it takes. Each cycle kind is
// measured in the child itself, after a few cycles of warm-up so that one-time
// allocations (the module's or the C++ runtime's) do not count, on every
// measure the platform offers: the heap in use, the address space (mapped
// memory and thread stacks), the memory mapped outside the heap, the thread
// count and the open handles (file descriptors on Linux).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/memory_figures.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

constexpr int kWarmUpCycles = 3;
// Runs of cycles measured one after the other (see MeasureCycles).
constexpr int kRuns = 2;
// Cycles a run of the cheap operations, and of exposures, which take a few polls each.
constexpr int kCycles = 100;
constexpr int kExposureCycles = 40;
// Growth tolerated over a run, whatever its number of cycles: allocator caches
// and bookkeeping. 16 KiB of heap lets no 410-byte leak per exposure through.
constexpr int64_t kHeapAllowanceBytes = 16 * 1024;
// The allocator's top of heap moves in steps of 132 KiB; a leak of one page
// per cheap cycle, or two per exposure (any mapping or thread stack is more),
// exceeds it.
constexpr int64_t kAddressSpaceAllowanceBytes = 256 * 1024;
// A thread or descriptor left behind by every cycle shows as a growth near the
// cycle count; one that a module parks for a moment does not.
constexpr int kCountAllowanceDivisor = 2;
// Hundredths of a second.
constexpr uint32_t kCycleExposure = 1;

struct Measure {
  const char* what;
  int64_t MemoryFigures::*field;
  const char* unit;
  int64_t allowance;  // in all, or <0: the cycle count divided by kCountAllowanceDivisor
};

const Measure kMeasures[] = {
    {"the heap in use", &MemoryFigures::heapBytes, "bytes", kHeapAllowanceBytes},
    {"the address space", &MemoryFigures::addressSpaceBytes, "bytes", kAddressSpaceAllowanceBytes},
    {"the mapped memory", &MemoryFigures::mappedBytes, "bytes", kAddressSpaceAllowanceBytes},
    {"the thread count", &MemoryFigures::threads, "threads", -1},
    {"the " CCDCHECK_HANDLES_NAME, &MemoryFigures::handles, "handles", -1},
};

// Two runs of `cycles` cycles each: a measure fails when it grew beyond its
// allowance in both. A steady leak grows in each run; a cache that fills once
// (a thread stack kept for reuse, a new heap segment) grows in one only.
std::string MeasureCycles(Probe& probe, const std::string& name, int cycles, const std::function<void()>& cycle) {
  for (int i = 1; i <= kWarmUpCycles; ++i) {
    probe.Step(Str("warm-up cycle ", i, " of ", name));
    cycle();
  }
  // The first measurement's own one-time allocations stay out of the figures.
  MeasureMemory();
  MemoryFigures marks[kRuns + 1];
  marks[0] = MeasureMemory();
  for (int run = 1; run <= kRuns; ++run) {
    probe.Step(Str("run ", run, " of ", kRuns, ": ", cycles, " cycles of ", name));
    for (int i = 0; i < cycles; ++i) cycle();
    marks[run] = MeasureMemory();
  }
  std::string grew;
  std::string failed;
  std::string still;  // measures that did not grow
  std::string skipped;
  for (const Measure& m : kMeasures) {
    int64_t growth[kRuns];
    int64_t total = 0;
    int64_t least = INT64_MAX;
    bool measured = true;
    for (int run = 0; run < kRuns; ++run) {
      const int64_t from = marks[run].*m.field;
      const int64_t to = marks[run + 1].*m.field;
      measured = measured && from >= 0 && to >= 0;
      growth[run] = to - from;
      total += growth[run];
      least = std::min(least, growth[run]);
    }
    if (!measured) {
      skipped += Str(skipped.empty() ? "" : ", ", m.what);
      continue;
    }
    const int64_t allowance = m.allowance >= 0 ? m.allowance : cycles / kCountAllowanceDivisor;
    std::string runs;
    for (int run = 0; run < kRuns; ++run) runs += Str(run == 0 ? "" : " and ", growth[run]);
    const std::string text = Str(m.what, " grew by ", runs, " ", m.unit, " in two runs (", total / (kRuns * cycles),
                                 " ", m.unit, " per cycle, allowance ", allowance, " ", m.unit, " a run)");
    if (least > allowance) failed += (failed.empty() ? "" : "; ") + text;
    if (m.field == &MemoryFigures::heapBytes || total > 0) {
      grew += (grew.empty() ? "" : "; ") + text;
    } else {
      still += (still.empty() ? "" : ", ") + std::string(m.what);
    }
  }
  if (!failed.empty()) probe.Fail(Str("over two runs of ", cycles, " cycles of ", name, ": ", failed));
  return Str(kRuns, " x ", cycles, " cycles of ", name, ": ", grew, still.empty() ? "" : "; " + still + " did not grow",
             skipped.empty() ? "" : "; not measured here: " + skipped);
}

struct Connected {
  std::unique_ptr<ccdhost::LoadedModule> module;
  ConnectValues values;
};

Connected LoadAndRead(Probe& probe) {
  Connected c{LoadOrSkip(probe), {}};
  Camera first(probe, *c.module);
  c.values = ReadOptionTables(first).FirstConnectChoices();
  return c;
}

std::string ObjectCycles(Probe& probe) {
  Connected c = LoadAndRead(probe);
  return MeasureCycles(probe, "NewPlugIn, Open, Close, Open, DeletePlugIn", kCycles, [&] {
    Camera camera(probe, *c.module);
    camera.OpenOrFail(c.values);
    camera.Close();
    camera.OpenOrFail(c.values);
  });
}

std::string OpenCycles(Probe& probe) {
  Connected c = LoadAndRead(probe);
  Camera camera(probe, *c.module);
  return MeasureCycles(probe, "Open, Close", kCycles, [&] {
    camera.OpenOrFail(c.values);
    camera.Close();
  });
}

std::string ReopenCycles(Probe& probe) {
  Connected c = LoadAndRead(probe);
  Camera camera(probe, *c.module);
  camera.OpenOrFail(c.values);
  return MeasureCycles(probe, "Open on an open camera", kCycles, [&] { camera.OpenOrFail(c.values); });
}

std::string DescriptionCycles(Probe& probe) {
  Connected c = LoadAndRead(probe);
  Camera camera(probe, *c.module);
  camera.OpenOrFail(c.values);
  // Made once, so that the cycles allocate nothing of the checker's own.
  auto record = std::make_unique<CameraDescription>();
  return MeasureCycles(probe, "GetDescription", kCycles, [&] {
    std::memset(record.get(), 0, sizeof *record);
    camera.GetDescription(record.get());
  });
}

// A host's exposure without the wait: a short light frame, read out while the
// camera reports reading, and the readout phase ended by AbortExposure.
std::string ExposureCycles(Probe& probe) {
  Connected c = LoadAndRead(probe);
  Camera camera(probe, *c.module);
  camera.OpenOrFail(c.values);
  const Exposure e = FullFrame(camera.SensorOrFail(), kCycleExposure, 1);
  const std::string what = Describe(e);
  return MeasureCycles(probe, "a " + what + " read out, then AbortExposure", kExposureCycles, [&] {
    const double started = probe.Now();
    if (const int32_t r = camera.Start(e); r != ResultOk) {
      probe.Fail(Str("StartExposure refused a ", what, " with ", ccdhost::ResultName(r)));
    }
    const double limit = e.duration / 100.0 + probe.ToleranceS();
    while (camera.Poll().status == StatusExposing) {
      if (probe.Now() - started > limit) probe.Fail(Str(what, ": still exposing after ", Seconds(limit)));
      probe.SleepMs(kPollIntervalMs);
    }
    ReadOut(camera, what);
    camera.Abort();
    PollUntilIdle(camera, probe.Now(), probe.ToleranceS(), what + " after AbortExposure");
  });
}

}  // namespace

void AddMemoryChecks(CheckList& checks) {
  const char* g = "Memory";
  checks.push_back({{"memory.object_cycles", g, "objects made, opened twice and deleted give back what they take"},
                    ObjectCycles});
  checks.push_back({{"memory.open_cycles", g, "Open and Close on one object give back what they take"}, OpenCycles});
  checks.push_back({{"memory.reopen_cycles", g, "Open on an open camera gives back what it takes"}, ReopenCycles});
  checks.push_back({{"memory.description_cycles", g, "GetDescription gives back what it takes"}, DescriptionCycles});
  checks.push_back({{"memory.exposure_cycles", g, "exposures read out give back what they take"}, ExposureCycles});
}

}  // namespace ccdcheck
