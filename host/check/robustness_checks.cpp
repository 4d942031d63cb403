// Robustness: calls out of the usual order and hostile argument values. Each
// must give a negative code or a sane answer; a crash or a hang fails the check.
#include <climits>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>

#include "host/check/checks.h"
#include "host/check/flows.h"
#include "host/check/subject.h"

namespace ccdcheck {
namespace {

// ReadImage calls made after a hostile exposure was accepted; enough to finish
// any sane readout of a subframe that fits.
constexpr int kHostileReadCalls = 50;
// The kept-pointer session's exposure, in hundredths of a second.
constexpr uint32_t kSessionExposure = 10;

// What one Prepare call learned about the module, shared by the cases of a check. The probe and
// module are held by reference and must outlive it; the option values and sensor size are held by
// value, so no camera has to stay open for them.
struct Setting {
  Probe& probe;
  const ccdhost::LoadedModule& module;
  ConnectValues connect;
  RunValues run;
  Sensor sensor;
};

// Uses a throwaway camera: reads the option tables, opens with each table's first choices, takes
// the sensor size and closes again. The cases that follow then build their own Camera and start
// from a closed one.
Setting Prepare(Probe& probe, const ccdhost::LoadedModule& module) {
  Camera camera(probe, module);
  const OptionTables tables = ReadOptionTables(camera);
  camera.OpenOrFail(tables.FirstConnectChoices());
  // The sensor is asked for before Close, while the camera is still open.
  Setting s{probe, module, tables.FirstConnectChoices(), tables.FirstRunChoices(), camera.SensorOrFail()};
  camera.Close();
  return s;
}

// The header's negative results are its codes; nothing else may come back.
void SaneCode(Probe& probe, const char* operation, int32_t r) {
  // DefinedCode decides by value alone. Whether a defined code fits the situation is left to
  // ExpectCode, which takes the list of codes allowed at that point.
  if (!DefinedCode(r)) {
    probe.Fail(Str(operation, " answered ", r, ", neither ResultOk nor one of the header's negative codes"));
  }
}

// Checks one ReadImage answer in two stages. The code must be a defined one; only when it is not
// negative do the out-parameters have to be written and in range.
void SaneRead(Probe& probe, const ReadAnswer& a) {
  SaneCode(probe, "ReadImage", a.result);
  // A refused read promises nothing about done and percent, so they are not looked at.
  if (a.result < 0) return;
  if (!a.doneWritten || !a.percentWritten) probe.Fail("ReadImage answered ResultOk but left its answers unwritten");
  // Both ends count as valid: 0 % and 100 % pass, -1 and 101 fail.
  if (a.percent < 0 || a.percent > 100) probe.Fail(Str("ReadImage answered ResultOk with ", a.percent, " %"));
  if (a.done != 0 && a.done != 1) probe.Fail(Str("ReadImage answered ResultOk with done ", a.done, "; it is 0 or 1"));
}

// A 1 x 1 exposure at the smallest size; fields not named here keep the defaults of Exposure. The
// duration is in hundredths of a second, so Pixel(100) asks for one second.
Exposure Pixel(uint32_t duration) { return {.duration = duration, .width = 1, .height = 1}; }

// Scenarios, each on its own objects, named in the report when one crashes or hangs.
const std::vector<std::pair<const char*, std::function<void(Setting&)>>>& CallOrders() {
  // Built once, on the first call, and then shared. The lambdas capture nothing and reach the
  // probe, the module and the prepared values through their Setting argument, so the list can
  // outlive any single run.
  static const std::vector<std::pair<const char*, std::function<void(Setting&)>>> scenarios = {
      {"ReadImage before Open",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         SaneRead(s.probe, c.Read());
       }},
      {"StartExposure, GetStatus and AbortExposure before Open",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         // Any defined code will do here; the point is that the object survives the calls and the
         // polls between them.
         SaneCode(s.probe, "StartExposure", c.Start(Pixel(100)));
         c.Poll();
         c.Abort();
         c.Poll();
       }},
      {"Close, SetRunOptions and GuideMove before Open",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.Close();
         // Stricter than SaneCode: without an open camera only ErrNotOpen is accepted.
         ExpectCode(s.probe, "SetRunOptions", c.SetRunOptions(s.run), {ErrNotOpen}, "on a closed camera");
         SaneCode(s.probe, "GuideMove", s.probe.Call("GuideMove", CallKind::kCall, [&] { return c.get()->GuideMove(1, 1); }));
       }},
      {"ReadImage after Open, before any exposure",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         uint16_t* pixels = c.Buffer();
         // The canary goes in before the reads and is compared after them, so a read that answers
         // politely but still writes pixels is caught.
         FillCanary(pixels, 0, s.sensor.pixels());
         for (int i = 0; i < 3; ++i) SaneRead(s.probe, c.Read());
         // FirstChanged gives a pixel index, and index 0 is a real hit, so the test is for at
         // least 0 rather than for nonzero.
         if (const int64_t at = FirstChanged(pixels, 0, s.sensor.pixels()); at >= 0) {
           s.probe.Fail(Str("ReadImage before any exposure since Open wrote pixel ", at, " of the frame buffer"));
         }
       }},
      {"Close during an exposure, then GetStatus and ReadImage",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         SaneCode(s.probe, "StartExposure", c.Start(FullFrame(s.sensor, kLongExposure, 1)));
         // Nothing waits for the exposure to end, so Close arrives with it started. The poll, the
         // three reads and the abort that follow then meet a closed camera.
         c.Close();
         c.Poll();
         for (int i = 0; i < 3; ++i) SaneRead(s.probe, c.Read());
         c.Abort();
         c.Poll();
       }},
      {"Open during an exposure",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         SaneCode(s.probe, "StartExposure", c.Start(FullFrame(s.sensor, kLongExposure, 1)));
         // A second Open may succeed or run out of memory; any other code fails, even one the
         // header defines.
         ExpectCode(s.probe, "Open", c.Open(s.connect), {ResultOk, ErrOutOfMemory}, "during an exposure");
         c.Poll();
         SaneRead(s.probe, c.Read());
       }},
      {"StartExposure over a running exposure",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         SaneCode(s.probe, "StartExposure", c.Start(FullFrame(s.sensor, kLongExposure, 1)));
         // The second request differs from the first in size, one pixel against the full frame.
         // The module may refuse it or take it over, as long as the code is a defined one.
         SaneCode(s.probe, "StartExposure", c.Start(Pixel(kLongExposure)));
         c.Poll();
         c.Abort();
       }},
      {"ReadImage during an exposure",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         SaneCode(s.probe, "StartExposure", c.Start(FullFrame(s.sensor, kLongExposure, 0)));
         for (int i = 0; i < 3; ++i) SaneRead(s.probe, c.Read());
         c.Poll();
       }},
      {"AbortExposure repeated while idle",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         for (int i = 0; i < 3; ++i) c.Abort();
         // An abort with nothing to abort must not leave the camera in another state, so the poll
         // after three of them must still say idle.
         if (const StatusAnswer a = c.Poll(); a.status != StatusIdle) {
           s.probe.Fail(Str("AbortExposure on an idle camera made it report ", StatusWord(a.status)));
         }
       }},
      {"DeletePlugIn of an open camera during an exposure",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         SaneCode(s.probe, "StartExposure", c.Start(FullFrame(s.sensor, kLongExposure, 1)));
         // Deleted with no Close before it, so the module has to cope with an open camera and a
         // started exposure by itself.
         c.Delete();
       }},
      {"DeletePlugIn of an open camera",
       [](Setting& s) {
         Camera c(s.probe, s.module);
         c.OpenOrFail(s.connect);
         c.Delete();
       }},
  };
  return scenarios;
}

