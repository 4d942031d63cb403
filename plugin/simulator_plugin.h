// The one concrete camera: a thin shell over plain camera state that turns
// host calls into calls of camera/ and imaging/.
#ifndef CCDSIM_PLUGIN_SIMULATOR_PLUGIN_H
#define CCDSIM_PLUGIN_SIMULATOR_PLUGIN_H

#include "camera/camera_state.h"
#include "imaging/noise_tuner.h"
#include "plugin/telvo_ccd_plugin.h"

namespace ccdsim {

// Each object holds its camera state and noise path by value, so two cameras in one host share
// neither. The overrides must keep the signatures of the base class, whose slot order is the ABI.
class CSimulatorPlugIn final : public CTelvoCCDPlugIn {
 public:
  // Construction must not throw, because NewPlugIn is noexcept and reports failure only by
  // returning null.
  CSimulatorPlugIn() noexcept = default;
  // The state holds a raw frame buffer pointer that the destructor releases through CloseCamera. A
  // copied object would release the same buffer a second time.
  CSimulatorPlugIn(const CSimulatorPlugIn&) = delete;
  CSimulatorPlugIn& operator=(const CSimulatorPlugIn&) = delete;
  // Reached through the base class's virtual destructor when DeletePlugIn deletes the interface
  // pointer.
  ~CSimulatorPlugIn() override;

  void GetDescription(CameraDescription* description, int16_t* flagA, int16_t* flagB,
                      int16_t* flagC) noexcept override;
  int32_t Open(int32_t reserved, const ConnectOptionValues* values) noexcept override;
  void Close() noexcept override;
  void GetSensorSize(int32_t* width, int32_t* height) noexcept override;
  void GetSubframe(int32_t* x, int32_t* y, int32_t* width, int32_t* height) noexcept override;
  int16_t GetPixelSize(double* width, double* height, int16_t binned) noexcept override;
  uint16_t* GetImageBuffer() noexcept override;
  int32_t StartExposure(uint32_t duration, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t binX, int32_t binY, int16_t light, int32_t reserved1,
                        int32_t reserved2) noexcept override;
  void AbortExposure() noexcept override;
  int32_t ReadImage(int16_t* done, int32_t* percent) noexcept override;
  int16_t SetCooler(int16_t on, int16_t flag, double setPoint) noexcept override;
  int32_t GetCoolerStatus(int32_t* a, double* b, double* c, int16_t* d) noexcept override;
  void GetCapabilities(int32_t* a, int32_t* b, int32_t* c, int32_t* d, int16_t* e, int16_t* f,
                       int16_t* g, int16_t* h, int16_t* i) noexcept override;
  void GetStatus(int32_t* status, int16_t* shutterOpen) noexcept override;
  int32_t GuideMove(int32_t amountX, int32_t amountY) noexcept override;
  int16_t QueryAlwaysTrue() noexcept override;
  int32_t SetRunOptions(const RunOptionValues* values) noexcept override;
  void NoOperation() noexcept override;
  // The one call that may hold the host's thread; the interface requires the others to return
  // promptly.
  int32_t WaitDelay(int32_t reserved) noexcept override;
  int16_t QueryAlwaysFalse() noexcept override;

  // For tests of the object itself; hosts see only the interface.
  const CameraState& State() const noexcept { return camera_; }

 private:
  // Passed to the functions of camera/ and imaging/, which do the work on it.
  CameraState camera_;
  // Lives as long as the object, so what it holds carries over from one ReadImage step to the
  // next.
  NoiseTuner noise_;  // this object's choice of noise path
};

}  // namespace ccdsim

#endif
