// An unknown label is the user's mistake: refuse it with the choices there are.
#include "host/session/option_labels.h"

#include <string>

#include "host/session/host_error.h"

namespace ccdhost {

int32_t PickChoice(const OptionInfo& option, std::string_view label) {
  if (const ChoiceInfo* choice = FindChoice(option, label)) return choice->value;
  throw HostError("unknown label '" + std::string(label) + "' for option '" + option.name +
                      "'; choices: " + ChoiceList(option),
                  kExitUsage);
}

}  // namespace ccdhost
