// Opening a module without the shared loader, as the loading checks must: the
// platform's own call, its flags, and its symbol lookup. The loader's check of
// the file comes first, since a truncated or foreign file can fault the call.
#ifndef CCDSIM_HOST_CHECK_PLATFORM_LIBRARY_H
#define CCDSIM_HOST_CHECK_PLATFORM_LIBRARY_H

#include <string>

namespace ccdcheck {

// How the report names the way the module is opened.
extern const char* const kOpenDescription;  // "RTLD_NOW | RTLD_LOCAL", "LoadLibrary"

struct OpenedLibrary {
  void* handle = nullptr;  // null when not opened
  std::string error;       // why not
};

OpenedLibrary OpenLibrary(const std::string& path);
bool HasSymbol(void* handle, const char* name);
void CloseLibrary(void* handle);

}  // namespace ccdcheck

#endif