// Prepares once, then runs each scenario as a case of its own, so that the label tells which
// sequence was under way.
std::string CallOrder(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Setting setting = Prepare(probe, *module);
  for (const auto& [label, run] : CallOrders()) {
    probe.Case(label, [&] { run(setting); });
  }
  return Str(CallOrders().size(), " out-of-order call sequences answered with negative codes or sane answers");
}

// A request and the words for it; the words serve as case name, in the step text and in the
// messages.
struct HostileExposure {
  const char* what;
  Exposure e;
};

// Each request is aimed at a fit check that looks at too little. Origin -w with width 2w ends
// exactly at w, so an upper bound alone accepts it. Width -w times binning -1 gives w. INT32_MAX +
// INT32_MAX wraps to -2 in 32 bits, and INT32_MIN + INT32_MIN wraps to 0, both below any sensor
// width.
std::vector<HostileExposure> HostileExposures(const Sensor& s) {
  const int32_t w = s.width;
  const int32_t h = s.height;
  // Fields in order: duration, x, y, width, height, binX, binY, light.
  return {
      {"the longest duration", Exposure{UINT32_MAX, 0, 0, 1, 1, 1, 1, 0}},
      {"duration 0", Exposure{0, 0, 0, 1, 1, 1, 1, 0}},
      {"light flag -1", Exposure{1, 0, 0, 1, 1, 1, 1, -1}},
      {"light flag INT16_MIN", Exposure{1, 0, 0, 1, 1, 1, 1, INT16_MIN}},
      {"binning 0 x 0 over the full sensor", Exposure{1, 0, 0, w, h, 0, 0, 0}},
      {"binning -1 x -1 over the full sensor", Exposure{1, 0, 0, w, h, -1, -1, 0}},
      // Binning below 1 must not let through what does not fit at binning 1.
      {"binning 0 x 0 over twice the sensor", Exposure{1, 0, 0, 2 * w, 2 * h, 0, 0, 0}},
      {"binning -1 x -1 over twice the sensor", Exposure{1, 0, 0, 2 * w, 2 * h, -1, -1, 0}},
      {"binning 0 x 1 over twice the sensor's width", Exposure{1, 0, 0, 2 * w, h, 0, 1, 0}},
      {"binning 1 x 0 over twice the sensor's height", Exposure{1, 0, 0, w, 2 * h, 1, 0, 0}},
      // Fit checks in 32 bits: (x + width) x binning wraps to 0 and to 4.
      {"width 2^30 binned 4", Exposure{1, 0, 0, 1 << 30, 1, 4, 1, 0}},
      {"height 2^30 + 1 binned 4", Exposure{1, 0, 0, 1, (1 << 30) + 1, 1, 4, 0}},
      {"binning INT32_MIN x 1", Exposure{1, 0, 0, w, h, INT32_MIN, 1, 0}},
      {"binning INT32_MAX x INT32_MAX", Exposure{1, 0, 0, 1, 1, INT32_MAX, INT32_MAX, 0}},
      {"origin and size INT32_MIN", Exposure{1, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 1, 1, 0}},
      {"origin and size INT32_MAX", Exposure{1, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 1, 1, 0}},
      {"negative origin with a size spanning past the sensor", Exposure{1, -w, -h, 2 * w, 2 * h, 1, 1, 0}},
      {"negative size with binning -1", Exposure{1, 0, 0, -w, -h, -1, -1, 0}},
      {"size 0 x sensor height", Exposure{1, 0, 0, 0, h, 1, 1, 0}},
  };
}

