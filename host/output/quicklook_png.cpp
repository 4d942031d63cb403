// Display stretch and PNG output: libpng's simplified API encodes into memory,
// the atomic writer puts the bytes on disk.
#include "host/output/quicklook_png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/output/atomic_writer.h"
#include "host/session/host_error.h"

namespace ccdhost {
namespace {

// Softening of the asinh curve as a fraction of the black-to-white range:
// smaller lifts faint stars and noise more.
constexpr double kAsinhSoftening = 0.01;
constexpr double kMaxGrey = 255.0;

}  // namespace

std::vector<uint8_t> AsinhStretch(const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> grey(pixels.size(), 0);
  if (pixels.empty()) return grey;
  std::vector<uint16_t> sorted = pixels;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double black = *middle;
  const double white = *std::max_element(pixels.begin(), pixels.end());
  if (white <= black) return grey;

  const double scale = std::asinh(1.0 / kAsinhSoftening);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const double n = std::clamp((pixels[i] - black) / (white - black), 0.0, 1.0);
    grey[i] = static_cast<uint8_t>(std::lround(kMaxGrey * std::asinh(n / kAsinhSoftening) / scale));
  }
  return grey;
}

void WriteGreyPng(const OutputFile& file, int32_t width, int32_t height, const std::vector<uint8_t>& grey) {
  if (width <= 0 || height <= 0 || grey.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    throw HostError("cannot write PNG file '" + file.path + "': image size does not match its pixels");
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  // The first call measures, the second encodes.
  png_alloc_size_t size = 0;
  std::string bytes;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), width, nullptr) != 0) {
    bytes.resize(size);
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, grey.data(), width, nullptr) == 0) size = 0;
  }
  if (size == 0) {
    const std::string why = image.message;
    png_image_free(&image);
    throw HostError("cannot encode PNG file '" + file.path + "': " + why);
  }
  bytes.resize(size);
  WriteFileAtomically(file, bytes);
}

}  // namespace ccdhost
