// FITS output: cfitsio writes into memory, every status checked; the atomic
// writer puts the bytes on disk.
#include "host/output/fits_output.h"

#include <fitsio.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "host/output/atomic_writer.h"
#include "host/session/host_error.h"

namespace ccdhost {
namespace {

// cfitsio grows its memory file by whole FITS blocks.
constexpr size_t kFitsBlockBytes = 2880;

// Joins the short text for the status with the queued messages. Reading a message takes it off
// cfitsio's stack, so a second call for the same failure would give the short text alone.
std::string FitsMessage(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  std::string message = text;
  // The error stack holds the detail.
  char detail[FLEN_ERRMSG] = {};
  while (fits_read_errmsg(detail) != 0) message += std::string("; ") + detail;
  return message;
}

// The memory cfitsio writes into, and the file open on it until Close.
class FitsMemory {
 public:
  FitsMemory() = default;
  // Not copyable: two owners would close the same file and free the same buffer.
  FitsMemory(const FitsMemory&) = delete;
  FitsMemory& operator=(const FitsMemory&) = delete;
  ~FitsMemory() {
    int ignored = 0;
    // The file is still open here only when Close was not reached, as when a step in EncodeFits
    // threw. It is closed before the free because closing may still write to the buffer.
    if (file_ != nullptr) fits_close_file(file_, &ignored);
    std::free(buffer_);
  }
  // cfitsio keeps the addresses of buffer_ and size_ and updates both as the file grows, so this
  // object must stay where it is while the file is open. Growth by realloc is what makes std::free
  // the right release.
  int Create(int* status) { return fits_create_memfile(&file_, &buffer_, &size_, kFitsBlockBytes, std::realloc, status); }
  fitsfile* file() const { return file_; }
  // Closes the file; the buffer then holds exactly the FITS file.
  std::string Close(int* status) {
    fitsfile* file = file_;
    // Cleared before the close, so that a failed close is not tried again by the destructor.
    file_ = nullptr;
    if (fits_close_file(file, status) != 0) return {};
    return std::string(static_cast<const char*>(buffer_), size_);
  }

 private:
  fitsfile* file_ = nullptr;
  void* buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::string IsoUtc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // One millisecond count feeds both parts, so they cannot disagree: 1714566896789 splits into
  // second 1714566896 and 789 ms, printed as 2024-05-01T12:34:56.789.
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string EncodeFits(const CapturedFrame& frame, const FitsHeaderInfo& header) {
  int status = 0;
  FitsMemory fits;
  // Captures status by reference, so the message tells of the value at the time of the failure.
  // The throw unwinds through FitsMemory, which releases the file and its buffer.
  const auto fail = [&](const char* what) {
    throw HostError(std::string("cannot build the FITS file (") + what + "): " + FitsMessage(status));
  };
  if (fits.Create(&status) != 0) fail("create");

  // FITS puts the fastest-varying axis first, so width comes before height for pixels stored row
  // by row.
  long axes[2] = {frame.width, frame.height};
  if (fits_create_img(fits.file(), USHORT_IMG, 2, axes, &status) != 0) fail("image");

  // cfitsio takes values through untyped non-const pointers, hence these local copies. Each one's
  // type must match the code passed with it, double for TDOUBLE and int for TINT, as the compiler
  // cannot check the pair.
  double exptime = frame.exposureSeconds;
  const std::string dateObs = IsoUtc(frame.startUtc);
  const std::string imageType = frame.light ? "Light Frame" : "Dark Frame";
  int bin = frame.bin;
  double pixelWidth = frame.pixelWidthUm, pixelHeight = frame.pixelHeightUm;
  int originX = frame.x, originY = frame.y;
  fitsfile* f = fits.file();
  // cfitsio calls do nothing once status is set, so the whole run of keywords needs just the one
  // check after the date, and the first error is the one kept.
  fits_update_key(f, TDOUBLE, "EXPTIME", &exptime, "exposure time [s]", &status);
  fits_update_key(f, TSTRING, "DATE-OBS", const_cast<char*>(dateObs.c_str()), "UTC start of the exposure", &status);
  fits_update_key(f, TSTRING, "IMAGETYP", const_cast<char*>(imageType.c_str()), "type of image", &status);
  fits_update_key(f, TINT, "XBINNING", &bin, "sensor columns summed into each pixel", &status);
  fits_update_key(f, TINT, "YBINNING", &bin, "sensor rows summed into each pixel", &status);
  fits_update_key(f, TDOUBLE, "XPIXSZ", &pixelWidth, "binned pixel width [um]", &status);
  fits_update_key(f, TDOUBLE, "YPIXSZ", &pixelHeight, "binned pixel height [um]", &status);
  fits_update_key(f, TINT, "XORGSUBF", &originX, "subframe origin column [sensor pixels]", &status);
  fits_update_key(f, TINT, "YORGSUBF", &originY, "subframe origin row [sensor pixels]", &status);
  fits_update_key(f, TSTRING, "INSTRUME", const_cast<char*>(header.instrument.c_str()), "camera", &status);
  fits_update_key(f, TSTRING, "SWCREATE", const_cast<char*>(header.software.c_str()),
                  "software that wrote this file", &status);
  if (frame.bin > 1) {
    // One 72-character COMMENT card, for every --bin.
    const std::string how = "Host binning: each pixel sums " + std::to_string(frame.bin) + " x " +
                            std::to_string(frame.bin) + " sensor pixels, clipped at 65535.";
    fits_write_comment(f, how.c_str(), &status);
  }
  fits_write_date(f, &status);
  if (status != 0) fail("header");

  std::vector<uint16_t> pixels = frame.pixels;  // cfitsio wants a non-const buffer
  // The 1 is the first pixel to write; cfitsio counts elements from one.
  if (fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status) != 0) {
    fail("pixels");
  }
  // The bytes are complete only after the close, which flushes what cfitsio still holds, so its
  // status is checked before they are returned.
  std::string bytes = fits.Close(&status);
  if (status != 0) fail("close");
  return bytes;
}

void WriteFits(const OutputFile& file, const CapturedFrame& frame, const FitsHeaderInfo& header) {
  // The encoding finishes before the writer is called, so a cfitsio failure throws before any file
  // is created.
  WriteFileAtomically(file, EncodeFits(frame, header));
}

}  // namespace ccdhost