// Sends each request to a freshly opened camera. A refusal must be ErrBadSubframe and ends the
// case; an acceptance leads on to checks of the subframe and of the readout.
std::string HostileExposureArguments(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Setting s = Prepare(probe, *module);
  int accepted = 0;
  const std::vector<HostileExposure> cases = HostileExposures(s.sensor);
  for (const HostileExposure& c : cases) {
    // An object of its own, so that a case that fails midway leaves nothing to the next.
    probe.Case(c.what, [&] {
      Camera camera(probe, *module);
      camera.OpenOrFail(s.connect);
      probe.Step(Str("StartExposure with ", c.what, " (", Describe(c.e), ")"));
      const int32_t r = camera.Start(c.e);
      ExpectCode(probe, "StartExposure", r, {ResultOk, ErrBadSubframe}, "on an open camera");
      // Polled whether the request was taken or refused, since GetStatus has to keep working after
      // both.
      camera.Poll();
      if (r < 0) return;
      ++accepted;
      // An accepted request must leave a subframe the frame buffer can hold.
      const Subframe f = camera.GetSubframe();
      // The signs are tested apart from the sums, because x = -w with width 2w has a sum that
      // fits. The sums are taken in 64 bits: in 32 bits two values of INT32_MAX would wrap to -2
      // and pass. A width or height of 0 is let through.
      if (f.x < 0 || f.y < 0 || f.width < 0 || f.height < 0 || int64_t{f.x} + f.width > s.sensor.width ||
          int64_t{f.y} + f.height > s.sensor.height) {
        camera.Abort();
        probe.Fail(Str("accepted, and GetSubframe now reports ", f.width, " x ", f.height, " at (", f.x, ", ", f.y,
                       "), outside the ", s.sensor.width, " x ", s.sensor.height, " sensor"));
      }
      // Cut short instead of waited for: UINT32_MAX hundredths of a second is about 497 days.
      camera.Abort();
      probe.Step(Str("ReadImage after StartExposure accepted ", c.what));
      // Ends at the first negative code or nonzero done. Using up the calls without done is not a
      // failure here, since only the sanity of each answer is judged.
      for (int i = 0; i < kHostileReadCalls; ++i) {
        const ReadAnswer a = camera.Read();
        SaneRead(probe, a);
        if (a.result < 0 || a.done != 0) break;
      }
    });
  }
  return Str(cases.size(), " hostile exposure requests: ", cases.size() - static_cast<size_t>(accepted),
             " refused, ", accepted, " accepted with a subframe inside the sensor");
}

