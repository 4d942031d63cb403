// Signal names from the C library's table, so a new signal needs no list here.
#include "loader/posix_process.h"

#include <string.h>  // sigabbrev_np

namespace ccdhost {

std::string SignalText(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

}  // namespace ccdhost
