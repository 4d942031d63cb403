// The default module lookup every host shares.
#include "loader/module_path.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ccdhost {
namespace {

std::filesystem::path RunningExecutable(std::error_code& error) {
#ifdef _WIN32
  // A Windows path can hold at most 32767 characters, so with the terminator this buffer takes the
  // longest one and needs no retry loop.
  wchar_t path[32768];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // Zero is a failed call, and a length equal to the buffer size is a path that was cut short;
  // both become an error code, so no partial path is searched.
  if (length == 0 || length >= std::size(path)) {
    error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  return std::filesystem::path(std::wstring(path, length));
#else
  return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

}  // namespace

ModuleSearch FindDefaultModule() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path exe = RunningExecutable(error);
  if (error) return {"", "cannot locate the running executable (" + error.message() + ")"};
  const fs::path dir = exe.parent_path();
  // The order is the priority: a module beside the executable wins over an installed one.
  // lexically_normal folds any ".." without touching the disk, which keeps the path in the error
  // message readable.
  const fs::path candidates[] = {dir / kModuleFileName,
                                 (dir / CCDSIM_INSTALLED_MODULE_DIR / kModuleFileName).lexically_normal()};
  for (const fs::path& candidate : candidates) {
    // The error_code overload keeps this from throwing; a candidate that cannot be examined counts
    // as absent and the search moves on.
    if (fs::exists(candidate, error)) return {candidate.string(), ""};
  }
  return {"", std::string("no ") + kModuleFileName + " found beside " + exe.filename().string() + " (" +
                  candidates[0].string() + ") or installed (" + candidates[1].string() + ")"};
}

}  // namespace ccdhost
