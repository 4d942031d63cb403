// A view of the subframe image inside the frame buffer.
#ifndef CCDSIM_IMAGING_FRAME_H
#define CCDSIM_IMAGING_FRAME_H

#include <cstdint>

namespace ccdsim {

// Pixels packed row after row with a stride of `width`; (originX, originY) is
// the sensor position of pixel 0.
struct FrameView {
  uint16_t* pixels;
  int32_t width;
  int32_t height;
  int32_t originX;
  int32_t originY;
};

}  // namespace ccdsim

#endif
