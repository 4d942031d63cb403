// Drives a module through a fixed series of readouts (noise, random guide
// errors, stars, guide moves, subframes) and writes or compares the pixels, so
// that builds of the module for different targets can be held to the same bits.
//   ccdsim_frame_dump MODULE OUT        writes the frames to OUT
//   ccdsim_frame_dump MODULE --compare REF   exit 0 when they equal REF's
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "loader/module_loader.h"

namespace {

struct Subframe {
  int32_t x, y, width, height;
  int16_t light;
  int32_t guideX, guideY;  // GuideMove before the exposure
  int32_t extraReads;      // ReadImage calls after done (each stamps the stars again)
};

// Only the random walk: the sinusoid follows the clock and would differ per run.
constexpr ConnectOptionValues kOptions{1, 1};

constexpr Subframe kFrames[] = {
    {0, 0, 768, 512, 1, 0, 0, 0},
    {200, 100, 320, 240, 1, 7, -5, 0},
    {0, 0, 768, 512, 0, 0, 0, 0},
    {330, 220, 110, 70, 1, -3, 4, 2},
    {0, 0, 768, 512, 1, 0, 0, 1},
};

struct Frame {
  Subframe shape;
  std::vector<uint16_t> pixels;
};

bool Capture(CTelvoCCDPlugIn& camera, const Subframe& s, Frame& out) {
  camera.GuideMove(s.guideX, s.guideY);
  if (camera.StartExposure(0, s.x, s.y, s.width, s.height, 1, 1, s.light, 0, 0) != ResultOk) return false;
  int16_t done = 0;
  int32_t percent = 0;
  for (int call = 0; call < 100 && done == 0; ++call) camera.ReadImage(&done, &percent);
  if (done != 1) return false;
  for (int32_t i = 0; i < s.extraReads; ++i) camera.ReadImage(&done, &percent);
  const uint16_t* pixels = camera.GetImageBuffer();
  if (pixels == nullptr) return false;
  out.shape = s;
  out.pixels.assign(pixels, pixels + static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
  return true;
}

std::vector<uint16_t> Concatenate(const std::vector<Frame>& frames) {
  std::vector<uint16_t> all;
  for (const Frame& f : frames) all.insert(all.end(), f.pixels.begin(), f.pixels.end());
  return all;
}

// Little-endian bytes whatever the machine, so files compare across targets.
std::string ToBytes(const std::vector<uint16_t>& pixels) {
  std::string bytes;
  bytes.reserve(pixels.size() * 2);
  for (uint16_t p : pixels) {
    bytes.push_back(static_cast<char>(p & 0xFFu));
    bytes.push_back(static_cast<char>(p >> 8));
  }
  return bytes;
}

int Compare(const std::vector<Frame>& frames, const std::string& referencePath) {
  std::ifstream in(referencePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read reference frames '%s'\n", referencePath.c_str());
    return 2;
  }
  const std::string reference{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string mine = ToBytes(Concatenate(frames));
  if (reference.size() != mine.size()) {
    std::fprintf(stderr, "reference holds %zu bytes, this module's frames %zu\n", reference.size(),
                 mine.size());
    return 1;
  }
  size_t offset = 0;  // in pixels, across frames
  size_t differing = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    const Subframe& s = frames[f].shape;
    for (size_t i = 0; i < frames[f].pixels.size(); ++i, ++offset) {
      const auto lo = static_cast<unsigned char>(reference[2 * offset]);
      const auto hi = static_cast<unsigned char>(reference[2 * offset + 1]);
      const auto want = static_cast<uint16_t>(lo | hi << 8);
      if (want == frames[f].pixels[i]) continue;
      if (differing++ < 10) {
        const size_t row = i / static_cast<size_t>(s.width);
        const size_t column = i % static_cast<size_t>(s.width);
        std::fprintf(stderr, "frame %zu, sensor column %zu row %zu: %u here, %u in the reference\n", f,
                     column + static_cast<size_t>(s.x), row + static_cast<size_t>(s.y),
                     static_cast<unsigned>(frames[f].pixels[i]), static_cast<unsigned>(want));
      }
    }
  }
  if (differing > 0) {
    std::fprintf(stderr, "%zu pixels differ\n", differing);
    return 1;
  }
  std::printf("%zu frames, %zu pixels identical to the reference\n", frames.size(), offset);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool comparing = argc == 4 && std::strcmp(argv[2], "--compare") == 0;
  if (argc != 3 && !comparing) {
    std::fprintf(stderr, "usage: %s MODULE OUT | MODULE --compare REFERENCE\n", argv[0]);
    return 2;
  }
  std::vector<Frame> frames;
  {
    ccdhost::LoadedModule module(argv[1]);
    if (!module.ok()) {
      std::fprintf(stderr, "%s\n", module.error().c_str());
      return 2;
    }
    ccdhost::PlugInPtr camera = module.NewCamera();
    if (camera == nullptr || camera->Open(0, &kOptions) != ResultOk) {
      std::fprintf(stderr, "cannot open a camera of '%s'\n", argv[1]);
      return 2;
    }
    for (const Subframe& s : kFrames) {
      Frame frame;
      if (!Capture(*camera, s, frame)) {
        std::fprintf(stderr, "readout of a %dx%d frame failed\n", s.width, s.height);
        return 1;
      }
      frames.push_back(std::move(frame));
    }
  }
  if (comparing) return Compare(frames, argv[3]);

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  const std::string bytes = ToBytes(Concatenate(frames));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write '%s'\n", argv[2]);
    return 2;
  }
  std::printf("%zu frames written to %s\n", frames.size(), argv[2]);
  return 0;
}
