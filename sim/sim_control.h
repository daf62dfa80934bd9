// The simulator's facilities for tests and users, configured only through
// its own environment variables:
//
//   MORZ_SIM_FAULTS  injected faults: a comma-separated list of items.
//     Blanks (spaces, tabs) may stand around an item and around its value
//     (after '='), never inside a token: "xChannelOpen @3=1" is rejected.
//     A NUMBER is decimal (leading zeros change nothing: 010 is ten) or 0x
//     hex; no sign. A DURATION is a NUMBER with its unit, us, ms or s (at
//     most one day). Two kinds of items:
//
//     Faults of a call: the call returns a status without running.
//       ENTRY=STATUS               every call of ENTRY returns STATUS
//       ENTRY@N=STATUS             its Nth call only (N from 1, counted
//                                  since the library was loaded)
//       ...=STATUS/after:DURATION  the call first waits DURATION on the
//                                  board, as a real call that times out
//                                  does; the close of its handle,
//                                  de-initialisation and reset end the
//                                  wait early with 0x800C0009.
//     For its Nth call, ENTRY@N wins over ENTRY, whatever their order.
//
//     Faults that are states: the board's state changes at a WHEN, either
//     a board time (DURATION since power-on, e.g. 1500ms; once per
//     power-on) or ENTRY#N (as the entry's Nth call begins, before it
//     runs). They happen to channel 0:
//       bus-drop@WHEN=never | =recover:DURATION
//                                  communication error 0xC0000110; I/O
//                                  waits end with 0x800C0110; after the
//                                  recovery time the start-up begins again
//       status-error@WHEN=CODE     the common status block shows CODE as
//                                  its error, with the error flag (0 clears)
//       watchdog-expire@WHEN       the host watchdog expires (while the
//                                  bus starts or runs), as a real expiry
//       channel-reset@WHEN         the board resets the channel by itself:
//                                  its handles become invalid (sim_reset.h)
//       late-confirm@WHEN=after:DURATION
//                                  the next request the channel takes is
//                                  answered DURATION after it, not after
//                                  the usual latency
//       wrong-confirm@WHEN         the next confirmation names another
//                                  request: id + 1, command + 2
//     Each state fault writes the trace line "board fault kind=...".
//
//     An item that is malformed, or names an unknown entry or kind, is
//     rejected; an item for the same call (or every call) of an entry as an
//     earlier one, or a state fault of the same kind and WHEN, is shadowed
//     (the first applies). Each is named on standard error with its reason
//     ("morZ simulator: ignoring MORZ_SIM_FAULTS item '...': reason");
//     nothing of it is applied.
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

// Count a call of the entry, fire the state faults due at it, and tell
// whether a fault is injected into it; if so, *pulStatus receives the
// status to return and *pllDelayUs how long the call takes first.
bool TakeInjectedFault(EntryIndex eEntry, uint32_t* pulStatus, int64_t* pllDelayUs);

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

// The calling thread runs a callback of the driver (a notification, or a
// file transfer's progress or packet callback) for as long as this lives.
// A call made from inside one that would wait for the driver to finish
// with it (de-initialisation) is refused with kErrInCallback instead.
class InsideCallback {
public:
    InsideCallback();
    ~InsideCallback();
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};
bool InCallback();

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
