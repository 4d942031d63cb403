// Option tables as INDI switch properties.
#include "indi/option_properties.h"

#include <libindi/indidevapi.h>

#include <algorithm>
#include <set>

namespace ccdindi {

// Turns a module's option table into INDI switch properties and turns the client's picks back into
// the integers the module expects. Build makes one property per usable option, with names cleaned
// by PropertyName and made distinct by Unique; Define, Delete and Save then walk the same list.
// Update stores a client's pick in the switches and Value reads it from there. Delete has to run
// before a rebuild, since it takes the names from the properties that Build discards.
std::string PropertyName(const std::string& text) {
  std::string name;
  for (const char c : text) {
    // Only ASCII counts, whatever the locale, so the bytes of an accented UTF-8 letter act as
    // separators. "--Read  Noise (e-)" becomes "READ_NOISE_E": no leading '_' is ever added and
    // the trailing one is popped.
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

namespace {

// A name not yet in `taken`: `base`, else base_2, base_3, ...
std::string Unique(std::string base, std::set<std::string>& taken, const std::string& fallback) {
  if (base.empty()) base = fallback;
  std::string name = base;
  // Suffixed names are recorded too. With GAIN and GAIN_2 already taken, a label that itself reads
  // "Gain 2" becomes GAIN_2_2.
  for (int i = 2; taken.count(name) != 0; ++i) name = base + "_" + std::to_string(i);
  taken.insert(name);
  return name;
}

}  // namespace

size_t FirstChoice(const ccdhost::OptionInfo&) { return 0; }

size_t ZeroChoice(const ccdhost::OptionInfo& option) {
  const auto zero = std::find_if(option.choices.begin(), option.choices.end(),
                                 [](const ccdhost::ChoiceInfo& c) { return c.value == 0; });
  return zero == option.choices.end() ? 0 : static_cast<size_t>(zero - option.choices.begin());
}

void OptionProperties::Build(const std::vector<ccdhost::OptionInfo>& options, size_t slots, const char* device,
                             const char* group, size_t (*initial)(const ccdhost::OptionInfo&)) {
  properties_.clear();
  std::set<std::string> propertyNames;
  const size_t count = std::min(options.size(), slots);
  for (size_t i = 0; i < count; ++i) {
    const ccdhost::OptionInfo& option = options[i];
    if (option.choices.empty()) continue;
    auto property = std::make_unique<Property>();
    // The slot is the index in the module's table, not in properties_. If option 1 of three has no
    // choices, the two properties made carry slots 0 and 2.
    property->slot = i;
    property->name = "OPTION_" + Unique(PropertyName(option.name), propertyNames, std::to_string(i + 1));
    std::set<std::string> switchNames;
    const size_t on = initial(option);
    for (size_t c = 0; c < option.choices.size(); ++c) {
      ISwitch sw{};
      const std::string switchName =
          Unique(PropertyName(option.choices[c].label), switchNames, "CHOICE_" + std::to_string(c + 1));
      IUFillSwitch(&sw, switchName.c_str(), option.choices[c].label.c_str(), c == on ? ISS_ON : ISS_OFF);
      property->switches.push_back(sw);
      property->values.push_back(option.choices[c].value);
    }
    // The vector keeps a pointer to the switch array, so it is filled only after the last
    // push_back, when the array no longer moves. Each Property lives on the heap for a like
    // reason: its address survives growth of properties_.
    IUFillSwitchVector(&property->vector, property->switches.data(), static_cast<int>(property->switches.size()),
                       device, property->name.c_str(), option.name.c_str(), group, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);
    properties_.push_back(std::move(property));
  }
}

void OptionProperties::Define(INDI::DefaultDevice& device) const {
  for (const auto& p : properties_) device.defineProperty(&p->vector);
}

void OptionProperties::Delete(INDI::DefaultDevice& device) const {
  for (const auto& p : properties_) device.deleteProperty(p->name.c_str());
}

void OptionProperties::Save(FILE* fp) const {
  for (const auto& p : properties_) IUSaveConfigSwitch(fp, &p->vector);
}

std::vector<std::string> OptionProperties::Names() const {
  std::vector<std::string> names;
  for (const auto& p : properties_) names.push_back(p->name);
  return names;
}

OptionProperties::Property* OptionProperties::Find(const char* name) const {
  for (const auto& p : properties_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

bool OptionProperties::Owns(const char* name) const { return Find(name) != nullptr; }

bool OptionProperties::Update(const char* name, ISState* states, char* names[], int n) {
  Property* p = Find(name);
  // False means either an unknown name or a refused update; Owns tells the two apart.
  if (p == nullptr) return false;
  if (IUUpdateSwitch(&p->vector, states, names, n) < 0) {
    p->vector.s = IPS_ALERT;
    IDSetSwitch(&p->vector, nullptr);
    return false;
  }
  p->vector.s = IPS_OK;
  IDSetSwitch(&p->vector, nullptr);
  return true;
}

int32_t OptionProperties::Value(size_t slot) const {
  for (const auto& p : properties_) {
    if (p->slot != slot) continue;
    const int on = IUFindOnSwitchIndex(&p->vector);
    // Switches and values were pushed in step, so the index of the lit switch also picks its
    // value.
    return on < 0 ? 0 : p->values[static_cast<size_t>(on)];
  }
  return 0;
}

}  // namespace ccdindi
