// Benchmarks of the readout at a host's cadence, through the loaded module.
#ifndef CCDSIM_BENCH_HOST_CADENCE_H
#define CCDSIM_BENCH_HOST_CADENCE_H

#include <string>

namespace ccdsim {

// Registers the host/... benchmarks; `modulePath` is the ccdsim module to load.
void RegisterHostCadence(const std::string& modulePath);

// The path the core's tuner settled on at `cadence` (an id such as
// "back_to_back"), once its benchmark has run; empty before.
std::string TunedPathAt(const std::string& cadence);

}  // namespace ccdsim

#endif
