// Where a host finds the camera module when it is given no path: the one
// built beside the executable, else the one installed with it.
#ifndef CCDSIM_LOADER_MODULE_PATH_H
#define CCDSIM_LOADER_MODULE_PATH_H

#include <string>

namespace ccdhost {

#ifdef _WIN32
inline constexpr const char* kModuleFileName = "ccdsim.dll";
#else
inline constexpr const char* kModuleFileName = "ccdsim.so";
#endif

struct ModuleSearch {
  std::string path;   // the module found, or empty
  std::string error;  // why none was found, naming the places looked at
};

// Looks beside the running executable, then in the installed module folder
// relative to it, both found through /proc/self/exe (the module file name on
// Windows), never the working directory.
ModuleSearch FindDefaultModule();

}  // namespace ccdhost

#endif
