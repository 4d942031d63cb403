// The INDI camera: a camera module of this interface behind libindi's CCD
// base class, with its guide port as an INDI guider.
#ifndef CCDSIM_INDI_CCDSIM_DRIVER_H
#define CCDSIM_INDI_CCDSIM_DRIVER_H

#include <libindi/indiccd.h>

#include <atomic>
#include <string>

#include "engine/module_worker.h"
#include "indi/option_properties.h"
#include "loader/module_loader.h"

namespace ccdindi {

using ccdengine::ExposureJob;
using ccdengine::GuideAxis;
using ccdengine::ModuleWorker;
using ccdengine::Readout;
using ccdengine::SensorInfo;
using ccdengine::WorkerEvent;

class CcdsimDriver : public INDI::CCD {
 public:
  CcdsimDriver();
  ~CcdsimDriver() override;

  const char* getDefaultName() override;
  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char* dev) override;
  bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;
  bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;
  bool ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  bool StartExposure(float duration) override;
  bool AbortExposure() override;
  IPState GuideNorth(uint32_t ms) override;
  IPState GuideSouth(uint32_t ms) override;
  IPState GuideEast(uint32_t ms) override;
  IPState GuideWest(uint32_t ms) override;
  bool saveConfigItems(FILE* fp) override;

 private:
  struct PulseTimer {
    CcdsimDriver* driver;
    GuideAxis axis;
    int id = -1;
  };

  // Loads the module at `path` (the default one when empty), reads its
  // description and rebuilds the option properties. Reports failures as INDI errors.
  bool LoadModule(const std::string& path);
  void ShowModuleStatus(const std::string& camera, const std::string& model, const std::string& status);
  ConnectOptionValues ChosenConnectOptions() const;
  void ShowProgress(double percent, IPState state);
  IPState Pulse(GuideAxis axis, double unitsX, double unitsY, uint32_t ms);
  void ClearPulseValues(GuideAxis axis);
  void CompletePulse(GuideAxis axis);
  void HandleEvents();
  void HandleEvent(WorkerEvent& event);
  // The module's process is gone: fail what it held and show the device disconnected.
  void LoseModule(const std::string& reason);
  // Refuses a value that is not finite or lies outside its element's range,
  // naming the property, the element and the value. True when all are usable.
  bool CheckNumbers(const char* name, const double values[], char* names[], int n);
  static void OnNotify(int fd, void* self);
  static void OnPulseTimer(void* timer);

  // The module last described; its host process loads it again at each connection.
  std::string modulePath_;
  int notify_[2] = {-1, -1};
  ModuleWorker worker_;
  SensorInfo sensor_{};
  // Of the exposure the events must belong to; a fast exposure starts the next
  // one from the base class's own thread.
  std::atomic<uint64_t> exposureId_{0};
  bool started_ = false;
  bool moduleInfoDefined_ = false;
  bool moduleTried_ = false;
  bool runOptionsChosen_ = false;
  PulseTimer pulses_[2];

  OptionProperties connectOptions_;
  OptionProperties runOptions_;
  bool optionsDefined_ = false;

  IText modulePathT_[1]{};
  ITextVectorProperty modulePathTP_{};
  IText moduleInfoT_[3]{};
  ITextVectorProperty moduleInfoTP_{};
  ISwitch readoutS_[2]{};
  ISwitchVectorProperty readoutSP_{};
  INumber progressN_[1]{};
  INumberVectorProperty progressNP_{};
  INumber guideRateN_[1]{};
  INumberVectorProperty guideRateNP_{};
};

}  // namespace ccdindi

#endif
