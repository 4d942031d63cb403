// dlopen on POSIX, LoadLibrary on Windows.
#include "host/check/platform_library.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "loader/module_image.h"

namespace ccdcheck {

#if defined(_WIN32)

const char* const kOpenDescription = "LoadLibrary";

OpenedLibrary OpenLibrary(const std::string& path) {
  OpenedLibrary out;
  if (std::string problem = ccdhost::ImageProblem(path); !problem.empty()) {
    out.error = "not a loadable DLL: " + std::move(problem);
    return out;
  }
  // A relative name would be searched for on the DLL path: make it full.
  char full[MAX_PATH * 4];
  const DWORD length = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  const std::string openPath = length > 0 && length < sizeof full ? std::string(full, length) : path;
  // No message box for a missing dependency: the error is reported instead.
  DWORD previousMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  out.handle = ::LoadLibraryA(openPath.c_str());
  const DWORD code = ::GetLastError();
  ::SetThreadErrorMode(previousMode, nullptr);
  if (out.handle == nullptr) {
    out.error = "LoadLibrary failed with error " + std::to_string(code);
    // The file itself was found and read above.
    if (code == ERROR_MOD_NOT_FOUND) out.error += ": a DLL it imports is missing";
    if (code == ERROR_DLL_INIT_FAILED) out.error += ": its initialisation failed";
  }
  return out;
}

bool HasSymbol(void* handle, const char* name) {
  return ::GetProcAddress(static_cast<HMODULE>(handle), name) != nullptr;
}

void CloseLibrary(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

#else

const char* const kOpenDescription = "RTLD_NOW | RTLD_LOCAL";

OpenedLibrary OpenLibrary(const std::string& path) {
  OpenedLibrary out;
  if (std::string problem = ccdhost::ImageProblem(path); !problem.empty()) {
    out.error = "not a loadable shared object: " + std::move(problem);
    return out;
  }
  // Without a slash dlopen would search the library path instead.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  out.handle = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (out.handle == nullptr) {
    const char* why = ::dlerror();
    out.error = std::string("dlopen with RTLD_NOW | RTLD_LOCAL failed: ") + (why != nullptr ? why : "no reason given");
  }
  return out;
}

bool HasSymbol(void* handle, const char* name) { return ::dlsym(handle, name) != nullptr; }

void CloseLibrary(void* handle) { ::dlclose(handle); }

#endif

}  // namespace ccdcheck
