// The simulator behind the camera interface, every operation passed on, for
// tests that change one operation and keep the rest as the module has them.
#ifndef CCDSIM_TESTS_SUPPORT_FORWARDING_CAMERA_H
#define CCDSIM_TESTS_SUPPORT_FORWARDING_CAMERA_H

#include "plugin/simulator_plugin.h"

namespace ccdsim::testing {

// Implements the camera interface by handing each call, with arguments and result unchanged, to a
// simulator it owns. A test derives from it and overrides one operation; a call through a
// CTelvoCCDPlugIn reference or pointer then reaches the override, while the other operations still
// land in the simulator. Exposure, options and buffer live in that single inner object, so an
// override that also needs the real behaviour calls the base version or goes through inner().
// Calls the simulator makes on itself do not pass through the override, because it is a member and
// not a base.
class ForwardingCamera : public CTelvoCCDPlugIn {
 public:
  // Gives the live simulator, not a copy, so changes made through it show in later forwarded
  // calls.
  ccdsim::CSimulatorPlugIn& inner() { return inner_; }

  void GetDescription(CameraDescription* d, int16_t* a, int16_t* b, int16_t* c) noexcept override {
    inner_.GetDescription(d, a, b, c);
  }
  int32_t Open(int32_t r, const ConnectOptionValues* v) noexcept override { return inner_.Open(r, v); }
  void Close() noexcept override { inner_.Close(); }
  void GetSensorSize(int32_t* w, int32_t* h) noexcept override { inner_.GetSensorSize(w, h); }
  void GetSubframe(int32_t* x, int32_t* y, int32_t* w, int32_t* h) noexcept override { inner_.GetSubframe(x, y, w, h); }
  int16_t GetPixelSize(double* w, double* h, int16_t b) noexcept override { return inner_.GetPixelSize(w, h, b); }
  uint16_t* GetImageBuffer() noexcept override { return inner_.GetImageBuffer(); }
  int32_t StartExposure(uint32_t d, int32_t x, int32_t y, int32_t w, int32_t h, int32_t bx, int32_t by, int16_t l,
                        int32_t r1, int32_t r2) noexcept override {
    return inner_.StartExposure(d, x, y, w, h, bx, by, l, r1, r2);
  }
  void AbortExposure() noexcept override { inner_.AbortExposure(); }
  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override { return inner_.ReadImage(done, percent); }
  int16_t SetCooler(int16_t on, int16_t f, double s) noexcept override { return inner_.SetCooler(on, f, s); }
  int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept override {
    return inner_.GetCoolerStatus(a, b, c, d);
  }
  void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e, int16_t* f, int16_t* g,
                       int16_t* h, int16_t* i) noexcept override {
    inner_.GetCapabilities(a, b, c, d, e, f, g, h, i);
  }
  void GetStatus(int32_t* s, int16_t* o) noexcept override { inner_.GetStatus(s, o); }
  int32_t GuideMove(int32_t a, int32_t b) noexcept override { return inner_.GuideMove(a, b); }
  int16_t QueryAlwaysTrue() noexcept override { return inner_.QueryAlwaysTrue(); }
  int32_t SetRunOptions(const RunOptionValues* v) noexcept override { return inner_.SetRunOptions(v); }
  void NoOperation() noexcept override { inner_.NoOperation(); }
  int32_t WaitDelay(int32_t r) noexcept override { return inner_.WaitDelay(r); }
  int16_t QueryAlwaysFalse() noexcept override { return inner_.QueryAlwaysFalse(); }

 private:
  // Held by value, so destroying the wrapper also destroys the simulator and releases an open
  // camera's buffer.
  ccdsim::CSimulatorPlugIn inner_;
};

}  // namespace ccdsim::testing

#endif
