// The simulator's facilities for tests and users, configured only through
// its own environment variables:
//
//   MORZ_SIM_FAULTS  injected faults, a comma-separated list of
//                    ENTRY=STATUS     ENTRY returns STATUS on every call
//                    ENTRY@N=STATUS   ENTRY returns STATUS on its Nth call
//                    STATUS is decimal or 0x-hex. A faulted call returns at
//                    once and writes nothing.
//   MORZ_SIM_TRACE   path of a file to which the trace of trace/README.md
//                    is appended: one line per call, with what the board
//                    wrote back, one per callback, and the firmware's own
//                    events.
//
// The board model's settings (sim_firmware.h) are read at power-on.
#pragma once

#include "sim_abi.h"

#include <cstdint>
#include <string>

namespace sim {

struct PacketHeader;

// Count a call of the entry and tell whether a fault is injected into it;
// if so, *pulStatus receives the status to return.
bool TakeInjectedFault(EntryIndex eEntry, uint32_t* pulStatus);

// A warning on standard error, prefixed with the simulator's name.
void Warn(const std::string& zText);

// True when a trace file is configured.
bool TraceEnabled();

// The trace of one call of an entry, on the export's stack: made before
// the model runs (the first call opens the trace), ended after it with the
// status. While it lives, the model adds what it wrote back for the caller
// (TraceOutput*) on the calling thread.
class TracedCall {
public:
    TracedCall();
    ~TracedCall();
    TracedCall(const TracedCall&) = delete;
    TracedCall& operator=(const TracedCall&) = delete;
    void End(const char* szEntry, const std::string& zArgs, uint32_t ulStatus, bool bInjected);

private:
    std::string* m_pzOuter;   // the call this one runs inside (a callback's call), if any
    std::string m_zOutputs;
    int64_t m_llStart = 0;
};
void TraceOutputNumber(const char* szName, uint32_t ulValue);
void TraceOutputHandle(const char* szName, const void* pvHandle);
void TraceOutputText(const char* szName, const char* szText);
void TraceOutputHeader(const PacketHeader& tHeader);

// A callback that ran from llStart (morztrace::NowMicros()) until now.
void TraceCallback(int64_t llStart, uint32_t ulNotification, uint32_t ulValue, const void* pvUser);

// A board event at llAbs (morztrace::NowMicros() time).
void TraceBoardLine(int64_t llAbs, const char* szEvent, const std::string& zDetail);

// Calls of the driver's entries running now, on any thread.
int CallsInProgress();

// Counts a call of an entry for as long as it runs.
class CallInProgress {
public:
    CallInProgress();
    ~CallInProgress();
    CallInProgress(const CallInProgress&) = delete;
    CallInProgress& operator=(const CallInProgress&) = delete;
};

}  // namespace sim