// Unlike the exposure check, all cases share one camera, so they depend on order: the odd Opens
// come first, then a proper Open for the cases that follow. When everything passes, the count
// comes to 4 + 4 + 5 + 20 + 5 + 6 = 44 calls.
std::string HostileOtherArguments(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Setting s = Prepare(probe, *module);
  Camera camera(probe, *module);
  CTelvoCCDPlugIn* c = camera.get();
  int calls = 0;

  probe.Case("Open with values no choice declares", [&] {
    for (int32_t value : {-1, INT32_MIN, INT32_MAX, 12345}) {
      ConnectValues odd;
      // Every option slot gets the same odd value, so no slot is left with a declared choice. The
      // camera is not closed between rounds, so later values may reach one that is already open.
      for (int i = 0; i < kMaxConnectOptions; ++i) odd.Set(i, value);
      const int32_t r = camera.Open(odd);
      ExpectCode(probe, "Open", r, {ResultOk, ErrOutOfMemory}, Str("with undeclared values (", value, ")"));
      // The code and the frame buffer must agree: ResultOk comes with a buffer, ErrOutOfMemory
      // without one.
      if (r == ResultOk && camera.Buffer() == nullptr) {
        probe.Fail(Str("Open with undeclared values (", value, ") answered ResultOk without a frame buffer"));
      }
      if (r == ErrOutOfMemory && camera.Buffer() != nullptr) {
        probe.Fail(Str("Open with undeclared values (", value, ") answered ErrOutOfMemory and left a frame buffer; ",
                       "the camera is left closed"));
      }
      ++calls;
    }
  });
  // Opens with declared choices whatever state the odd values left behind; the cases below expect
  // an open camera.
  camera.OpenOrFail(s.connect);

  probe.Case("GuideMove with extreme amounts", [&] {
    // INT32_MIN matters most: it has no positive counterpart in 32 bits, so code that takes the
    // size of a move by negating it overflows.
    for (const std::pair<int32_t, int32_t>& amount :
         {std::pair{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX}, {0, 0}}) {
      SaneCode(probe, "GuideMove",
               probe.Call("GuideMove", CallKind::kCall, [&] { return c->GuideMove(amount.first, amount.second); }));
      ++calls;
    }
  });

  probe.Case("GetPixelSize with odd binned flags", [&] {
    for (int16_t binned : {int16_t{0}, int16_t{1}, int16_t{-1}, int16_t{INT16_MIN}, int16_t{INT16_MAX}}) {
      const PixelSizeAnswer a = camera.PixelSize(binned);
      // The finite test is needed beside the comparisons, because NaN <= 0.0 is false and would
      // slip past them.
      if (!std::isfinite(a.width) || !std::isfinite(a.height) || a.width <= 0.0 || a.height <= 0.0) {
        probe.Fail(Str("GetPixelSize with binned = ", binned, " reported ", a.width, " x ", a.height, " um"));
      }
      if (a.result != 1) probe.Fail(Str("GetPixelSize with binned = ", binned, " answered ", a.result, "; it returns 1"));
      ++calls;
    }
  });

  probe.Case("SetCooler with extreme requests", [&] {
    const double inf = std::numeric_limits<double>::infinity();
    // Five set points times four flags make 20 calls. NaN and the infinities are there because
    // ordinary range comparisons can let NaN through, and converting such values to an integer is
    // undefined.
    for (double point : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, -1e308, 1e308}) {
      for (int16_t on : {int16_t{INT16_MIN}, int16_t{0}, int16_t{1}, int16_t{INT16_MAX}}) {
        // The second flag is the first one negated as an int and narrowed again: 1 gives -1,
        // INT16_MAX gives -32767, and INT16_MIN becomes 32768, which narrows back to INT16_MIN.
        const int16_t flag = probe.Call("SetCooler", CallKind::kCall,
                                        [&] { return c->SetCooler(on, static_cast<int16_t>(-on), point); });
        if (flag != 0 && flag != 1) probe.Fail(Str("SetCooler answered ", flag, "; it returns a flag, 0 or 1"));
        ++calls;
      }
    }
  });

  probe.Case("cooler status, capabilities and the fixed queries", [&] {
    // Sized for GetCapabilities, the largest user, with four 32-bit and five 16-bit answers; its
    // values are not judged, only that the call comes back.
    int32_t i32[4];
    double d[2];
    int16_t i16[5];
    SaneCode(probe, "GetCoolerStatus", probe.Call("GetCoolerStatus", CallKind::kCall, [&] {
      return c->GetCoolerStatus(&i32[0], &d[0], &d[1], &i16[0]);
    }));
    probe.Call("GetCapabilities", CallKind::kCall, [&] {
      c->GetCapabilities(&i32[0], &i32[1], &i32[2], &i32[3], &i16[0], &i16[1], &i16[2], &i16[3], &i16[4]);
    });
    if (probe.Call("QueryAlwaysTrue", CallKind::kCall, [&] { return c->QueryAlwaysTrue(); }) != 1) {
      probe.Fail("QueryAlwaysTrue did not return 1");
    }
    if (probe.Call("QueryAlwaysFalse", CallKind::kCall, [&] { return c->QueryAlwaysFalse(); }) != 0) {
      probe.Fail("QueryAlwaysFalse did not return 0");
    }
    probe.Call("NoOperation", CallKind::kCall, [&] { c->NoOperation(); });
    // One for each of the five operations called in this case; keep it in step when one is added.
    calls += 5;
  });

  probe.Case("SetRunOptions with values no choice declares, then WaitDelay", [&] {
    // Paired with the option values by k: -1 goes with INT32_MIN, INT16_MIN with -1, INT16_MAX
    // with INT32_MAX. Both lists must stay the same length, or k runs past the array.
    const int32_t reservedArgs[] = {INT32_MIN, -1, INT32_MAX};
    int k = 0;
    // The limits are 16-bit ones because a run option takes two bytes in its record, against four
    // for a connect option.
    for (int32_t value : {-1, INT16_MIN, INT16_MAX}) {
      RunValues odd;
      for (int i = 0; i < kMaxRunOptions; ++i) odd.Set(i, value);
      SaneCode(probe, "SetRunOptions", camera.SetRunOptions(odd));
      SaneCode(probe, "WaitDelay", camera.WaitDelay(reservedArgs[k++]));
      calls += 2;
    }
  });
  // Puts declared choices back before the last poll and Close. These closing calls are not part of
  // the count.
  SaneCode(probe, "SetRunOptions", camera.SetRunOptions(s.run));
  camera.Poll();
  camera.Close();
  return Str(calls, " calls with hostile values answered with negative codes or sane answers");
}

