// Reading the simulated driver's trace (MORZ_SIM_TRACE, the format of
// trace/README.md) for the fault sweep: the calls in order, the call sites
// worth failing, and the checks that every road must pass whichever call
// failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trace {

struct Call {
    std::string zEntry;   // entry name
    size_t nCall = 0;     // 1-based number of this call among the entry's calls
    uint32_t ulStatus = 0;
    bool bInjected = false;
    std::string zThread;  // main, driver or thread-N
    std::string zOutputs; // what the driver wrote back: "name=value, ..."
};

// Parse a trace file's text; lines that are not calls (comments, board
// events, callbacks) are skipped.
std::vector<Call> Parse(const std::string& zText);

// One call to fail: the entry and the number of its call.
struct Site {
    std::string zEntry;
    size_t nCall = 0;
    std::string Name() const { return zEntry + "@" + std::to_string(nCall); }
};

// The call sites of a normal run: every call, except that where a block of
// calls repeats back to back (a loop), only its first and its last
// repetition are kept.
std::vector<Site> CallSites(const std::vector<Call>& aCalls);

// The rules that a run must keep whatever call failed; one text per broken
// rule, empty when all hold:
// - each successful xDriverOpen/xSysdeviceOpen/xChannelOpen is followed by
//   exactly one close of its kind, and no close follows a failed open;
// - after a failed xSysdeviceOpen no xSysdevice* call until the next open;
// - after a failed xChannelOpen no xChannel* call until the next open;
// - after a failed morZInitDriver or xDriverOpen nothing but
//   xDriverGetErrorDescription.
std::vector<std::string> CheckRoads(const std::vector<Call>& aCalls);

// True when the text holds a sanitizer's report.
bool HasSanitizerReport(const std::string& zStderr);

}  // namespace trace
