// A copy whose bound the compiler knows but cannot prove: built with the
// module's hardening, an optimised build turns it into a checked call.
#include <cstddef>
#include <cstring>

extern "C" __attribute__((visibility("default"))) std::size_t ccdsim_fortify_probe(const char* text,
                                                                                 std::size_t n) {
  char copy[16];
  std::memcpy(copy, text, n);
  return std::strlen(copy);
}