// Storage for the pointers a check hands the module: each call gets a slot of
// its own, which is refilled with a pattern once the call has returned, so that
// a write through a pointer the module kept shows anywhere in the block later.
class PointerArena {
 public:
  static constexpr unsigned char kPattern = 0xC5;
  // Must be larger than the biggest slot asked for: Take wraps to the start when a slot does not
  // fit, but does not check n against the whole block.
  static constexpr size_t kBytes = 512 * 1024;

  // The whole block starts as pattern, so Return can compare all of it from the first call on,
  // including parts no slot has used yet.
  PointerArena() : bytes_(kBytes, kPattern) {}
  // A zeroed slot of `n` bytes, 8-aligned; the slots wrap around the block.
  unsigned char* Take(size_t n) {
    // Rounds up to a multiple of 8, so that a double fits at the start of a slot: 13 becomes 16,
    // and 16 stays 16.
    next_ = (next_ + 7) & ~size_t{7};
    if (next_ + n > bytes_.size()) next_ = 0;
    unsigned char* slot = bytes_.data() + next_;
    std::memset(slot, 0, n);
    // Only the latest slot is remembered, so every Take needs its Return before the next Take;
    // slots cannot be nested.
    taken_ = {next_, n};
    next_ += n;
    return slot;
  }
  // Gives the last slot back to the pattern, then fails where a byte differs.
  void Return(Probe& probe, const std::string& after) {
    // What the call wrote into its own slot is legitimate and is wiped first. Any other byte that
    // differs in the scan below was changed through an older pointer.
    std::memset(bytes_.data() + taken_.first, kPattern, taken_.second);
    for (size_t i = 0; i < bytes_.size(); ++i) {
      if (bytes_[i] != kPattern) {
        probe.Fail(Str("after ", after, " a byte of memory the module was given by an earlier call changed (",
                       bytes_.size() - i, " bytes from the end of the block): the module kept a pointer"));
      }
    }
  }

