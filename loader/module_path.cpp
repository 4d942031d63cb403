// The default module lookup every host shares.
#include "loader/module_path.h"

#include <filesystem>

namespace ccdhost {

ModuleSearch FindDefaultModule() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return {"", "cannot locate the running executable (" + error.message() + ")"};
  const fs::path dir = exe.parent_path();
  const fs::path candidates[] = {dir / kModuleFileName,
                                 (dir / CCDSIM_INSTALLED_MODULE_DIR / kModuleFileName).lexically_normal()};
  for (const fs::path& candidate : candidates) {
    if (fs::exists(candidate, error)) return {candidate.string(), ""};
  }
  return {"", std::string("no ") + kModuleFileName + " found beside " + exe.filename().string() + " (" +
                  candidates[0].string() + ") or installed (" + candidates[1].string() + ")"};
}

}  // namespace ccdhost
