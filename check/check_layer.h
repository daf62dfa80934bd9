// The checking layer's inner parts, shared by the generic forwarders
// (check_layer.cpp) and the entries with checks of their own
// (check_entries.cpp).
#pragma once

#include "check_abi.h"
#include "check_report.h"
#include "morz_trace.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#define CHECK_EXPORT extern "C" __attribute__((dllexport))
#else
#define CHECK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The layer's own exports, one for each entry.
#define CHECK_DECLARE_EXPORT(name, params, args) CHECK_EXPORT uint32_t name params;
SIM_ENTRIES(CHECK_DECLARE_EXPORT)
#undef CHECK_DECLARE_EXPORT

namespace check {

// What a driver that is not there answers: the program's binding returns
// the same two statuses when it cannot load a library or finds an entry
// missing, so the program's report reads as it does for a missing driver.
constexpr uint32_t kErrEntryMissing = 0x800A0011;
constexpr uint32_t kErrLibraryLoad = 0x800B0031;

// Sizes of the records and packets the program hands to the driver.
constexpr uint32_t kBoardInfoSize = 109;
constexpr uint32_t kChannelInfoSize = 164;
constexpr uint32_t kPacketHeaderSize = 40;
constexpr uint32_t kPacketDataSize = 1556;

// The real driver's entries; all null until it is loaded.
const DriverTable& Driver();

// Loads the driver that MORZ_CHECK_DRIVER names and binds its 58 entries,
// once; reports on standard error and returns false when it cannot.
bool LoadRealDriver();

// One driver call as the layer sees it: the time it began and the calls
// running on this thread (a callback made within one is told apart). A
// call through a channel handle names it, for the refusals that a reset of
// the channel explains (sync-from-callback).
class CallScope {
public:
    // bTimed: the call is given a timeout, and its time is measured.
    explicit CallScope(const char* szEntry, Handle hChannel = nullptr, bool bTimed = false);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // After the call: counts it, keeps a failed status for the
    // description check, notes a call that overran its timeout (ms; less
    // than 0 for none) and traces it. fnArgs and fnOutputs build the
    // trace's texts and are only called when a trace is open.
    template <typename FArgs, typename FOutputs>
    void Done(uint32_t ulStatus, FArgs fnArgs, FOutputs fnOutputs, int64_t llTimeoutMs = -1) {
        Finish(ulStatus, llTimeoutMs);
        if (Tracing()) Trace().Call(m_llStartUs, m_szEntry, fnArgs(), ulStatus, fnOutputs(), false);
    }
    template <typename FArgs>
    void Done(uint32_t ulStatus, FArgs fnArgs) {
        Done(ulStatus, fnArgs, [] { return std::string(); });
    }

    const char* Entry() const { return m_szEntry; }

private:
    void Finish(uint32_t ulStatus, int64_t llTimeoutMs);

