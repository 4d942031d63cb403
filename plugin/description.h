// What the simulator declares about itself: names, about text, option tables.
#ifndef CCDSIM_PLUGIN_DESCRIPTION_H
#define CCDSIM_PLUGIN_DESCRIPTION_H

#include "plugin/telvo_ccd_plugin.h"

namespace ccdsim {

inline constexpr char kCameraName[] = "Simulator";
inline constexpr char kModelName[] = "Simulator";
inline constexpr char kAboutText[] =
    "CCD simulator Version 3.00\n"
    "Made by the ccdsim project\n"
    "Support: see README.md in the ccdsim sources";

// Writes the declared fields only; every other byte stays as the host left it.
void FillDescription(CameraDescription& description) noexcept;

}  // namespace ccdsim

#endif
