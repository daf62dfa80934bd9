/*
 * Turns the fault list text into FaultItem records and makes those faults happen. ParseFaults
 * splits the text at commas, ParseItem sends each piece to one of two parsers, and SetFaults
 * installs the accepted items. From there two paths lead to Fire, which changes the board:
 * TakeCallFault, run for a call of an entry, and OnFaultTimer, run for board times. Statuses
 * injected into calls never reach Fire; TakeCallFault hands them back, and DelayInjectedCall
 * performs their wait. Where both locks are needed, the board lock is taken before g_faultMutex.
 */
#include "sim_faults.h"

#include "sim_control.h"
#include "sim_model.h"
#include "sim_reset.h"

#include <atomic>
#include <mutex>

namespace sim {
namespace {

// The position of a name here is the number FindEntry stores in FaultItem::iEntry, and
// TakeCallFault compares that number with an EntryIndex. The two must keep the same order, which
// holds while both follow SIM_ENTRIES.
const char* const kEntryNames[kEntryCount] = {
#define SIM_ENTRY_NAME(name, params, args) #name,
    SIM_ENTRIES(SIM_ENTRY_NAME)
#undef SIM_ENTRY_NAME
};

// One spelling of a state fault. kCallStatus has no row in the table, so FindKind cannot return it
// and FaultKindName falls through to "call" for it.
struct KindName {
    FaultKind eKind;
    const char* szName;
};

const KindName kaKinds[] = {
    {FaultKind::kBusDrop, "bus-drop"},
    {FaultKind::kStatusError, "status-error"},
    {FaultKind::kWatchdogExpire, "watchdog-expire"},
    {FaultKind::kChannelReset, "channel-reset"},
    {FaultKind::kLateConfirm, "late-confirm"},
    {FaultKind::kWrongConfirm, "wrong-confirm"},
};

// The longest duration or board time that an item may name: one day.
constexpr uint64_t kMaxDurationUs = 86400ull * 1000000ull;

// The channel whose state the faults change: channel 0 of the first board.
constexpr uint32_t kFaultBoard = 0;
constexpr uint32_t kFaultChannel = 0;

// Only space and tab count. A line break is an ordinary character here, so it stays in the item
// and makes its name or number fail to parse.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Text made of blanks alone gives an empty string: the first loop stops at iEnd, and the second
// then has nothing to remove.
std::string Trim(const std::string& z) {
    size_t iBegin = 0;
    size_t iEnd = z.size();
    while (iBegin < iEnd && IsBlank(z[iBegin])) iBegin++;
    while (iEnd > iBegin && IsBlank(z[iEnd - 1])) iEnd--;
    return z.substr(iBegin, iEnd - iBegin);
}

bool HasBlank(const std::string& z) {
    for (char c : z) {
        if (IsBlank(c)) return true;
    }
    return false;
}

// Gives 0 to 15 whatever the base in use. LeadingNumber refuses digits at or above its base, so a
// decimal number ends before an 'a'.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number at the start of z: decimal digits (leading zeros change
// nothing), or 0x and hex digits. *pnUsed: the characters it took. False
// when there are no digits or the value exceeds ullMax.
bool LeadingNumber(const std::string& z, uint64_t ullMax, uint64_t* pullValue, size_t* pnUsed) {
    bool bHex = z.size() > 1 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
    uint64_t ullBase = bHex ? 16 : 10;
    size_t i = bHex ? 2 : 0;
    size_t iDigits = i;
    uint64_t ull = 0;
    for (; i < z.size(); i++) {
        int iDigit = HexDigit(z[i]);
        if (iDigit < 0 || static_cast<uint64_t>(iDigit) >= ullBase) break;
        // Tested before multiplying, so ull never overflows. With a limit of 4294967295 and ull at
        // 429496729, a next digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes, while 6
        // gives 429496728 and fails. The subtraction needs ullMax to be at least 15, which every
        // caller here exceeds.
        if (ull > (ullMax - static_cast<uint64_t>(iDigit)) / ullBase) return false;
        ull = ull * ullBase + static_cast<uint64_t>(iDigit);
    }
    // Catches empty text, text that starts with another character, and a bare "0x", where i is
    // still 2.
    if (i == iDigits) return false;
    *pullValue = ull;
    *pnUsed = i;
    return true;
}

// A whole text that is one number of at most ullMax; else the reason.
bool WholeNumber(const std::string& z, uint64_t ullMax, const char* szWhat, uint64_t* pullValue,
                 std::string* pzReason) {
    size_t nUsed = 0;
    // The second test rejects trailing characters, such as the 'k' in "12k". *pullValue may
    // already be written by then, so callers must not use it after false.
    if (!LeadingNumber(z, ullMax, pullValue, &nUsed) || nUsed != z.size()) {
        *pzReason = std::string(szWhat) + " '" + z + "' is not a decimal or 0x hex number up to " +
                    std::to_string(ullMax);
        return false;
    }
    return true;
}

// A duration: a number and its unit, us, ms or s, of at most one day.
bool Duration(const std::string& z, const char* szWhat, int64_t* pllUs, std::string* pzReason) {
    uint64_t ull = 0;
    size_t nUsed = 0;
    std::string zUnit;
    bool bNumber = LeadingNumber(z, kMaxDurationUs, &ull, &nUsed);
    if (bNumber) zUnit = z.substr(nUsed);
    // A missing or unknown unit gives scale 0, which the next condition tests before it divides by
    // the scale. Dividing the limit avoids overflow: for "s" the bound is 86400000000 / 1000000 =
    // 86400, so 86400s passes and 86401s does not.
    uint64_t ullScale = zUnit == "us" ? 1 : zUnit == "ms" ? 1000 : zUnit == "s" ? 1000000 : 0;
    if (!bNumber || ullScale == 0 || ull > kMaxDurationUs / ullScale) {
        *pzReason = std::string(szWhat) + " '" + z + "' is not a number with its unit us, ms or s, up to one day";
        return false;
    }
    *pllUs = static_cast<int64_t>(ull * ullScale);
    return true;
}

// An exact, case-sensitive match. The -1 for no match is also the value that marks a time fault in
// FaultItem::iEntry, so callers must check it before keeping the item.
int FindEntry(const std::string& zName) {
    for (int i = 0; i < kEntryCount; i++) {
        if (zName == kEntryNames[i]) return i;
    }
    return -1;
}

bool FindKind(const std::string& zName, FaultKind* peKind) {
    for (const KindName& t : kaKinds) {
        if (zName == t.szName) {
            *peKind = t.eKind;
            return true;
        }
    }
    return false;
}

// A call number N of ENTRY@N or ENTRY#N: 1 or more.
bool CallNumber(const std::string& z, uint64_t* pull, std::string* pzReason) {
    if (!WholeNumber(z, UINT64_MAX, "call number", pull, pzReason)) return false;
    // Zero is how FaultItem says "every call", so accepting ENTRY@0 would silently inject the
    // status into all calls of the entry.
    if (*pull == 0) {
        *pzReason = "call number 0: an entry's calls are counted from 1";
        return false;
    }
    return true;
}

// ENTRY[@N]=STATUS[/after:DURATION]
bool ParseCallFault(const std::string& zName, const std::string& zWhen, bool bHasWhen, bool bHasValue,
                    const std::string& zValue, FaultItem* pt, std::string* pzReason) {
    pt->eKind = FaultKind::kCallStatus;
    // Without @N, ullCall keeps its default 0 and the fault applies to every call.
    if (bHasWhen && !CallNumber(zWhen, &pt->ullCall, pzReason)) return false;
    if (!bHasValue || zValue.empty()) {
        *pzReason = "no status: expected " + zName + (bHasWhen ? "@" + zWhen : "") + "=STATUS";
        return false;
    }
    std::string zStatus = zValue;
    // "0x1F/after:5ms" splits into the status "0x1F" and the delay "after:5ms". Without a slash,
    // llDurationUs stays 0 and the call returns at once.
    size_t iSlash = zValue.find('/');
    if (iSlash != std::string::npos) {
        zStatus = zValue.substr(0, iSlash);
        std::string zDelay = zValue.substr(iSlash + 1);
        if (zDelay.compare(0, 6, "after:") != 0) {
            *pzReason = "'/" + zDelay + "' after the status: expected /after:DURATION";
            return false;
        }
        // substr(6) cannot go out of range, because the prefix test above has matched six
        // characters.
        if (!Duration(zDelay.substr(6), "delay", &pt->llDurationUs, pzReason)) return false;
    }
    uint64_t ull = 0;
    // The limit keeps the cast to 32 bits below from dropping any digits of the status.
    if (!WholeNumber(zStatus, 0xFFFFFFFFull, "status", &ull, pzReason)) return false;
    pt->ulValue = static_cast<uint32_t>(ull);
    return true;
}

// KIND@WHEN[=VALUE], WHEN a board time or ENTRY#N.
bool ParseStateFault(FaultKind eKind, const std::string& zName, const std::string& zWhen, bool bHasWhen,
                     bool bHasValue, const std::string& zValue, FaultItem* pt, std::string* pzReason) {
    pt->eKind = eKind;
    if (!bHasWhen) {
        *pzReason = std::string("no time: expected ") + zName + "@TIME or " + zName + "@ENTRY#N";
        return false;
    }
    // The '#' alone decides the form. "5ms" sets llAtUs and leaves iEntry at -1; ENTRY#3 sets
    // iEntry and ullCall and leaves llAtUs at -1. The timer and the call path each rely on this to
    // skip the other's items.
    size_t iHash = zWhen.find('#');
    if (iHash == std::string::npos) {
        if (!Duration(zWhen, "board time", &pt->llAtUs, pzReason)) return false;
    } else {
        std::string zEntry = zWhen.substr(0, iHash);
        pt->iEntry = FindEntry(zEntry);
        if (pt->iEntry < 0) {
            *pzReason = "unknown entry '" + zEntry + "'";
            return false;
        }
        if (!CallNumber(zWhen.substr(iHash + 1), &pt->ullCall, pzReason)) return false;
    }
    bool bTakesValue = eKind == FaultKind::kBusDrop || eKind == FaultKind::kStatusError ||
                       eKind == FaultKind::kLateConfirm;
    if (!bTakesValue) {
        if (bHasValue) *pzReason = std::string(zName) + " takes no value";
        // Even a lone '=' with nothing after it counts as a value here, so "channel-reset@5ms=" is
        // rejected.
        return !bHasValue;
    }
    const char* szExpected = eKind == FaultKind::kBusDrop       ? "=never or =recover:DURATION"
                             : eKind == FaultKind::kStatusError ? "=CODE"
                                                                : "=after:DURATION";
    if (!bHasValue || zValue.empty()) {
        *pzReason = std::string("no value: expected ") + zName + "@" + zWhen + szExpected;
        return false;
    }
    if (eKind == FaultKind::kStatusError) {
        uint64_t ull = 0;
        if (!WholeNumber(zValue, 0xFFFFFFFFull, "code", &ull, pzReason)) return false;
        pt->ulValue = static_cast<uint32_t>(ull);
        return true;
    }
    // The sentinel cannot be confused with a written duration, since Duration accepts at most one
    // day.
    if (eKind == FaultKind::kBusDrop && zValue == "never") {
        pt->llDurationUs = kFaultNever;
        return true;
    }
    // Only bus-drop and late-confirm get this far; both take a prefix followed by a duration.
    const char* szPrefix = eKind == FaultKind::kBusDrop ? "recover:" : "after:";
    size_t nPrefix = std::string(szPrefix).size();
    if (zValue.compare(0, nPrefix, szPrefix) != 0) {
        *pzReason = "value '" + zValue + "': expected " + szExpected;
        return false;
    }
    return Duration(zValue.substr(nPrefix), "duration", &pt->llDurationUs, pzReason);
}

// One item without the blanks around it.
bool ParseItem(const std::string& zItem, FaultItem* pt, std::string* pzReason) {
    // The first '=' divides name from value. When there is none, iEq is npos and substr(0, iEq)
    // takes the whole item.
    size_t iEq = zItem.find('=');
    bool bHasValue = iEq != std::string::npos;
    std::string zName = Trim(zItem.substr(0, iEq));
    std::string zValue = bHasValue ? Trim(zItem.substr(iEq + 1)) : std::string();
    if (HasBlank(zName) || HasBlank(zValue)) {
        *pzReason = "a blank inside '" + (HasBlank(zName) ? zName : zValue) +
                    "' (blanks may stand only around an item and around its value)";
        return false;
    }
    size_t iAt = zName.find('@');
    bool bHasWhen = iAt != std::string::npos;
    std::string zHead = zName.substr(0, iAt);
    std::string zWhen = bHasWhen ? zName.substr(iAt + 1) : std::string();
    pt->zText = zItem;
    FaultKind eKind = FaultKind::kCallStatus;
    // Kinds are looked up before entries. The two cannot clash, because every kind name contains
    // '-' and an entry name is a C identifier. The choice of message for an unknown name below
    // rests on the same difference.
    if (FindKind(zHead, &eKind)) return ParseStateFault(eKind, zHead, zWhen, bHasWhen, bHasValue, zValue, pt, pzReason);
    pt->iEntry = FindEntry(zHead);
    if (pt->iEntry >= 0) return ParseCallFault(zHead, zWhen, bHasWhen, bHasValue, zValue, pt, pzReason);
    if (zHead.empty()) {
        *pzReason = "no entry or fault kind";
    } else if (zHead.find('-') != std::string::npos) {
        *pzReason = "unknown fault kind '" + zHead + "'";
    } else {
        *pzReason = "unknown entry '" + zHead + "'";
    }
    return false;
}

// True when two items name the same fault for the same moment: the same
// entry and call, or the same kind at the same board time or call.
bool SameTarget(const FaultItem& a, const FaultItem& b) {
    // Values are not compared, so status-error@1ms=1 and status-error@1000us=2 are the same
    // target. ENTRY and ENTRY@3 differ in ullCall and may both stand in the list.
    return a.eKind == b.eKind && a.iEntry == b.iEntry && a.ullCall == b.ullCall && a.llAtUs == b.llAtUs;
}

// ---- the faults in force --------------------------------------------------------

std::mutex g_faultMutex;                 // over g_aItems
// Item i and g_abFired[i] belong together, so whoever replaces this list must resize the flags
// with it.
std::vector<FaultItem> g_aItems;
// Only SetFaults clears these counts. Power-on does not, so call numbers run on when the driver is
// de-initialised and initialised again.
std::atomic<uint64_t> g_aullCalls[kEntryCount];
std::vector<bool> g_abFired;             // time faults fired since power-on; under the board lock

std::string Trigger(const FaultItem& t) {
    if (t.iEntry >= 0) return std::string(kEntryNames[t.iEntry]) + "#" + std::to_string(t.ullCall);
    return std::to_string(t.llAtUs) + "us";
}

// A state fault happens to the board at llAt. Caller holds the board lock.
void Fire(const FaultItem& t, int64_t llAt) {
    std::string zDetail = std::string("kind=") + FaultKindName(t.eKind) + " channel=" +
                          std::to_string(kFaultChannel) + " at=" + Trigger(t);
    switch (t.eKind) {
        case FaultKind::kBusDrop:
            zDetail += " recover_us=" + (t.llDurationUs == kFaultNever ? std::string("never")
                                                                        : std::to_string(t.llDurationUs));
            break;
        case FaultKind::kStatusError: zDetail += " code=" + std::to_string(t.ulValue); break;
        case FaultKind::kLateConfirm: zDetail += " after_us=" + std::to_string(t.llDurationUs); break;
        default: break;
    }
    // Traced before the fault takes effect, so that its line comes ahead of anything the change
    // itself traces.
    TraceBoardEvent(llAt, "fault", zDetail);
    switch (t.eKind) {
        case FaultKind::kBusDrop: DropChannelBus(kFaultChannel, llAt, t.llDurationUs); break;
        case FaultKind::kStatusError: SetChannelStatusError(kFaultChannel, t.ulValue); break;
        case FaultKind::kWatchdogExpire: ExpireChannelWatchdog(kFaultChannel, llAt); break;
        case FaultKind::kLateConfirm: DelayChannelConfirmation(kFaultChannel, t.llDurationUs); break;
        case FaultKind::kWrongConfirm: MismatchChannelConfirmation(kFaultChannel); break;
        case FaultKind::kChannelReset: StartChannelReset(kFaultBoard, kFaultChannel, llAt, true); break;
        case FaultKind::kCallStatus: break;
    }
    // Wakes the calls waiting on the board so that they check their conditions against the changed
    // state.
    BoardChanged().notify_all();
}

// Arm the fault timer for the first time fault not fired yet. Caller holds
// the board lock and g_faultMutex.
void ArmNextTimeFault() {
    // With unfired faults at 5000 and 2000 us this arms 2000, and 5000 once the first has fired.
    // When none is left, the timer is armed with kNever.
    int64_t llNext = kNever;
    for (size_t i = 0; i < g_aItems.size(); i++) {
        const FaultItem& t = g_aItems[i];
        if (t.llAtUs >= 0 && !g_abFired[i] && t.llAtUs < llNext) llNext = t.llAtUs;
    }
    ArmTimer(TimerKind::kFault, 0, llNext);
}

// The fault timer: every time fault due by llDue, in order of their times.
void OnFaultTimer(uint32_t, int64_t llDue) {
    // Held while Fire runs below, so nothing that Fire reaches may take this mutex again. Fire
    // also needs the board lock, which must be held on entry.
    std::lock_guard<std::mutex> lock(g_faultMutex);
    for (;;) {
        size_t iFirst = g_aItems.size();
        for (size_t i = 0; i < g_aItems.size(); i++) {
            const FaultItem& t = g_aItems[i];
            if (t.llAtUs < 0 || g_abFired[i] || t.llAtUs > llDue) continue;
            // The strict comparison keeps the earlier list item when two faults share a time.
            if (iFirst == g_aItems.size() || t.llAtUs < g_aItems[iFirst].llAtUs) iFirst = i;
        }
        if (iFirst == g_aItems.size()) break;
        // Each pass marks one item, which is what ends the loop. The item then fires with its own
        // time rather than llDue, so a timer that runs late does not shift the recorded moment.
        g_abFired[iFirst] = true;
        Fire(g_aItems[iFirst], g_aItems[iFirst].llAtUs);
    }
    ArmNextTimeFault();
}

}  // namespace

const char* FaultKindName(FaultKind eKind) {
    for (const KindName& t : kaKinds) {
        if (t.eKind == eKind) return t.szName;
    }
    return "call";
}

FaultList ParseFaults(const std::string& zText) {
    FaultList tList;
    size_t iStart = 0;
    // The test is <= because iStart may equal the size after a trailing comma or for empty text.
    // That last piece is empty and is skipped without a message.
    while (iStart <= zText.size()) {
        size_t iEnd = zText.find(',', iStart);
        if (iEnd == std::string::npos) iEnd = zText.size();
        std::string zItem = Trim(zText.substr(iStart, iEnd - iStart));
        iStart = iEnd + 1;
        if (zItem.empty()) continue;
        // A fresh item for each piece: the parsers set only the fields they read and rely on the
        // defaults for the rest.
        FaultItem tItem;
        std::string zReason;
        if (!ParseItem(zItem, &tItem, &zReason)) {
            tList.azMessages.push_back("ignoring MORZ_SIM_FAULTS item '" + zItem + "': " + zReason);
            continue;
        }
        const FaultItem* ptFirst = nullptr;
        // Only accepted items are searched, so a rejected item never shadows a later one.
        for (const FaultItem& t : tList.aItems) {
            if (ptFirst == nullptr && SameTarget(t, tItem)) ptFirst = &t;
        }
        if (ptFirst != nullptr) {
            const char* szFor = tItem.eKind == FaultKind::kCallStatus
                                    ? (tItem.ullCall == 0 ? "every call of the entry" : "the same call")
                                    : (tItem.iEntry >= 0 ? "the same call" : "the same board time");
            tList.azMessages.push_back("ignoring MORZ_SIM_FAULTS item '" + zItem + "': shadowed by '" +
                                       ptFirst->zText + "', which names " + szFor + " before it");
            continue;
        }
        tList.aItems.push_back(tItem);
    }
    return tList;
}

void SetFaults(const std::string& zText) {
    FaultList tList = ParseFaults(zText);
    for (const std::string& z : tList.azMessages) Warn(z);
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_aItems = std::move(tList.aItems);
    // The fault timer is not armed here; ResetFaultModel does that at power-on.
    g_abFired.assign(g_aItems.size(), false);
    for (auto& ull : g_aullCalls) ull.store(0);
}

bool TakeCallFault(EntryIndex eEntry, uint32_t* pulStatus, int64_t* pllDelayUs) {
    // fetch_add returns the count before this call, hence the + 1. Concurrent calls of one entry
    // each get their own number, so ENTRY@N hits exactly one of them.
    uint64_t ullCall = g_aullCalls[eEntry].fetch_add(1) + 1;
    std::vector<FaultItem> aStates;
    FaultItem tCall;
    bool bThisCall = false;
    bool bEveryCall = false;
    {
        // The matching items are copied out and this mutex is released before the board lock is
        // taken below. Holding it across that point would reverse the order used by OnFaultTimer
        // and could deadlock.
        std::lock_guard<std::mutex> lock(g_faultMutex);
        for (const FaultItem& t : g_aItems) {
            if (t.iEntry != eEntry) continue;
            if (t.eKind != FaultKind::kCallStatus) {
                if (t.ullCall == ullCall) aStates.push_back(t);
            } else if (t.ullCall == ullCall) {
                // ENTRY@N wins over ENTRY for its call, whatever their order.
                tCall = t;
                bThisCall = true;
            } else if (t.ullCall == 0 && !bThisCall) {
                // With ENTRY=5 and ENTRY@3=0, calls 1 and 2 return 5, call 3 returns 0 and call 4
                // returns 5 again.
                tCall = t;
                bEveryCall = true;
            }
        }
    }
    // While the driver is not on, state faults due at this call are dropped, not postponed: the
    // count has already moved past their number.
    if (!aStates.empty() && DriverInitialized()) {
        BoardLock lk(BoardMutex());
        Advance();
        for (const FaultItem& t : aStates) Fire(t, BoardNow());
    }
    // A state fault alone is no injection. The entry then runs its own function, on the board as
    // the fault left it.
    if (!bThisCall && !bEveryCall) return false;
    *pulStatus = tCall.ulValue;
    *pllDelayUs = tCall.llDurationUs;
    return true;
}

uint32_t DelayInjectedCall(void* pvFirst, int64_t llDelayUs, uint32_t ulStatus) {
    BoardLock lk(BoardMutex());
    // The call's handle, when its first argument is an open one.
    HandleKind eKind = HandleKind::kDriver;
    bool bHandle = false;
    for (HandleKind e : {HandleKind::kDriver, HandleKind::kSysdevice, HandleKind::kChannel}) {
        // The first argument may be any pointer, such as an output buffer. If no kind matches,
        // bHandle stays false and the wait below ignores tCut.
        if (!bHandle && FindHandle(pvFirst, e, nullptr)) {
            eKind = e;
            bHandle = true;
        }
    }
    // Consulted for a handle only: its close, or a reset of what it opened.
    WaitCut tCut(pvFirst, eKind);
    int64_t llDeadline = BoardNow() + llDelayUs;
    // The first condition is never true, so running out of time is the normal end and comes back
    // as kErrTimeoutInternal. Any other result means that the wait was cut short.
    uint32_t ul = WaitOnBoard(lk, llDeadline, [] { return false; }, [&] { return bHandle && tCut(); });
    return ul == kErrTimeoutInternal ? ulStatus : kErrAborted;
}

void ResetFaultModel() {
    SetTimerHandler(TimerKind::kFault, OnFaultTimer);
    std::lock_guard<std::mutex> lock(g_faultMutex);
    // Time faults fire afresh after each power-on. The flags must be cleared before arming, since
    // ArmNextTimeFault skips fired items.
    g_abFired.assign(g_aItems.size(), false);
    ArmNextTimeFault();
}

}  // namespace sim
