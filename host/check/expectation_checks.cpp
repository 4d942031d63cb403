// Expectations: a module's own behaviour as its expectations file pins it. Each
// check is skipped when the file pins nothing of its kind.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/check/checks.h"
#include "host/check/expectations.h"
#include "host/check/flows.h"
#include "host/check/subject.h"
#include "host/guiding/centroid.h"

namespace ccdcheck {
namespace {

// Hundredths of a second.
constexpr uint32_t kProbeExposure = 10;
// Half-size of the box in which the brightest star's centre is measured, in pixels.
constexpr int32_t kCentroidRadius = 8;
// Relative difference under which two pixel sizes are the same.
constexpr double kPixelSizeTolerance = 1e-9;

// Dereferences without a test, so the context must carry expectations before a check in this group
// runs.
const Expectations& Expect(Probe& probe) { return *probe.context().expect; }

void CompareOptions(Probe& probe, const char* table, const std::vector<ccdhost::OptionInfo>& got,
                    const std::vector<ccdhost::OptionInfo>& want) {
  // The loops index `want` with positions taken from `got`, so unequal sizes have to end the check
  // here, and likewise for the choices of each option. Options and choices are compared by
  // position: the same entries in another order fail.
  if (got.size() != want.size()) {
    probe.Fail(Str(table, ": the module declares ", got.size(), " options, the expectations ", want.size()));
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const ccdhost::OptionInfo& o = got[i];
    const ccdhost::OptionInfo& w = want[i];
    if (o.name != w.name) probe.Fail(Str(table, "[", i, "] is \"", o.name, "\", expected \"", w.name, "\""));
    if (o.choices.size() != w.choices.size()) {
      probe.Fail(Str("option \"", o.name, "\" has ", o.choices.size(), " choices, expected ", w.choices.size()));
    }
    for (size_t k = 0; k < o.choices.size(); ++k) {
      const ccdhost::ChoiceInfo& c = o.choices[k];
      const ccdhost::ChoiceInfo& wc = w.choices[k];
      if (c.label != wc.label || c.value != wc.value) {
        probe.Fail(Str("option \"", o.name, "\" choice ", k, " is \"", c.label, "\" = ", c.value, ", expected \"",
                       wc.label, "\" = ", wc.value));
      }
    }
  }
}

std::string Description(Probe& probe) {
  // Like the other checks here, this one asks whether anything is pinned before it loads the
  // module, and relies on probe.Skip not returning, since the optional is dereferenced next.
  if (!Expect(probe).description) probe.Skip("the expectations pin no description");
  const ExpectedDescription& want = *Expect(probe).description;
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ccdhost::DescriptionInfo got = ccdhost::ToDescriptionInfo(*DescriptionOf(camera));
  // Each field of the expected description is optional by itself. One that is not pinned is passed
  // over, so a file may pin the model name and say nothing about the rest.
  auto text = [&](const char* field, const std::string& value, const std::optional<std::string>& expected) {
    if (expected && value != *expected) probe.Fail(Str(field, " is \"", value, "\", expected \"", *expected, "\""));
  };
  text("cameraName", got.cameraName, want.cameraName);
  text("modelName", got.modelName, want.modelName);
  text("aboutText", got.aboutText, want.aboutText);
  if (want.connectOptions) CompareOptions(probe, "connectOptions", got.connectOptions, *want.connectOptions);
  if (want.runOptions) CompareOptions(probe, "runOptions", got.runOptions, *want.runOptions);
  return "names, options, labels and values as expected";
}

std::string SensorSize(Probe& probe) {
  if (!Expect(probe).sensor) probe.Skip("the expectations pin no sensor size");
  const Sensor want = *Expect(probe).sensor;
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const Sensor got = camera.SensorOrFail();
  if (got.width != want.width || got.height != want.height) {
    probe.Fail(Str("sensor of ", got.width, " x ", got.height, " pixels, expected ", want.width, " x ", want.height));
  }
  return Str("sensor of ", got.width, " x ", got.height, " pixels, as expected");
}

// The tolerance scales with the larger value: around 10 um it is 1e-8 um. Two zeros are the same,
// and a NaN on either side makes the comparison false.
bool Same(double a, double b) { return std::fabs(a - b) <= kPixelSizeTolerance * std::max(std::fabs(a), std::fabs(b)); }

std::string PixelSizeCheck(Probe& probe) {
  if (!Expect(probe).pixelSize) probe.Skip("the expectations pin no pixel size");
  const PixelSize want = *Expect(probe).pixelSize;
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  // Both sizes start as NaN, which Same never accepts, so a call that reports success without
  // writing its results still fails the check.
  double w = std::nan("");
  double h = w;
  probe.Call("GetPixelSize", CallKind::kCall, [&] { return camera.get()->GetPixelSize(&w, &h, 0); });
  if (!Same(w, want.width) || !Same(h, want.height)) {
    probe.Fail(Str("pixels of ", w, " x ", h, " um, expected ", want.width, " x ", want.height, " um"));
  }
  return Str("pixels of ", w, " x ", h, " um, as expected");
}

// Population standard deviation in one pass, from the sum and the sum of squares. For the pixels 2
// and 4 these are 6 and 20, so the mean is 3, the variance 20 / 2 - 9 = 1 and the result 1. An
// empty frame gives 0.
double StdDev(const std::vector<uint16_t>& pixels) {
  if (pixels.empty()) return 0.0;
  double sum = 0.0;
  double squares = 0.0;
  for (uint16_t p : pixels) {
    sum += p;
    squares += static_cast<double>(p) * p;
  }
  const double n = static_cast<double>(pixels.size());
  const double mean = sum / n;
  // For nearly equal pixels, rounding can push the difference slightly below zero, and the square
  // root would then be NaN.
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

std::string Noise(Probe& probe) {
  if (!Expect(probe).noise) probe.Skip("the expectations pin no noise option");
  const NoiseProbe& want = *Expect(probe).noise;
  auto module = LoadOrSkip(probe);
  ConnectValues values[2];
  Exposure e;
  {
    // A first camera turns the pinned labels into connect values and supplies the sensor size for
    // the exposure. Its scope ends before the measurements, so each frame comes from an object of
    // its own.
    Camera camera(probe, *module);
    // Both lists start from the same connect choices and differ in the one option under test, so a
    // change in the noise can be put down to that option.
    LabelChoices off = want.connect;
    off.emplace_back(want.option, want.off);
    LabelChoices on = want.connect;
    on.emplace_back(want.option, want.on);
    values[0] = ResolveConnect(probe, camera, Expect(probe).connect, off);
    values[1] = ResolveConnect(probe, camera, Expect(probe).connect, on);
    camera.OpenOrFail(values[0]);
    // The last argument is 0 for a dark frame, where no starlight adds to the spread of the
    // pixels; GuideMove passes 1 for a light frame.
    e = FullFrame(camera.SensorOrFail(), kProbeExposure, 0);
  }
  double deviation[2] = {0.0, 0.0};
  auto reader = [&](int i) {
    // The index is captured by value because the returned lambda outlives this call, while the
    // values, the exposure and the results live in the enclosing function. Each reader writes just
    // its own element of `deviation`, so the two share no result.
    return [&, i] {
      Camera camera(probe, *module);
      camera.OpenOrFail(values[i]);
      deviation[i] = StdDev(TakeFrame(camera, e));
    };
  };
  probe.Step(Str("dark frames with \"", want.option, "\" at \"", want.off, "\" and at \"", want.on, "\""));
  // The results are read right after this call, so both readers must have finished when it
  // returns.
  OnTwoFreshThreads(reader(0), reader(1));
  char figures[128];
  std::snprintf(figures, sizeof figures, "standard deviation %.2f with \"%s\", %.2f with \"%s\"", deviation[0],
                want.off.c_str(), deviation[1], want.on.c_str());
  // The rise is signed, noisy minus quiet. With a pinned rise of 2.0, deviations of 3.0 and 4.5
  // fail, since 1.5 is too little.
  if (deviation[1] - deviation[0] < want.minStdDevRise) {
    probe.Fail(Str("dark frames: ", figures, "; expected a rise of at least ", want.minStdDevRise));
  }
  return Str("dark frames: ", figures);
}

// The brightest star's centre in sensor pixels.
std::pair<double, double> BrightestStar(Probe& probe, const std::vector<uint16_t>& pixels, const Exposure& e) {
  const ccdhost::ImageView image{pixels.data(), e.width, e.height};
  const auto peak = ccdhost::FindBrightestStar(image);
  // Both results are optional and are dereferenced after the test, which relies on probe.Fail not
  // returning.
  if (!peak) probe.Fail("no star in a " + Describe(e));
  const auto centre = ccdhost::MeasureCentroid(image, peak->x, peak->y, kCentroidRadius);
  if (!centre) probe.Fail("the brightest star of a " + Describe(e) + " has no measurable centre");
  // The centre is measured within the frame, so the frame's origin is added: x = 12.5 in a frame
  // starting at column 100 is sensor column 112.5.
  return {centre->x + e.x, centre->y + e.y};
}

// Compares two fresh objects opened with the same values: the first is the reference, the second
// is moved before its frame. The shift is the difference between their brightest stars, so it
// rests on both frames showing the same star as the brightest.
std::string GuideMove(Probe& probe) {
  if (!Expect(probe).guideMove) probe.Skip("the expectations pin no guide move");
  const GuideProbe& want = *Expect(probe).guideMove;
  auto module = LoadOrSkip(probe);
  ConnectValues values;
  Exposure e;
  {
    Camera camera(probe, *module);
    values = ResolveConnect(probe, camera, Expect(probe).connect, want.connect);
    camera.OpenOrFail(values);
    e = FullFrame(camera.SensorOrFail(), kProbeExposure, 1);
  }
  std::pair<double, double> star[2];
  auto reader = [&](int i) {
    return [&, i] {
      Camera camera(probe, *module);
      camera.OpenOrFail(values);
      // The move goes between Open and the exposure, so the whole frame is taken after it.
      if (i == 1) {
        probe.Call("GuideMove", CallKind::kCall, [&] { return camera.get()->GuideMove(want.amountX, want.amountY); });
      }
      star[i] = BrightestStar(probe, TakeFrame(camera, e), e);
    };
  };
  probe.Step(Str("light frames of two fresh objects, one after GuideMove(", want.amountX, ", ", want.amountY, ")"));
  OnTwoFreshThreads(reader(0), reader(1));
  char at[96];
  std::snprintf(at, sizeof at, "(%.2f, %.2f)", star[0].first, star[0].second);
  // The absolute position is pinned optionally and is tested on the unmoved object alone. Each
  // axis has to be within the tolerance by itself.
  if (want.brightestStar && (std::fabs(star[0].first - want.brightestStar->first) > want.tolerancePx ||
                             std::fabs(star[0].second - want.brightestStar->second) > want.tolerancePx)) {
    probe.Fail(Str("the brightest star is at ", at, ", expected (", want.brightestStar->first, ", ",
                   want.brightestStar->second, ") within ", want.tolerancePx, " px"));
  }
  const double dx = star[1].first - star[0].first;
  const double dy = star[1].second - star[0].second;
  // The expected shift is the amount times the pinned scale, sign included. An amount of 10 at 0.5
  // pixels per unit expects +5, and with a tolerance of 0.3 a measured 4.8 passes.
  const double wantX = want.amountX * want.pixelsPerUnitX;
  const double wantY = want.amountY * want.pixelsPerUnitY;
  char moved[160];
  std::snprintf(moved, sizeof moved, "GuideMove(%d, %d) moved the brightest star from %s by (%+.3f, %+.3f) px",
                want.amountX, want.amountY, at, dx, dy);
  if (std::fabs(dx - wantX) > want.tolerancePx || std::fabs(dy - wantY) > want.tolerancePx) {
    probe.Fail(Str(moved, ", expected (", wantX, ", ", wantY, ") within ", want.tolerancePx, " px"));
  }
  return moved;
}

// SetRunOptions keeps its values open or not: set while closed, they hold
// through Open as they do when set on an open camera.
std::string WaitDelay(Probe& probe) {
  if (!Expect(probe).waitDelay) probe.Skip("the expectations pin no delay");
  const DelayProbe& want = *Expect(probe).waitDelay;
  auto module = LoadOrSkip(probe);
  Camera camera(probe, *module);
  const ConnectValues connect = ResolveConnect(probe, camera, Expect(probe).connect, {});
  // The labels are resolved before the first Open, as the first round needs the values while the
  // camera is still closed.
  const RunValues values = ResolveRun(probe, camera, want.option, want.on);
  const std::string setting = Str("\"", want.option, "\" at \"", want.on, "\"");
  double held = 0.0;
  // Closed first, on the fresh object, so that nothing set earlier can stand in.
  for (const bool whileClosed : {true, false}) {
    const char* when = whileClosed ? "set while closed, then Open" : "set on an open camera";
    if (whileClosed) {
      // The refusal is part of what is tested: the call has to report ErrNotOpen and yet keep the
      // values, which the delay measured after Open then shows.
      ExpectCode(probe, "SetRunOptions", camera.SetRunOptions(values), {ErrNotOpen}, "on a closed camera");
      camera.OpenOrFail(connect);
    } else {
      camera.OpenOrFail(connect);
      ExpectCode(probe, "SetRunOptions", camera.SetRunOptions(values), {ResultOk}, "on an open camera");
    }
    probe.Step(Str("WaitDelay with ", setting, " ", when));
    const double start = probe.Now();
    camera.WaitDelay(0);
    held = probe.Now() - start;
    // Just a lower bound, so a delay that runs longer than pinned passes. Each round is tested
    // here, while the closing message quotes the time of the last one.
    if (held < want.minSeconds) {
      probe.Fail(Str("WaitDelay with ", setting, " ", when, " returned after ", Seconds(held), ", expected at least ",
                     Seconds(want.minSeconds)));
    }
  }
  return Str("WaitDelay with ", setting, " held ", Seconds(held), " (at least ", Seconds(want.minSeconds),
             "), set on an open camera and set while closed");
}

std::string Crc(uint32_t crc) {
  char text[16];
  // Always eight digits, so 0x1a becomes "0000001a" and lines up with the pinned value in a
  // report.
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

std::string Frame(Probe& probe) {
  if (!Expect(probe).frame) probe.Skip("the expectations pin no frame");
  const FrameProbe& want = *Expect(probe).frame;
  auto module = LoadOrSkip(probe);
  uint32_t crc = 0;
  // The object is created, opened and read entirely on the new thread, so the frame does not
  // depend on what earlier checks left in thread-local state. The pinned value belongs to this
  // sequence of calls; adding one here could change the frame.
  auto reader = [&] {
    Camera camera(probe, *module);
    camera.OpenOrFail(ResolveConnect(probe, camera, Expect(probe).connect, want.connect));
    const std::vector<uint16_t> pixels = TakeFrame(camera, want.exposure);
    std::vector<unsigned char> bytes;
    bytes.reserve(2 * pixels.size());
    for (uint16_t p : pixels) {
      // The low byte goes first whatever the host's byte order, so a pixel of 0x1234 enters the
      // checksum as 34 12 and one pinned value serves every machine.
      bytes.push_back(static_cast<unsigned char>(p & 0xFF));
      bytes.push_back(static_cast<unsigned char>(p >> 8));
    }
    // crc32 with a null buffer returns the initial value that the real call continues from.
    crc = static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
  };
  probe.Step("a fresh object on a fresh thread reading a " + Describe(want.exposure));
  OnFreshThread(reader);
  if (crc != want.crc32) {
    probe.Fail(Str("the ", Describe(want.exposure), " on a fresh thread has CRC-32 ", Crc(crc), ", expected ",
                   Crc(want.crc32)));
  }
  return Str("the ", Describe(want.exposure), " on a fresh thread has CRC-32 ", Crc(crc), ", as expected");
}

}  // namespace

void AddExpectationChecks(CheckList& checks) {
  const char* g = "Expectations";
  // The functions share one signature, so the table can hold them as plain pointers.
  const std::pair<CheckInfo, std::string (*)(Probe&)> all[] = {
      {{"expect.description", g, "names, options, labels and values as pinned"}, Description},
      {{"expect.sensor", g, "the sensor size as pinned"}, SensorSize},
      {{"expect.pixel_size", g, "the pixel size as pinned"}, PixelSizeCheck},
      {{"expect.noise", g, "the noise option raises the noise floor"}, Noise},
      {{"expect.guide_move", g, "GuideMove shifts the brightest star as pinned"}, GuideMove},
      {{"expect.wait_delay", g, "WaitDelay holds as long as pinned with the delay on"}, WaitDelay},
      {{"expect.frame", g, "a fixed sequence on a fresh thread reads out the pinned frame"}, Frame},
  };
  // All entries are registered with the same two flags, so a check that needs other settings
  // cannot simply join this table.
  for (const auto& [info, run] : all) checks.push_back({info, run, true, true});
}

}  // namespace ccdcheck
