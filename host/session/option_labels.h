// Choosing option values by the module's own labels, as the user types them.
#ifndef CCDSIM_HOST_SESSION_OPTION_LABELS_H
#define CCDSIM_HOST_SESSION_OPTION_LABELS_H

#include <cstdint>
#include <string_view>

#include "loader/description_info.h"

namespace ccdhost {

// The value of the choice whose label matches `label` ignoring ASCII case.
// Throws HostError (usage) naming the option and listing its labels otherwise.
int32_t PickChoice(const OptionInfo& option, std::string_view label);

}  // namespace ccdhost

#endif
