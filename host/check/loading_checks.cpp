// Loading: the module opens as a host opens it, exports its two entry points and
// nothing else, makes independent objects, and survives repeated loading.
#include <algorithm>
#include <cstdint>

#include "host/check/checks.h"
#include "host/check/child_process.h"
#include "host/check/flows.h"
#include "host/check/memory_figures.h"
#include "host/check/platform_library.h"
#include "host/check/subject.h"
#include "loader/module_image.h"

namespace ccdcheck {
namespace {

// LoadCycles fails once handle growth reaches half this count, so with 100 cycles a growth of 49
// passes and 50 fails.
constexpr int kLoadCycles = 100;
// Listed by name in a warning; the rest are counted.
constexpr size_t kExportsNamed = 5;

// Callers use the returned handle without testing it, so they count on Probe::Fail not coming back
// when the library could not be opened.
void* OpenOrFail(Probe& probe) {
  const OpenedLibrary opened =
      probe.Call(kLoadCall, CallKind::kCall, [&] { return OpenLibrary(probe.context().modulePath); });
  if (opened.handle == nullptr) probe.Fail(opened.error);
  return opened.handle;
}

std::string OpensLocally(Probe& probe) {
  void* handle = OpenOrFail(probe);
  probe.Call(kUnloadCall, CallKind::kCall, [&] { CloseLibrary(handle); });
  return Str("opens with ", kOpenDescription, " and closes again");
}

// Both names are looked up before the verdict, so a module lacking both gets one failure naming
// the two, joined by " and ".
std::string EntryPoints(Probe& probe) {
  void* handle = OpenOrFail(probe);
  std::string missing;
  for (const char* name : {TELVO_NEW_PLUGIN_SYMBOL, TELVO_DELETE_PLUGIN_SYMBOL}) {
    if (!HasSymbol(handle, name)) missing += (missing.empty() ? "" : " and ") + std::string(name);
  }
  if (!missing.empty()) probe.Fail("does not export " + missing);
  return "exports " TELVO_NEW_PLUGIN_SYMBOL " and " TELVO_DELETE_PLUGIN_SYMBOL;
}

// Works from the module's path and not from an opened handle. An unreadable table is a failure,
// while surplus symbols only lead to a warning.
std::string OnlyEntryPointsExported(Probe& probe) {
  probe.Step("reading the export table");
  const ccdhost::ExportTable exports = ccdhost::ReadExports(probe.context().modulePath);
  if (!exports.error.empty()) probe.Fail("cannot read the export table: " + exports.error);
  std::vector<std::string> others;
  for (const std::string& name : exports.names) {
    if (name != TELVO_NEW_PLUGIN_SYMBOL && name != TELVO_DELETE_PLUGIN_SYMBOL) others.push_back(name);
  }
  if (others.empty()) return "exports no symbol besides the two entry points";
  // Sorting makes the warning independent of the table's order. It goes by the raw names, before
  // Demangle, so the demangled list may not look alphabetical.
  std::sort(others.begin(), others.end());
  std::string listed;
  for (size_t i = 0; i < std::min(others.size(), kExportsNamed); ++i) {
    listed += (i == 0 ? "" : ", ") + ccdhost::Demangle(others[i]);
  }
  // With 8 surplus symbols the text names five and ends in "and 3 more"; with exactly 5 nothing is
  // appended.
  if (others.size() > kExportsNamed) listed += Str(" and ", others.size() - kExportsNamed, " more");
  probe.Warn(Str("exports ", others.size(), " symbol", others.size() == 1 ? "" : "s",
                 " besides the two entry points: ", listed));
  return "";
}

// Two open objects' frame buffers neither coincide nor overlap, and what is
// written into one stays out of the other, either way round.
void BuffersApart(Camera& a, Camera& b, const Sensor& sensor, const char* when) {
  Probe& probe = a.probe();
  uint16_t* pixelsA = a.Buffer();
  uint16_t* pixelsB = b.Buffer();
  const int64_t n = sensor.pixels();
  // Compared as integers, because C++ leaves the order of pointers into different arrays
  // unspecified.
  const auto at = [](const uint16_t* p) { return reinterpret_cast<uintptr_t>(p); };
  const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(uint16_t);
  // Half-open ranges overlap when each starts before the other ends, which includes equal
  // addresses. With 200 bytes each and A at 1000, B at 1198 overlaps, but B at 1200 only adjoins,
  // since 1200 < 1200 is false.
  if (at(pixelsA) < at(pixelsB) + bytes && at(pixelsB) < at(pixelsA) + bytes) {
    probe.Fail(Str("two open objects share frame buffer memory ", when));
  }
  FillCanary(pixelsA, 0, n, 0);
  // B is filled after A and before either is checked, so a fill of B that reaches A's memory
  // replaces canary 0 there. This finds memory shared under two different addresses, which the
  // range test above cannot see.
  FillCanary(pixelsB, 0, n, 1);
  if (FirstChanged(pixelsA, 0, n, 0) >= 0 || FirstChanged(pixelsB, 0, n, 1) >= 0) {
    probe.Fail(Str("writing one object's frame buffer changed the other's ", when));
  }
}

// The state builds up from step to step: A is opened and exposing while B is still closed, then
// both are open and reconnected in turn, then A goes away while B must carry on. The option values
// are read from A once and serve both objects.
std::string TwoObjectsIndependent(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera a(probe, *module);
  Camera b(probe, *module);
  if (a.get() == b.get()) probe.Fail("NewPlugIn returned the same object twice");
  const ConnectValues values = ReadOptionTables(a).FirstConnectChoices();

  probe.Step("opening the first object only");
  a.OpenOrFail(values);
  if (b.Buffer() != nullptr) probe.Fail("opening one object gave the other a frame buffer");
  const Sensor sensor = a.SensorOrFail();
  // Long enough to be still running when B is polled; a short exposure could be over by then and
  // hide a status shared between the objects.
  const Exposure longLight = FullFrame(sensor, kLongExposure, 1);
  if (const int32_t r = a.Start(longLight); r != ResultOk) {
    probe.Fail("StartExposure refused a " + Describe(longLight) + " with " + ccdhost::ResultName(r));
  }
  a.Poll();
  if (const StatusAnswer s = b.Poll(); s.status != StatusIdle) {
    probe.Fail(Str("an exposure on one object shows in the other, which reports ", StatusWord(s.status)));
  }

  probe.Step("opening the second object");
  b.OpenOrFail(values);
  // Reconnected objects too: a module may hand out its buffers differently then.
  struct Reconnect {
    const char* when;
    Camera* camera;  // null: as they are
    bool close;      // Close before Open, or Open on the open camera
  };
  // Each step starts from what the previous one left and ends with both objects open, which
  // BuffersApart needs in order to write to both buffers.
  const Reconnect steps[] = {{"with both objects open", nullptr, false},
                             {"after the first object's Close and Open", &a, true},
                             {"after the second object's Close and Open", &b, true},
                             {"after Open on the open first object", &a, false},
                             {"after Open on the open second object", &b, false}};
  for (const Reconnect& step : steps) {
    probe.Step(Str("writing both frame buffers ", step.when));
    if (step.camera != nullptr) {
      if (step.close) step.camera->Close();
      step.camera->OpenOrFail(values);
    }
    // BuffersApart asks for both pointers anew, so a buffer that moved during the reconnect is
    // tested at its present address.
    BuffersApart(a, b, sensor, step.when);
  }
  // Taken after the last reconnect, since that may have given B another buffer. From here on B is
  // left open, and its pointer must stay the same through A's Close and Delete.
  uint16_t* pixelsB = b.Buffer();

  probe.Step("closing and deleting the first object");
  a.Abort();
  a.Close();
  if (b.Buffer() != pixelsB) probe.Fail("closing one object changed the other's frame buffer");
  a.Delete();
  b.Poll();
  if (b.Buffer() != pixelsB) probe.Fail("deleting one object changed the other's frame buffer");
  b.Close();
  return "two objects keep separate exposures and frame buffers, reconnected or not";
}

// Calls the entry point directly with null, then makes a new object and polls it without opening
// it, to show that the module still answers.
std::string DeleteNull(Probe& probe) {
  auto module = LoadOrSkip(probe);
  const DeletePlugInFn deletePlugIn = module->deletePlugIn();
  probe.Step("DeletePlugIn(nullptr)");
  probe.Call("DeletePlugIn", CallKind::kCall, [&] { deletePlugIn(nullptr); });
  Camera camera(probe, *module);
  camera.Poll();
  return "DeletePlugIn(nullptr) returns and the module goes on working";
}

std::string LoadCycles(Probe& probe) {
  // Taken before the first load, so handles that the module keeps from its first cycle count as
  // growth too. Where the platform cannot tell the figure, both readings are -1, the growth is 0
  // and the check passes.
  const int64_t handlesBefore = MeasureMemory().handles;
  ConnectValues values;
  for (int cycle = 1; cycle <= kLoadCycles; ++cycle) {
    probe.Step(Str("load cycle ", cycle, " of ", kLoadCycles));
    auto module = LoadOrSkip(probe);
    {
      // The inner scope ends the camera before the module is unloaded below; its DeletePlugIn call
      // needs the module's code still loaded.
      Camera camera(probe, *module);
      // Read in the first cycle only and reused in the later ones, after the module they were read
      // from has been unloaded.
      if (cycle == 1) values = ReadOptionTables(camera).FirstConnectChoices();
      camera.OpenOrFail(values);
      camera.Close();
    }
    // Reset by hand inside probe.Call, so that the unload runs as a call of its own under the
    // probe and not unnoticed at the end of the loop body.
    probe.Call(kUnloadCall, CallKind::kCall, [&] { module.reset(); });
  }
  const int64_t handlesAfter = MeasureMemory().handles;
  // One leaked handle per cycle shows as a growth near the cycle count.
  if (handlesAfter - handlesBefore >= kLoadCycles / 2) {
    probe.Fail(Str(kHandlesName, " grew from ", handlesBefore, " to ", handlesAfter, " over ", kLoadCycles,
                   " load cycles"));
  }
  return Str(kLoadCycles, " cycles of ", kLoadCall, ", NewPlugIn, Open, Close, DeletePlugIn, ", kUnloadCall);
}

}  // namespace

void AddLoadingChecks(CheckList& checks) {
  const char* g = "Loading";
  // These three say why a module does not load, so they run whether it does or not.
  checks.push_back({{"loading.dlopen", g, Str("opens with ", kOpenDescription)}, OpensLocally, false});
  checks.push_back({{"loading.entry_points", g, "exports NewPlugIn and DeletePlugIn"}, EntryPoints, false});
  checks.push_back({{"loading.exports", g, "exports nothing else"}, OnlyEntryPointsExported, false});
  // From here on the last field is left at its default; these checks get their module through
  // LoadOrSkip.
  checks.push_back({{"loading.two_objects", g, "NewPlugIn twice gives independent objects"},
                    TwoObjectsIndependent});
  checks.push_back({{"loading.delete_null", g, "DeletePlugIn(nullptr) is harmless"}, DeleteNull});
  // The title spells out the cycle count, so it has to change together with kLoadCycles.
  checks.push_back({{"loading.cycles", g, "100 load and unload cycles work"}, LoadCycles});
}

}  // namespace ccdcheck
