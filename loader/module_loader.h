// Loading a camera module the way a host application does: open the shared
// library, find the two entry points by name, and hand out camera objects.
#ifndef CCDSIM_LOADER_MODULE_LOADER_H
#define CCDSIM_LOADER_MODULE_LOADER_H

#include <memory>
#include <string>

#include "plugin/telvo_ccd_plugin.h"

namespace ccdhost {

// Deletes camera objects through the module's own DeletePlugIn.
struct PlugInDeleter {
  DeletePlugInFn deletePlugIn = nullptr;
  void operator()(CTelvoCCDPlugIn* plugIn) const noexcept {
    if (deletePlugIn != nullptr) deletePlugIn(plugIn);
  }
};
using PlugInPtr = std::unique_ptr<CTelvoCCDPlugIn, PlugInDeleter>;

class LoadedModule {
 public:
  // Opens `path` and resolves both entry points. On ELF systems the file is
  // first read as a complete shared object of this machine (header, class,
  // machine, every segment within the file), because dlopen faults on a
  // truncated one. On failure the module is not loaded and error() says what
  // is wrong, naming the file.
  explicit LoadedModule(const std::string& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool ok() const noexcept { return newPlugIn_ != nullptr && deletePlugIn_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  const std::string& path() const noexcept { return path_; }

  NewPlugInFn newPlugIn() const noexcept { return newPlugIn_; }
  DeletePlugInFn deletePlugIn() const noexcept { return deletePlugIn_; }

  // A new camera object owned by the caller, or null (NewPlugIn returned null).
  // Every object must be gone before the module is.
  PlugInPtr NewCamera() const;

 private:
  std::string path_;
  std::string error_;
  void* handle_ = nullptr;
  NewPlugInFn newPlugIn_ = nullptr;
  DeletePlugInFn deletePlugIn_ = nullptr;
};

// Why `path` cannot be a module file before anything opens it: it is missing,
// or not a regular file (a FIFO would hold open() until someone writes to it).
// Empty when it is a regular file. Every host asks this first.
std::string ModuleFileProblem(const std::string& path);

// A host takes a module whose ReadImage has not said done after this many
// calls to be stuck, and fails the frame instead of looping on.
inline constexpr int32_t kMaxReadSteps = 10000;

// "ResultOk", "ErrBadSubframe", ... or "result N" for codes the interface does not name.
std::string ResultName(int32_t code);
// "StatusExposing", ... or "status N".
std::string StatusName(int32_t status);

}  // namespace ccdhost

#endif
