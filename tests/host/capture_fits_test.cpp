// Taking frames in-process on the fake time base, and the FITS files written
// from them read back with cfitsio.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/output/fits_output.h"
#include "host/output/output_paths.h"
#include "host/session/binning.h"
#include "host/session/capture.h"
#include "host/session/host_error.h"
#include "host/session/option_labels.h"
#include "loader/description_info.h"
#include "plugin/simulator_plugin.h"
#include "tests/host/fake_host_clock.h"
#include "tests/support/fake_clock.h"

namespace ccdhost_test {
namespace {

using ccdhost::CapturedFrame;
using ccdhost::ExposureRequest;

// Opens a simulator with the connect options picked by label, as the host does.
void OpenWith(ccdsim::CSimulatorPlugIn& camera, const char* noise, const char* guideErrors) {
  const ccdhost::DescriptionInfo d = ccdhost::ReadDescription(camera);
  // A fatal assertion here returns only from this helper, so the calling test still runs on after
  // a failure.
  ASSERT_GE(d.connectOptions.size(), 2u);
  // Option 0 is the noise choice and option 1 the guide errors; the values go to Open in that
  // order, the first narrowed to 16 bits.
  const ConnectOptionValues values{static_cast<int16_t>(ccdhost::PickChoice(d.connectOptions[0], noise)),
                                   ccdhost::PickChoice(d.connectOptions[1], guideErrors)};
  ASSERT_EQ(camera.Open(0, &values), ResultOk);
}

// Records what a display would be shown, with the fake time of each event.
struct RecordingObserver final : ccdhost::CaptureObserver {
  std::vector<std::pair<int64_t, int64_t>> exposing;  // (time, ms left)
  std::vector<std::pair<int64_t, int32_t>> reading;   // (time, percent)
  // Stays -1 until OnFrameDone runs, a value below the fake times set here, so a missing call
  // fails the later comparison.
  int64_t doneAt = -1;
  void OnExposing(int64_t msLeft) override { exposing.emplace_back(ccdsim::fake_clock::Now(), msLeft); }
  void OnReading(int32_t percent) override { reading.emplace_back(ccdsim::fake_clock::Now(), percent); }
  void OnFrameDone() override { doneAt = ccdsim::fake_clock::Now(); }
};

TEST(Capture, ShowsTimeLeftThenReadoutProgressPacedByTheModulesReadout) {
  ccdsim::fake_clock::Set(5000);
  ccdsim::CSimulatorPlugIn camera;
  OpenWith(camera, "Off", "Off");
  FakeHostClock clock;
  RecordingObserver seen;
  const ExposureRequest request{150, 0, 0, 100, 100, 1, true};  // 1.5 s
  const CapturedFrame frame = ccdhost::CaptureFrame(camera, request, clock, seen);

  ASSERT_FALSE(seen.exposing.empty());
  // 150 hundredths of a second are 1500 ms, so the first report must show the whole exposure still
  // to go.
  EXPECT_EQ(seen.exposing.front().second, 1500);
  for (size_t i = 1; i < seen.exposing.size(); ++i) {
    // Equal neighbours pass, so a repeated report is fine; only a rise in the time left fails.
    EXPECT_LE(seen.exposing[i].second, seen.exposing[i - 1].second);
  }
  ASSERT_FALSE(seen.reading.empty());
  for (size_t i = 1; i < seen.reading.size(); ++i) EXPECT_GE(seen.reading[i].second, seen.reading[i - 1].second);
  EXPECT_EQ(seen.reading.back().second, 100);

  // The exposure ends after 1.5 s; the bar then follows the 2 s readout
  // instead of jumping to 100 %, and the frame is handed over once it is over.
  const int64_t exposureEnd = 5000 + 1500;
  // In whole milliseconds this means at or after 6500. The first report must also come before
  // 7000, the last no earlier than 8000, and OnFrameDone after 8500, so a bar that jumps straight
  // to 100 fails.
  EXPECT_GT(seen.reading.front().first, exposureEnd - 1);
  EXPECT_LT(seen.reading.front().first, exposureEnd + 500);
  EXPECT_GE(seen.reading.back().first, exposureEnd + 1500);
  EXPECT_GT(seen.doneAt, exposureEnd + 2000);
  int32_t status = 0;
  camera.GetStatus(&status, nullptr);
  EXPECT_EQ(status, StatusIdle);
  EXPECT_EQ(frame.width, 100);
  EXPECT_EQ(frame.pixels.size(), 100u * 100u);
}

TEST(Capture, RefusedSubframeIsReportedByItsResultName) {
  ccdsim::fake_clock::Set(0);
  ccdsim::CSimulatorPlugIn camera;
  OpenWith(camera, "Off", "Off");
  FakeHostClock clock;
  ccdhost::CaptureObserver quiet;
  // At bin 1, columns 700 to 799 run past the 768 that full_light reads; at bin 2, a width of 400
  // needs 800 sensor columns. Both cases use the same open camera, so the second also shows that a
  // refusal does not change the next answer.
  const ExposureRequest cases[] = {{0, 700, 0, 100, 10, 1, true}, {0, 0, 0, 400, 10, 2, false}};
  for (const ExposureRequest& request : cases) {
    SCOPED_TRACE("x " + std::to_string(request.x) + " width " + std::to_string(request.width) + " bin " +
                 std::to_string(request.bin));
    try {
      ccdhost::CaptureFrame(camera, request, clock, quiet);
      // Reached only if CaptureFrame returns normally. ADD_FAILURE records the failure without
      // leaving the test, so the other case still runs.
      ADD_FAILURE() << "the capture went through";
    } catch (const ccdhost::HostError& e) {
      EXPECT_STREQ(e.what(), "StartExposure failed: ErrBadSubframe");
    }
  }
}

// A file to write directly, replacing what is there.
ccdhost::OutputFile Replacing(const std::string& path) { return {path, "FITS file", "--out", true, path}; }

// Closes a cfitsio file at the end of a test.
struct FitsReader {
  fitsfile* file = nullptr;
  // Shared by the reads below: cfitsio calls return at once when status is already above 0, so
  // after one failure the later reads do nothing and give back "" or -1. A single check of status
  // then covers a whole run of reads.
  int status = 0;
  ~FitsReader() {
    int ignored = 0;
    // file stays null if the test ends before a successful open, and then there is nothing to
    // close.
    if (file != nullptr) fits_close_file(file, &ignored);
  }
  std::string String(const char* key) {
    char value[FLEN_VALUE] = {};
    fits_read_key(file, TSTRING, key, value, nullptr, &status);
    return value;
  }
  double Double(const char* key) {
    double value = -1;
    fits_read_key(file, TDOUBLE, key, &value, nullptr, &status);
    return value;
  }
  long Long(const char* key) {
    long value = -1;
    fits_read_key(file, TLONG, key, &value, nullptr, &status);
    return value;
  }
};

// request.bin is the camera's own binning and is 1 in the cases listed below; bin is applied
// afterwards by BinFrame, so request.width and request.height count unbinned pixels.
struct FrameCase {
  const char* name;
  ExposureRequest request;
  int32_t bin;  // the host's binning
  const char* imageType;
  bool hasStar;  // the subframe holds at least one star's peak
  // googletest finds this by argument-dependent lookup and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class FitsRoundTrip : public ::testing::TestWithParam<FrameCase> {};

// Follows one frame to disk: the capture is compared with the module's buffer, its binned copy is
// written, and the file is read back. Expected header values come from the request, the camera and
// the fake clock, not from the frame handed to the writer.
TEST_P(FitsRoundTrip, KeywordsAndPixelsEqualTheModulesFrame) {
  const FrameCase& c = GetParam();
  ccdsim::fake_clock::Set(10000);
  ccdsim::CSimulatorPlugIn camera;
  OpenWith(camera, "Simulate", "Both");
  FakeHostClock clock;
  ccdhost::CaptureObserver quiet;
  const CapturedFrame captured = ccdhost::CaptureFrame(camera, c.request, clock, quiet);
  const CapturedFrame frame = ccdhost::BinFrame(captured, c.bin);

  const uint16_t* buffer = camera.GetImageBuffer();
  ASSERT_NE(buffer, nullptr);
  // Width times height is the buffer's length only because request.bin is 1. The copy is kept for
  // the light sum at the end.
  const std::vector<uint16_t> moduleFrame(buffer, buffer + c.request.width * c.request.height);
  ASSERT_EQ(captured.pixels, moduleFrame);
  const auto [low, high] = std::minmax_element(moduleFrame.begin(), moduleFrame.end());
  EXPECT_LT(*low, *high) << "noise should vary the pixels";
  if (c.hasStar) {
    // star_subframe spans x 450 to 569 and y 330 to 429, which takes in the brightest star at
    // (512, 384) with room for the guide-error shift.
    EXPECT_GT(*high, 1000) << "the subframe should hold a bright star";
  }

  const std::string path = ::testing::TempDir() + "ccdhost_" + c.name + ".fits";
  ccdhost::WriteFits(Replacing(path), frame, {"Simulator", "ccdhost test"});

  FitsReader fits;
  ASSERT_EQ(fits_open_diskfile(&fits.file, path.c_str(), READONLY, &fits.status), 0) << path;
  int equivType = 0, naxis = 0;
  long axes[2] = {};
  fits_get_img_equivtype(fits.file, &equivType, &fits.status);
  fits_get_img_dim(fits.file, &naxis, &fits.status);
  fits_get_img_size(fits.file, 2, axes, &fits.status);
  // FITS 16-bit integers are signed, so unsigned values are stored less 32768: 0 as -32768 and
  // 65535 as 32767. BITPIX gives the stored type, the equivalent type the one after BZERO is
  // applied.
  EXPECT_EQ(equivType, USHORT_IMG);
  EXPECT_EQ(fits.Long("BITPIX"), 16);
  EXPECT_EQ(fits.Double("BZERO"), 32768.0);
  EXPECT_EQ(naxis, 2);
  // axes[0] is the row length; binned_light gives 768 / 4 = 192 by 512 / 4 = 128.
  EXPECT_EQ(axes[0], c.request.width / c.bin);
  EXPECT_EQ(axes[1], c.request.height / c.bin);

  EXPECT_DOUBLE_EQ(fits.Double("EXPTIME"), c.request.durationHundredths / 100.0);
  EXPECT_EQ(fits.String("DATE-OBS"), "2024-03-20T21:30:10.000");  // the fake start, 10 s after the epoch
  EXPECT_EQ(fits.String("IMAGETYP"), c.imageType);
  EXPECT_EQ(fits.Long("XBINNING"), c.bin);
  EXPECT_EQ(fits.Long("YBINNING"), c.bin);
  double pixelWidth = 0, pixelHeight = 0;
  camera.GetPixelSize(&pixelWidth, &pixelHeight, 0);
  EXPECT_DOUBLE_EQ(fits.Double("XPIXSZ"), pixelWidth * c.bin);
  EXPECT_DOUBLE_EQ(fits.Double("YPIXSZ"), pixelHeight * c.bin);
  // The origin stays in unbinned sensor pixels: binned_dark, at bin 2, still expects 100 and not
  // 50.
  EXPECT_EQ(fits.Long("XORGSUBF"), c.request.x);
  EXPECT_EQ(fits.Long("YORGSUBF"), c.request.y);
  EXPECT_EQ(fits.String("INSTRUME"), "Simulator");
  EXPECT_EQ(fits.String("SWCREATE"), "ccdhost test");
  // Covers the header reads above, since a failure in one of them stays in status.
  ASSERT_EQ(fits.status, 0);

  std::vector<uint16_t> readBack(frame.pixels.size(), 0);
  int anyNull = 0;
  // Reading as TUSHORT applies BZERO, so the values come back unsigned; the null pointer for the
  // null value turns off the check for undefined pixels.
  fits_read_img(fits.file, TUSHORT, 1, static_cast<LONGLONG>(readBack.size()), nullptr, readBack.data(), &anyNull,
                &fits.status);
  ASSERT_EQ(fits.status, 0);
  EXPECT_EQ(readBack, frame.pixels);
  if (c.bin > 1) {
    // Summed, not averaged: the binned image holds all the light of the sensor pixels.
    uint64_t sensorSum = 0, fileSum = 0;
    // Equal sums need sizes that the bin divides and blocks that do not clip. In binned_light a
    // block holds 16 pixels, at most about 16 * (2048 + 31) = 33264, well under 65535.
    for (uint16_t v : moduleFrame) sensorSum += v;
    for (uint16_t v : readBack) fileSum += v;
    EXPECT_EQ(fileSum, sensorSum);
    int keyStatus = 0;
    char card[FLEN_CARD] = {};
    // fits_read_str searches on from the current card, so without this step it could start past
    // the comment. keyStatus is separate from fits.status, which was already checked.
    fits_read_record(fits.file, 0, card, &keyStatus);  // back to the first card
    fits_read_str(fits.file, "each pixel sums", card, &keyStatus);
    EXPECT_EQ(keyStatus, 0) << "no COMMENT saying how the pixels were binned";
  }
}

// The name becomes part of the test name, where googletest allows only letters, digits and
// underscores, and of the file name, so it must be unique. New cases with a bin above 1 need a
// width and height it divides.
INSTANTIATE_TEST_SUITE_P(
    Frames, FitsRoundTrip,
    ::testing::Values(FrameCase{"full_light", {150, 0, 0, 768, 512, 1, true}, 1, "Light Frame", true},
                      FrameCase{"star_subframe", {25, 450, 330, 120, 100, 1, true}, 1, "Light Frame", true},
                      FrameCase{"binned_dark", {0, 100, 60, 200, 120, 1, false}, 2, "Dark Frame", false},
                      FrameCase{"binned_light", {80, 0, 0, 768, 512, 1, true}, 4, "Light Frame", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Binning, SumsWholeBlocksClipsAtTheTopAndDropsThePartialEdge) {
  CapturedFrame frame;
  frame.x = 10;
  frame.y = 20;
  frame.width = 5;
  frame.height = 3;
  frame.pixelWidthUm = 9.0;
  frame.pixelHeightUm = 4.5;
  frame.pixels = {1,     2,     3,     4,     900,  //
                  10,    20,    30,    40,    900,  //
                  20000, 20000, 20000, 20000, 900};
  // These are columns 2 and 3 of the first two rows, the whole second block. The first block keeps
  // 1, 2, 10 and 20 and sums to 33.
  frame.pixels[2] = frame.pixels[3] = frame.pixels[7] = frame.pixels[8] = 30000;  // 120000 clips
  const CapturedFrame binned = ccdhost::BinFrame(frame, 2);
  // 5 / 2 = 2 and 3 / 2 = 1, so the column of 900s and the row of 20000s are left out.
  EXPECT_EQ(binned.width, 2);
  EXPECT_EQ(binned.height, 1);
  EXPECT_EQ(binned.pixels, (std::vector<uint16_t>{1 + 2 + 10 + 20, 65535}));
  EXPECT_EQ(binned.bin, 2);
  // Binning keeps the origin in sensor pixels, while the pixel size doubles.
  EXPECT_EQ(binned.x, 10);
  EXPECT_EQ(binned.y, 20);
  EXPECT_DOUBLE_EQ(binned.pixelWidthUm, 18.0);
  EXPECT_DOUBLE_EQ(binned.pixelHeightUm, 9.0);
}

TEST(Fits, WithOverwriteAnExistingFileIsReplacedAndNamesAreTakenLiterally) {
  // Brackets and a leading '!' would be cfitsio filename syntax.
  const std::string path = ::testing::TempDir() + "ccdhost [literal] name.fits";
  CapturedFrame frame;
  frame.width = 3;
  frame.height = 2;
  // The second pass writes over the first one's file, so reading 7 again would show that it was
  // not replaced. 65535 also checks the top of the 16-bit range.
  for (uint16_t first : {uint16_t{7}, uint16_t{65535}}) {
    frame.pixels = {first, 1, 2, 3, 4, 5};
    ccdhost::WriteFits(Replacing(path), frame, {"Simulator", "ccdhost test"});
    // Declared inside the loop so that its destructor closes the file before the next pass
    // replaces it.
    FitsReader fits;
    ASSERT_EQ(fits_open_diskfile(&fits.file, path.c_str(), READONLY, &fits.status), 0);
    std::vector<uint16_t> back(6, 0);
    fits_read_img(fits.file, TUSHORT, 1, 6, nullptr, back.data(), nullptr, &fits.status);
    EXPECT_EQ(back, frame.pixels);
  }
}

TEST(Fits, UnwritablePathIsAHostErrorNamingTheFile) {
  CapturedFrame frame;
  frame.width = frame.height = 1;
  frame.pixels = {0};
  // The parent directories are expected not to exist, so the file cannot be created.
  const std::string path = ::testing::TempDir() + "no/such/dir/frame.fits";
  try {
    ccdhost::WriteFits(Replacing(path), frame, {"Simulator", "ccdhost test"});
    ADD_FAILURE() << "no error";
  } catch (const ccdhost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST(Fits, NumberedPaths) {
  // With {n} in the pattern, each occurrence becomes the index, in directory names too and even
  // when count is 1. Without it, a count of 1 leaves the path alone, and a larger count puts
  // -index before the extension, or at the end if there is none.
  struct Case {
    const char* pattern;
    int index, count;
    const char* expected;
  } cases[] = {
      {"frame-{n}.fits", 3, 5, "frame-3.fits"}, {"frame-{n}.fits", 1, 1, "frame-1.fits"},
      {"out/light.fits", 1, 1, "out/light.fits"}, {"out/light.fits", 2, 4, "out/light-2.fits"},
      {"light", 12, 20, "light-12"}, {"x{n}{n}.fits", 3, 5, "x33.fits"}, {"run{n}/f{n}.fits", 2, 2, "run2/f2.fits"},
      {"{n}", 10, 1, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ccdhost::NumberedPath(c.pattern, c.index, c.count), c.expected);
  }
}

TEST(Fits, IsoUtcHasMillisecondsAndNoZone) {
  // 951782400 s is exactly 11016 days after the Unix epoch, a leap day at midnight, so a wrong
  // leap rule shows in the date and the remaining 123 ms in the fraction.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(951782400123));
  EXPECT_EQ(ccdhost::IsoUtc(when), "2000-02-29T00:00:00.123");
}

}  // namespace
}  // namespace ccdhost_test