    const char* m_szEntry;
    Handle m_hChannel;
    int* m_piCallDepth;    // this thread's count of running calls
    int64_t m_llStartMs;   // coarse, for the timeout
    int64_t m_llStartUs;   // precise, for the trace; 0 without one
    int64_t m_llWaitUs;    // this thread's wait for a processor so far; <0 unknown
    uint64_t m_ullBegun;   // its place among the calls begun
};

// xChannelSyncState refused within a callback: judged by the calls
// through the channel that follow (sync-from-callback).
void SyncRefusedInCallback(Handle hChannel, uint32_t ulStatus);

// Whether this thread is inside a callback that the layer forwards.
bool InCallback();

// ---- Trace texts ------------------------------------------------------

inline std::string FormatArg(uint32_t ulValue) {
    return std::to_string(ulValue);
}
inline std::string FormatArg(const char* szText) {
    return morztrace::Quoted(szText, 64);
}
inline std::string FormatArg(char* pv) {
    return morztrace::Pointer(pv);
}
inline std::string FormatArg(NotifyCallback pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return morztrace::Pointer(pv);
}
template <typename T>
std::string FormatArg(T* p) {
    return morztrace::Pointer(reinterpret_cast<const void*>(p));
}
template <typename... TArgs>
std::string FormatArgs(const TArgs&... args) {
    std::string z;
    ((z += (z.empty() ? "" : ", ") + FormatArg(args)), ...);
    return z;
}
std::string Hex32(uint32_t ul);

// ---- Handles ----------------------------------------------------------

enum class HandleKind { Driver, Sysdevice, Channel };

// After an open: checks what it wrote against what the caller's handle
// held before (hBefore), and on success takes the handle into the set of
// open handles.
void OpenDone(const char* szEntry, HandleKind eKind, uint32_t ulStatus, Handle hBefore, const Handle* phAfter);
// A handle passed back to the driver: one it handed out, of this kind,
// and not yet closed.
void CheckHandle(const char* szEntry, HandleKind eKind, Handle h);
// The handle an entry takes first, by the entry's name: a driver handle
// for xDriver*, a system device handle for xSysdevice*, a channel handle
// for xChannel* (the opens, which take the driver handle, and
// xDriverGetErrorDescription, which takes none, are entries of their own).
inline bool StartsWith(const char* sz, const char* szStart) {
    return std::strncmp(sz, szStart, std::strlen(szStart)) == 0;
}
inline void CheckEntryHandle(const char* szEntry, Handle h) {
    if (StartsWith(szEntry, "xChannel")) {
        CheckHandle(szEntry, HandleKind::Channel, h);
    } else if (StartsWith(szEntry, "xSysdevice")) {
        CheckHandle(szEntry, HandleKind::Sysdevice, h);
    } else if (StartsWith(szEntry, "xDriver")) {
        CheckHandle(szEntry, HandleKind::Driver, h);
    }
}
inline Handle ChannelOf(const char* szEntry, Handle h) {
    return StartsWith(szEntry, "xChannel") ? h : nullptr;
}
template <typename TFirst, typename... TRest>
Handle FirstHandle(TFirst first, TRest...) {
    if constexpr (std::is_pointer_v<TFirst>) {
        return const_cast<void*>(static_cast<const void*>(first));
    } else {
        return nullptr;
    }
}

// A close by szEntry of a handle of that kind: the handle leaves the set,
// whatever the status, since the program never uses it again.
void HandleClosed(const char* szEntry, HandleKind eKind, Handle h);

// ---- Buffers and texts ------------------------------------------------

// The copy of an output handed down in place of the caller's buffer or
// value: kGuard guard bytes on each side of it (kScalarGuard for an output
// of at most 8 bytes: a u32 written as a u64 still lands in the guard), and the guards and an
// output's bytes filled from a random stream chosen afresh for each call,
// so that no driver matches them by accident or on purpose. Finish()
// reports a write outside it, and passes on what the driver wrote: an
// output of which no byte differs from the fill was not written and the
// caller's bytes stay; otherwise every byte is copied back. The copy is
// the layer's own memory, apart from every other call's: after the call
// it stays in quarantine (at least a second, while fewer than kQuarantine
// copies exist), and a write into it after the return (write-after-return)
// is found when the next calls compare it with its state at the return,
// when it is used again, and at morZDeinitDriver.
//
// Way::InOut is a record the driver reads and fills: the caller's bytes
// go down in the copy, and every byte comes back.
enum class Way { Out, InOut };

constexpr size_t kGuard = 64;
constexpr size_t kScalarGuard = 16;
// Larger outputs and inputs (no board has memory that large) go down
// as they are, unchecked: a copy of them could fail to be made.
constexpr uint32_t kMaxCopy = 16 * 1024 * 1024;
constexpr int kQuarantine = 1024;

class GuardedCopy {
public:
    GuardedCopy(const char* szEntry, const char* szWhat, void* pvCaller, uint32_t ulSize, Way eWay = Way::Out);
    ~GuardedCopy();
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;

