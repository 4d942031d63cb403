// The module's description record copied into plain host types, with every
// text bounded by its field and every count clamped to the record's capacity.
#ifndef CCDSIM_LOADER_DESCRIPTION_INFO_H
#define CCDSIM_LOADER_DESCRIPTION_INFO_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/telvo_ccd_plugin.h"

namespace ccdhost {

struct ChoiceInfo {
  std::string label;
  int32_t value;
};

struct OptionInfo {
  std::string name;
  std::vector<ChoiceInfo> choices;  // in the module's display order
};

struct DescriptionInfo {
  std::string cameraName;
  std::string modelName;
  std::string aboutText;
  std::vector<OptionInfo> connectOptions;  // entry i feeds slot i of ConnectOptionValues
  std::vector<OptionInfo> runOptions;      // entry i feeds slot i of RunOptionValues
};

DescriptionInfo ToDescriptionInfo(const CameraDescription& record);
// Calls GetDescription on a zeroed record and converts it.
DescriptionInfo ReadDescription(CTelvoCCDPlugIn& camera);

// The choice whose label matches `label` ignoring ASCII case, or null.
const ChoiceInfo* FindChoice(const OptionInfo& option, std::string_view label);

// "Off, Simulate": the labels in display order.
std::string ChoiceList(const OptionInfo& option);

}  // namespace ccdhost

#endif
