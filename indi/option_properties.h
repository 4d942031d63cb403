// INDI switch properties built from one of the module's option tables: one
// property per option, one switch per choice, with the module's labels in its order.
#ifndef CCDSIM_INDI_OPTION_PROPERTIES_H
#define CCDSIM_INDI_OPTION_PROPERTIES_H

#include <libindi/defaultdevice.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loader/description_info.h"

namespace ccdindi {

// "Guide Errors" -> "GUIDE_ERRORS": letters and digits upper-cased, runs of anything else one '_'.
std::string PropertyName(const std::string& text);

class OptionProperties {
 public:
  // One property per option of `options`, at most `slots` (what the values
  // record carries). Each starts on the choice at `initial(option)`.
  void Build(const std::vector<ccdhost::OptionInfo>& options, size_t slots, const char* device, const char* group,
             size_t (*initial)(const ccdhost::OptionInfo&));
  void Define(INDI::DefaultDevice& device) const;
  void Delete(INDI::DefaultDevice& device) const;
  void Save(FILE* fp) const;
  std::vector<std::string> Names() const;

  // Updates the property called `name`; false when none is or the update is invalid.
  bool Owns(const char* name) const;
  bool Update(const char* name, ISState* states, char* names[], int n);

  // The value of the picked choice of option `slot`, 0 when there is none.
  int32_t Value(size_t slot) const;

 private:
  struct Property {
    std::vector<ISwitch> switches;
    std::vector<int32_t> values;
    ISwitchVectorProperty vector{};
    std::string name;
    size_t slot = 0;  // entry of the values record it feeds
  };
  Property* Find(const char* name) const;

  std::vector<std::unique_ptr<Property>> properties_;
};

// The first choice: what ccdhost picks for a connect option left unset.
size_t FirstChoice(const ccdhost::OptionInfo& option);
// The choice of value 0, else the first: the state a module starts in before
// any SetRunOptions, as a zeroed record reads.
size_t ZeroChoice(const ccdhost::OptionInfo& option);

}  // namespace ccdindi

#endif
