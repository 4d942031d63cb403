// Module loading over dlopen, or LoadLibrary on Windows.
#include "loader/module_loader.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "loader/module_image.h"

namespace ccdhost {
namespace {

// Names whichever entry points the module lacks.
std::string MissingEntryPoints(const std::string& path, bool hasNew, bool hasDelete) {
  std::string missing = hasNew ? "" : TELVO_NEW_PLUGIN_SYMBOL;
  if (!hasDelete) missing += std::string(missing.empty() ? "" : " and ") + TELVO_DELETE_PLUGIN_SYMBOL;
  return "module '" + path + "' does not export " + missing;
}

}  // namespace

#if defined(_WIN32)

namespace {

// The system's text for a Windows error code, with the code itself.
std::string ErrorText(DWORD code) {
  char text[512] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == '.' || text[length - 1] == ' ')) {
    --length;
  }
  std::string message(text, length);
  if (message.empty()) message = "unknown error";
  return message + " (error " + std::to_string(code) + ")";
}

// GetProcAddress returns a generic function pointer; void (*)() converts to
// any other function pointer without a cast-function-type warning.
template <typename Fn>
Fn ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "cannot open module '" + path + "': " + ErrorText(::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "cannot open module '" + path + "': not a regular file (a folder)";
  return {};
}

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  error_ = ModuleFileProblem(path);
  if (!error_.empty()) return;
  // LoadLibrary's own answer for a foreign or truncated file names neither.
  if (const std::string problem = ImageProblem(path); !problem.empty()) {
    error_ = "'" + path + "' is not a loadable module: " + problem;
    return;
  }
  // LoadLibrary searches its DLL path for any relative name, even ".\\x.dll",
  // so the program's own folder would come first: make the path full, relative
  // to the current folder as dlopen takes it.
  std::string openPath = path;
  for (char& c : openPath) {
    if (c == '/') c = '\\';
  }
  const DWORD fullSize = ::GetFullPathNameA(openPath.c_str(), 0, nullptr, nullptr);
  if (fullSize > 0) {
    std::string full(fullSize, '\0');
    const DWORD length = ::GetFullPathNameA(openPath.c_str(), fullSize, full.data(), nullptr);
    if (length > 0 && length < fullSize) openPath.assign(full, 0, length);
  }
  // No message box for a missing dependency: the caller gets the error instead.
  DWORD previousMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  HMODULE module = ::LoadLibraryA(openPath.c_str());
  const DWORD loadError = ::GetLastError();
  ::SetThreadErrorMode(previousMode, nullptr);
  if (module == nullptr) {
    const std::string problem = loadError == ERROR_BAD_EXE_FORMAT ? ImageProblem(openPath) : "";
    error_ = "'" + path + "' is not a loadable module: " + (problem.empty() ? ErrorText(loadError) : problem);
    return;
  }
  newPlugIn_ = ProcAddress<NewPlugInFn>(module, TELVO_NEW_PLUGIN_SYMBOL);
  deletePlugIn_ = ProcAddress<DeletePlugInFn>(module, TELVO_DELETE_PLUGIN_SYMBOL);
  if (!ok()) {
    error_ = MissingEntryPoints(path, newPlugIn_ != nullptr, deletePlugIn_ != nullptr);
    newPlugIn_ = nullptr;
    deletePlugIn_ = nullptr;
    ::FreeLibrary(module);
    return;
  }
  handle_ = module;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

#else

namespace {

// What kind of file a module path names when it is not a regular one.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
  // stat, not open: opening a FIFO waits for a writer, and a device may do anything.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "cannot open module '" + path + "': " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) {
    return "cannot open module '" + path + "': not a regular file (" + FileKind(info.st_mode) + ")";
  }
  return {};
}

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  error_ = ModuleFileProblem(path);
  if (!error_.empty()) return;
  // Non-blocking all the same: the path may have been swapped since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error_ = "cannot open module '" + path + "': " + std::strerror(errno);
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error_ = "cannot open module '" + path + "': " + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error_ = "cannot open module '" + path + "': not a regular file (" + FileKind(info.st_mode) + ")";
  } else if (const std::string problem = ElfProblem(fd, static_cast<uint64_t>(info.st_size)); !problem.empty()) {
    error_ = "'" + path + "' is not a loadable module: " + problem;
  }
  ::close(fd);
  if (!error_.empty()) return;
  // A path without a slash would make dlopen search the library path instead.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = "'" + path + "' is not a loadable module: " + (why != nullptr ? why : "unknown error");
    return;
  }
  newPlugIn_ = reinterpret_cast<NewPlugInFn>(::dlsym(handle_, TELVO_NEW_PLUGIN_SYMBOL));
  deletePlugIn_ = reinterpret_cast<DeletePlugInFn>(::dlsym(handle_, TELVO_DELETE_PLUGIN_SYMBOL));
  if (!ok()) {
    error_ = MissingEntryPoints(path, newPlugIn_ != nullptr, deletePlugIn_ != nullptr);
    newPlugIn_ = nullptr;
    deletePlugIn_ = nullptr;
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

#endif

PlugInPtr LoadedModule::NewCamera() const {
  if (!ok()) return PlugInPtr(nullptr, PlugInDeleter{});
  return PlugInPtr(newPlugIn_(), PlugInDeleter{deletePlugIn_});
}

std::string ResultName(int32_t code) {
  switch (code) {
    case ResultOk: return "ResultOk";
    case ErrOutOfMemory: return "ErrOutOfMemory";
    case ErrBadSubframe: return "ErrBadSubframe";
    case ErrNotOpen: return "ErrNotOpen";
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
