// The simulator's two facilities for tests and users, configured only
// through its own environment variables:
//
//   MORZ_SIM_FAULTS  injected faults, a comma-separated list of
//                    ENTRY=STATUS     ENTRY returns STATUS on every call
//                    ENTRY@N=STATUS   ENTRY returns STATUS on its Nth call
//                    STATUS is decimal or 0x-hex. A faulted call returns at
//                    once and writes nothing.
//   MORZ_SIM_TRACE   path of a file to which one line per call is appended:
//                    ENTRY(arguments) = 0xSTATUS, with " [injected]" on a
//                    faulted call.
#pragma once

#include "sim_abi.h"

#include <cstdint>
#include <string>

namespace sim {

// Count a call of the entry and tell whether a fault is injected into it;
// if so, *pulStatus receives the status to return.
bool TakeInjectedFault(EntryIndex eEntry, uint32_t* pulStatus);

// True when a trace file is configured.
bool TraceEnabled();

// Append one line to the trace file (a newline is added).
void TraceLine(const std::string& zLine);

}  // namespace sim
