// Module loading over dlopen.
#include "host/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ccdhost {

// Each failure sets error_ and returns with no module held, so nothing is thrown and the caller
// must check before use. The stat test comes first because it does not open the path, while dlopen
// would.
LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error_ = "cannot open module '" + path + "': " + std::strerror(errno);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    error_ = "cannot open module '" + path + "': not a regular file";
    return;
  }
  // A path without a slash would make dlopen search the library path instead.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved symbol fail here, not later in the middle of a camera call;
  // RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded afterwards.
  handle_ = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = "'" + path + "' is not a loadable module: " + (why != nullptr ? why : "unknown error");
    return;
  }
  newPlugIn_ = reinterpret_cast<NewPlugInFn>(::dlsym(handle_, TELVO_NEW_PLUGIN_SYMBOL));
  deletePlugIn_ = reinterpret_cast<DeletePlugInFn>(::dlsym(handle_, TELVO_DELETE_PLUGIN_SYMBOL));
  if (!ok()) {
    std::string missing;
    if (newPlugIn_ == nullptr) missing = TELVO_NEW_PLUGIN_SYMBOL;
    if (deletePlugIn_ == nullptr) {
      missing += missing.empty() ? "" : " and ";
      missing += TELVO_DELETE_PLUGIN_SYMBOL;
    }
    error_ = "module '" + path + "' does not export " + missing;
    // A lone entry point is dropped too, since its address would dangle once the module is closed.
    newPlugIn_ = nullptr;
    deletePlugIn_ = nullptr;
    ::dlclose(handle_);
    // Cleared so that the destructor does not close the handle a second time.
    handle_ = nullptr;
  }
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

PlugInPtr LoadedModule::NewCamera() const {
  if (!ok()) return PlugInPtr(nullptr, PlugInDeleter{});
  // The deleter carries the module's own delete function, so a camera must be destroyed before
  // this LoadedModule unloads that code.
  return PlugInPtr(newPlugIn_(), PlugInDeleter{deletePlugIn_});
}

std::string ResultName(int32_t code) {
  switch (code) {
    case ResultOk: return "ResultOk";
    case ErrOutOfMemory: return "ErrOutOfMemory";
    case ErrBadSubframe: return "ErrBadSubframe";
    case ErrNotOpen: return "ErrNotOpen";
    // A module can return any number, so an unlisted code is shown as it came, 7 as "result 7".
    default: return "result " + std::to_string(code);
  }
}

std::string StatusName(int32_t status) {
  switch (status) {
    case StatusReading: return "StatusReading";
    case StatusExposing: return "StatusExposing";
    case StatusIdle: return "StatusIdle";
    default: return "status " + std::to_string(status);
  }
}

}  // namespace ccdhost