    // The pointer to hand to the driver; the caller's own when there is
    // nothing to copy (a null pointer or a size of 0).
    void* Data() { return m_pbData != nullptr ? m_pbData : m_pbCaller; }
    // After the call: checks the guards, passes the output on; true when
    // the driver wrote into it.
    bool Finish();
    // What the caller holds after Finish(): the driver's bytes when it
    // wrote, the caller's own otherwise.
    const uint8_t* Bytes() const { return m_pbCaller; }
    bool Written() const { return m_bWritten; }
    // Whether the driver got a copy: without one (too large, or none to
    // be had) whether it wrote is not known.
    bool Copied() const { return m_pbData != nullptr; }
    // The u32 the caller holds, for a 4-byte output.
    uint32_t Value() const;

private:
    const char* m_szEntry;
    const char* m_szWhat;
    uint8_t* m_pbCaller;
    uint32_t m_ulSize;
    Way m_eWay;
    size_t m_nGuard;
    int m_iBlock = -1;
    uint8_t* m_pbData = nullptr;
    uint64_t m_ullSeed = 0;
    bool m_bWritten = false;
};

// An input the driver is given to read: passed down as the caller's own
// memory (so that whatever the driver reads, also after the return, is
// the caller's), with a snapshot taken before the call. Finish() reports
// a change of it by the driver (input-unchanged).
class InputSnapshot {
public:
    InputSnapshot(const void* pvCaller, uint32_t ulSize);
    void Finish(const char* szEntry, const char* szWhat);

private:
    const uint8_t* m_pbCaller;
    uint32_t m_ulSize;
    std::vector<uint8_t> m_abBefore;
};

// Data the driver is given to send (a packet put, the data of
// xChannelIOWrite), which a driver that sends asynchronously might read
// after the call returned: handed down as a copy in pages of the layer's
// own, which are made inaccessible when the call returns. A later access
// faults; the fault handler (TakeLateAccess) refills the copy with what
// the caller holds at that moment, opens the pages and lets the access go
// on, so the driver reads the caller's own bytes, and the access is
// counted (read-after-return, reported at the next call). Finish()
// compares the copy with the caller's bytes (input-unchanged): a driver
// that writes into it writes into the layer's copy. Data larger than a
// copy's room, or when the pages cannot be had, goes down as the caller's
// own memory, as an InputSnapshot.
class SentInput {
public:
    SentInput(const void* pvCaller, uint32_t ulSize);
    ~SentInput();
    SentInput(const SentInput&) = delete;
    SentInput& operator=(const SentInput&) = delete;

    void* Data() const { return m_pbCopy != nullptr ? m_pbCopy : const_cast<uint8_t*>(m_pbCaller); }
    void Finish(const char* szEntry, const char* szWhat);

private:
    const uint8_t* m_pbCaller;
    uint32_t m_ulSize;
    int m_iSlot = -1;
    uint8_t* m_pbCopy = nullptr;
    std::optional<InputSnapshot> m_tSnapshot;   // when there is no copy
};

// Reports the accesses after the return that the fault handler counted.
void ReportLateAccesses();

// Compares every copy in quarantine with its state at its call's return:
// at morZDeinitDriver, after the driver's last call.
void CheckQuarantine();

// A text field the driver wrote: checks that it ends with a NUL within
// ulWidth bytes (when bNeedsNul) and notes control bytes in it.
void CheckText(const char* szEntry, const char* szField, const uint8_t* pbText, size_t ulWidth, bool bNeedsNul);

// ---- Statuses ---------------------------------------------------------

// What xDriverGetErrorDescription gave for a failed status: reports a
// status that is not described. Used for the program's own requests and
// for the layer's check at the end of the run.
void DescriptionDone(uint32_t ulError, uint32_t ulStatus, const uint8_t* pbText, uint32_t ulSize);
// Asks the driver to describe every failed status that the run met and
// the program did not ask about.
void DescribeRemainingStatuses();

// ---- Notifications ----------------------------------------------------

// The callback handed to the driver in place of the program's for a new
// registration (a trampoline of the layer's, or the program's own when
// every trampoline is taken); *piSlot is the registration's slot or -1.
NotifyCallback RegistrationBegins(Handle hChannel, uint32_t ulNotification, NotifyCallback pfn, void* pvUser,
                                  int* piSlot);
void RegistrationDone(int iSlot, uint32_t ulStatus);
void Unregistered(Handle hChannel, uint32_t ulNotification);
void ChannelClosed(Handle hChannel);
// morZDeinitDriver returned 0: every later callback is a violation until
// the next initialise, and every one through a registration then in force
// for good.
void DeinitReturned();
// A successful morZInitDriver: callbacks are due again (but for those
// through registrations made before the last de-init).
void InitReturned();

}  // namespace check
