// Drives a module through a fixed series of readouts (noise on and off, guide
// errors, stars, guide moves, subframes) and writes or compares the pixels, so
// that builds of the module for different targets can be held to the same bits.
//   ccdsim_frame_dump [--every-guide-mode] MODULE OUT        writes the frames to OUT
//   ccdsim_frame_dump [--every-guide-mode] MODULE --compare REF   exit 0 when they equal REF's
// --every-guide-mode adds the sinusoidal modes, which follow the module's clock:
// only for a module whose clock moves with its calls alone.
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

// The connect options each series of frames is taken under: noise off or
// simulated, and the guide errors' modes (0 off, 1 random walk, 2 sinusoid,
// 3 both). The sinusoid follows the clock, so a real clock's run differs per run.
struct Settings {
  ConnectOptionValues options;
  bool followsClock;
};

constexpr Settings kSettings[] = {
    {{1, 1}, false}, {{0, 0}, false}, {{1, 0}, false}, {{0, 1}, false},
    {{1, 2}, true},  {{1, 3}, true},  {{0, 3}, true},
};

constexpr Subframe kFrames[] = {
    {0, 0, 768, 512, 1, 0, 0, 0},
    {200, 100, 320, 240, 1, 7, -5, 0},
    {0, 0, 768, 512, 0, 0, 0, 0},
    {330, 220, 110, 70, 1, -3, 4, 2},
    {0, 0, 768, 512, 1, 0, 0, 1},
};

struct Frame {
  ConnectOptionValues options;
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
        std::fprintf(stderr, "frame %zu (noise %d, guide errors %d), sensor column %zu row %zu: %u here, %u in the reference\n",
                     f, frames[f].options.noise, frames[f].options.guideErrors,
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
  const bool everyGuideMode = argc > 1 && std::strcmp(argv[1], "--every-guide-mode") == 0;
  const int first = everyGuideMode ? 2 : 1;  // MODULE
  const int left = argc - first;
  const bool comparing = left == 3 && std::strcmp(argv[first + 1], "--compare") == 0;
  if (left != 2 && !comparing) {
    std::fprintf(stderr, "usage: %s [--every-guide-mode] MODULE OUT | [--every-guide-mode] MODULE --compare REFERENCE\n",
                 argv[0]);
    return 2;
  }
  const char* modulePath = argv[first];
  std::vector<Frame> frames;
  {
    ccdhost::LoadedModule module(modulePath);
    if (!module.ok()) {
      std::fprintf(stderr, "%s\n", module.error().c_str());
      return 2;
    }
    for (const Settings& settings : kSettings) {
      if (settings.followsClock && !everyGuideMode) continue;
      ccdhost::PlugInPtr camera = module.NewCamera();
      if (camera == nullptr || camera->Open(0, &settings.options) != ResultOk) {
        std::fprintf(stderr, "cannot open a camera of '%s'\n", modulePath);
        return 2;
      }
      for (const Subframe& s : kFrames) {
        Frame frame;
        frame.options = settings.options;
        if (!Capture(*camera, s, frame)) {
          std::fprintf(stderr, "readout of a %dx%d frame failed\n", s.width, s.height);
          return 1;
        }
        frames.push_back(std::move(frame));
      }
      camera->Close();
    }
  }
  if (comparing) return Compare(frames, argv[first + 2]);

  const char* outPath = argv[first + 1];
  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  const std::string bytes = ToBytes(Concatenate(frames));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write '%s'\n", outPath);
    return 2;
  }
  std::printf("%zu frames written to %s\n", frames.size(), outPath);
  return 0;
}
