// Turning the module's negative result codes into host errors.
#include "host/session/host_error.h"

#include "loader/module_loader.h"

namespace ccdhost {

void CheckResult(const char* operation, int32_t code) {
  if (code >= 0) return;
  throw HostError(std::string(operation) + " failed: " + ResultName(code));
}

}  // namespace ccdhost
