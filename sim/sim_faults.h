// Injected faults: the parser of MORZ_SIM_FAULTS (its grammar is in
// sim_control.h) and the faults that are states of the board, which fire at
// a board time or at an entry's Nth call.
#pragma once

#include "sim_abi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class FaultKind : uint32_t {
    kCallStatus,       // ENTRY[@N]=STATUS[/after:DURATION]
    kBusDrop,          // bus-drop@WHEN=never | recover:DURATION
    kStatusError,      // status-error@WHEN=CODE
    kWatchdogExpire,   // watchdog-expire@WHEN
    kChannelReset,     // channel-reset@WHEN
    kLateConfirm,      // late-confirm@WHEN=after:DURATION
    kWrongConfirm,     // wrong-confirm@WHEN
};

// The name of a state fault's kind as written ("bus-drop"); "call" for a
// call's status.
const char* FaultKindName(FaultKind eKind);

constexpr int64_t kFaultNever = INT64_MAX;   // bus-drop=never: no recovery

// One applied item of the list.
struct FaultItem {
    FaultKind eKind = FaultKind::kCallStatus;
    int iEntry = -1;            // the call's entry, or the entry whose call fires a state fault; -1: a time
    uint64_t ullCall = 0;       // the entry's call number; 0: every call (call faults only)
    int64_t llAtUs = -1;        // board time of a state fault fired by time; -1: fired by a call
    uint32_t ulValue = 0;       // the status of a call, the code of status-error
    int64_t llDurationUs = 0;   // a call's wait before it returns, late-confirm's delay, bus-drop's recovery
    std::string zText;          // the item as written, without the blanks around it
};

// The outcome of a list: the items applied, in list order, and one message
// for each item rejected or shadowed, naming it and saying why.
struct FaultList {
    std::vector<FaultItem> aItems;
    std::vector<std::string> azMessages;
};

// Parse a MORZ_SIM_FAULTS text. Pure: reads nothing but its argument.
FaultList ParseFaults(const std::string& zText);

// Replace the faults in force (and start the entries' call counts afresh),
// writing each message on standard error. Read from MORZ_SIM_FAULTS before
// the first call; tests call it while no call of the driver runs.
void SetFaults(const std::string& zText);

// Count a call of the entry, fire the state faults due at this call, and
// tell whether a fault is injected into the call: if so, *pulStatus
// receives the status to return and *pllDelayUs how long the call takes
// before it returns it (0: at once).
bool TakeCallFault(EntryIndex eEntry, uint32_t* pulStatus, int64_t* pllDelayUs);

// The injected call's wait of llDelayUs: a wait on the board, ended early
// by the close of pvFirst (when it is an open handle), de-initialisation and
// reset; returns ulStatus when it ran its time, else kErrAborted.
uint32_t DelayInjectedCall(void* pvFirst, int64_t llDelayUs, uint32_t ulStatus);

// At power-on, with the board lock held: arm the firmware's fault timer for
// the state faults that fire at a board time.
void ResetFaultModel();

}  // namespace sim