 private:
  std::vector<unsigned char> bytes_;
  // Offset where the next slot may start, before rounding.
  size_t next_ = 0;
  // Offset and length of the latest slot.
  std::pair<size_t, size_t> taken_{0, 0};
};

// The module never keeps a pointer it is given: a whole session, every
// out-parameter and values record in a slot that is refilled once its call
// has returned.
std::string KeptPointers(Probe& probe) {
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  // Called directly for operations that take pointers, so that the addresses handed over are those
  // of the arena.
  CTelvoCCDPlugIn* c = camera.get();
  const OptionTables tables = ReadOptionTables(camera);
  PointerArena arena;
  int calls = 0;
  // Runs one operation with a slot from the arena. The body must copy out any answer it needs,
  // since the slot is pattern again before this returns. Its result is stored, so bodies around a
  // void operation return 0.
  auto call = [&](const char* operation, size_t bytes, auto&& body) {
    unsigned char* slot = arena.Take(bytes);
    auto result = probe.Call(operation, CallKind::kCall, [&] { return body(slot); });
    arena.Return(probe, operation);
    ++calls;
    return result;
  };
  // Separate from call because it is made as a kPoll call and hands back two values. The status
  // sits at offset 0 and the shutter at 4; both are copied out before Return overwrites them.
  auto poll = [&] {
    StatusAnswer a;
    unsigned char* slot = arena.Take(8);
    probe.Call("GetStatus", CallKind::kPoll, [&] {
      c->GetStatus(reinterpret_cast<int32_t*>(slot), reinterpret_cast<int16_t*>(slot + 4));
    });
    std::memcpy(&a.status, slot, sizeof a.status);
    std::memcpy(&a.shutter, slot + 4, sizeof a.shutter);
    arena.Return(probe, "GetStatus");
    ++calls;
    return a;
  };
  probe.Step("a session with every pointer in a slot refilled after its call");
  // The record comes first and the three 16-bit flags behind it, taking 6 of the 8 extra bytes.
  call("GetDescription", sizeof(CameraDescription) + 8, [&](unsigned char* slot) {
    auto* flags = reinterpret_cast<int16_t*>(slot + sizeof(CameraDescription));
    c->GetDescription(reinterpret_cast<CameraDescription*>(slot), &flags[0], &flags[1], &flags[2]);
    return 0;
  });
  const ConnectValues connect = tables.FirstConnectChoices();
  const int32_t opened = call("Open", 4 * kMaxConnectOptions, [&](unsigned char* slot) {
    // The values are copied into the slot so that the module sees an address that is overwritten
    // right after Open, not the one of the lasting record.
    std::memcpy(slot, connect.record(), 4 * kMaxConnectOptions);
    return c->Open(0, reinterpret_cast<const ConnectOptionValues*>(slot));
  });
  if (opened != ResultOk) probe.Fail("Open answered " + ccdhost::ResultName(opened));
  const RunValues run = tables.FirstRunChoices();
  call("SetRunOptions", 2 * kMaxRunOptions, [&](unsigned char* slot) {
    std::memcpy(slot, run.record(), 2 * kMaxRunOptions);
    return c->SetRunOptions(reinterpret_cast<const RunOptionValues*>(slot));
  });
  Sensor sensor;
  call("GetSensorSize", 8, [&](unsigned char* slot) {
    c->GetSensorSize(reinterpret_cast<int32_t*>(slot), reinterpret_cast<int32_t*>(slot + 4));
    std::memcpy(&sensor.width, slot, 4);
    std::memcpy(&sensor.height, slot + 4, 4);
    return 0;
  });
  // Checked before FullFrame builds a request from these numbers.
  if (sensor.width <= 0 || sensor.height <= 0) probe.Fail("GetSensorSize reported no sensor");
  call("GetPixelSize", 16, [&](unsigned char* slot) {
    return c->GetPixelSize(reinterpret_cast<double*>(slot), reinterpret_cast<double*>(slot + 8), 1);
  });
  // The 32-bit answer is at 0, the doubles at 8 and 16, the 16-bit answer at 24; the gap after the
  // first keeps the doubles on multiples of 8.
  call("GetCoolerStatus", 32, [&](unsigned char* slot) {
    return c->GetCoolerStatus(reinterpret_cast<int32_t*>(slot), reinterpret_cast<double*>(slot + 8),
                              reinterpret_cast<double*>(slot + 16), reinterpret_cast<int16_t*>(slot + 24));
  });
  // Four 32-bit answers fill bytes 0 to 15 and five 16-bit ones bytes 16 to 25, so 32 bytes are
  // enough.
  call("GetCapabilities", 32, [&](unsigned char* slot) {
    auto* i32 = reinterpret_cast<int32_t*>(slot);
    auto* i16 = reinterpret_cast<int16_t*>(slot + 16);
    c->GetCapabilities(&i32[0], &i32[1], &i32[2], &i32[3], &i16[0], &i16[1], &i16[2], &i16[3], &i16[4]);
    return 0;
  });
  const Exposure e = FullFrame(sensor, kSessionExposure, 1);
  const double started = probe.Now();
  if (const int32_t r = camera.Start(e); r != ResultOk) {
    probe.Fail(Str("StartExposure refused a ", Describe(e), " with ", ccdhost::ResultName(r)));
  }
  // The duration is in hundredths of a second: 10 gives 0.1 s, plus the tolerance. The clock was
  // read before StartExposure, so the time spent in that call counts too.
  const double limit = e.duration / 100.0 + probe.ToleranceS();
  while (poll().status != StatusIdle) {
    if (probe.Now() - started > limit) probe.Fail(Str(Describe(e), ": not idle within ", Seconds(limit)));
    probe.SleepMs(kPollIntervalMs);
  }
  // Bounded so that a readout that never reports done still ends. The slot starts zeroed, so a
  // call that leaves done unwritten reads as not done.
  for (int i = 0; i < kMaxReadCalls; ++i) {
    int16_t done = 0;
    call("ReadImage", 8, [&](unsigned char* slot) {
      const int32_t r = c->ReadImage(reinterpret_cast<int16_t*>(slot), reinterpret_cast<int32_t*>(slot + 4));
      std::memcpy(&done, slot, sizeof done);
      return r;
    });
    if (done != 0) break;
  }
  call("GetSubframe", 16, [&](unsigned char* slot) {
    auto* v = reinterpret_cast<int32_t*>(slot);
    c->GetSubframe(&v[0], &v[1], &v[2], &v[3]);
    return 0;
  });
  camera.Close();
  // Close and the deletion below take no slot. Return is used for its scan, which shows whether
  // shutting down wrote through a pointer from an earlier call.
  arena.Return(probe, "Close");
  camera.Delete();
  arena.Return(probe, "DeletePlugIn");
  return Str(calls, " calls, every pointer given back untouched once each call returned");
}

}  // namespace

// Registers the four checks. The runner selects by id prefix, so "robustness." picks them all, and
// it looks a single check up by its full id, so ids must stay unique.
void AddRobustnessChecks(CheckList& checks) {
  const char* g = "Robustness";
  checks.push_back({{"robustness.call_order", g, "calls out of order never crash"}, CallOrder});
  checks.push_back({{"robustness.exposure_arguments", g, "hostile StartExposure arguments never crash"},
                    HostileExposureArguments});
  checks.push_back({{"robustness.other_arguments", g, "hostile values for the other operations never crash"},
                    HostileOtherArguments});
  checks.push_back({{"robustness.kept_pointers", g, "the module keeps no pointer it is given"}, KeptPointers});
}

}  // namespace ccdcheck
