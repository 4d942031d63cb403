// FITS output through cfitsio.
#include "host/output/fits_output.h"

#include <fitsio.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/session/host_error.h"

namespace ccdhost {
namespace {

std::string FitsMessage(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  std::string message = text;
  // The error stack holds the detail, e.g. why a file could not be created.
  char detail[FLEN_ERRMSG] = {};
  while (fits_read_errmsg(detail) != 0) message += std::string("; ") + detail;
  return message;
}

// Closes the file on every path out of WriteFits.
struct FitsFile {
  fitsfile* file = nullptr;
  ~FitsFile() {
    int ignored = 0;
    if (file != nullptr) fits_close_file(file, &ignored);
  }
};

}  // namespace

std::string IsoUtc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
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

std::string NumberedPath(const std::string& pattern, int index, int count) {
  const std::string token = "{n}";
  std::string path = pattern;
  if (const size_t at = path.find(token); at != std::string::npos) {
    path.replace(at, token.size(), std::to_string(index));
    return path;
  }
  if (count <= 1) return path;
  const std::filesystem::path p(pattern);
  return (p.parent_path() / (p.stem().string() + "-" + std::to_string(index) + p.extension().string())).string();
}

void WriteFits(const std::string& path, const CapturedFrame& frame, const FitsHeaderInfo& header) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  int status = 0;
  FitsFile fits;
  const auto fail = [&](const char* what) {
    throw HostError("cannot write FITS file '" + path + "' (" + what + "): " + FitsMessage(status));
  };
  if (fits_create_diskfile(&fits.file, path.c_str(), &status) != 0) fail("create");

  long axes[2] = {frame.width, frame.height};
  if (fits_create_img(fits.file, USHORT_IMG, 2, axes, &status) != 0) fail("image");

  double exptime = frame.exposureSeconds;
  const std::string dateObs = IsoUtc(frame.startUtc);
  const std::string imageType = frame.light ? "Light Frame" : "Dark Frame";
  int bin = frame.bin;
  double pixelWidth = frame.pixelWidthUm, pixelHeight = frame.pixelHeightUm;
  int originX = frame.x, originY = frame.y;

  fits_update_key(fits.file, TDOUBLE, "EXPTIME", &exptime, "exposure time [s]", &status);
  fits_update_key(fits.file, TSTRING, "DATE-OBS", const_cast<char*>(dateObs.c_str()),
                  "UTC start of the exposure", &status);
  fits_update_key(fits.file, TSTRING, "IMAGETYP", const_cast<char*>(imageType.c_str()), "type of image", &status);
  fits_update_key(fits.file, TINT, "XBINNING", &bin, "binning factor along columns", &status);
  fits_update_key(fits.file, TINT, "YBINNING", &bin, "binning factor along rows", &status);
  fits_update_key(fits.file, TDOUBLE, "XPIXSZ", &pixelWidth, "binned pixel width [um]", &status);
  fits_update_key(fits.file, TDOUBLE, "YPIXSZ", &pixelHeight, "binned pixel height [um]", &status);
  fits_update_key(fits.file, TINT, "XORGSUBF", &originX, "subframe origin column on the sensor", &status);
  fits_update_key(fits.file, TINT, "YORGSUBF", &originY, "subframe origin row on the sensor", &status);
  fits_update_key(fits.file, TSTRING, "INSTRUME", const_cast<char*>(header.instrument.c_str()),
                  "camera", &status);
  fits_update_key(fits.file, TSTRING, "SWCREATE", const_cast<char*>(header.software.c_str()),
                  "software that wrote this file", &status);
  fits_write_date(fits.file, &status);
  if (status != 0) fail("header");

  std::vector<uint16_t> pixels = frame.pixels;  // cfitsio wants a non-const buffer
  if (fits_write_img(fits.file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status) != 0) {
    fail("pixels");
  }
  fitsfile* file = fits.file;
  fits.file = nullptr;
  if (fits_close_file(file, &status) != 0) fail("close");
}

}  // namespace ccdhost
