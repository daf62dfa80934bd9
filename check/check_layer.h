// The checking layer's inner parts, shared by the generic forwarders
// (check_layer.cpp) and the entries with checks of their own
// (check_entries.cpp).
#pragma once

#include "check_abi.h"
#include "check_report.h"
#include "morz_trace.h"

#include <cstdint>
#include <cstring>
#include <string>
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
// running on this thread (a callback made within one is told apart).
class CallScope {
public:
    explicit CallScope(const char* szEntry);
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
    int* m_piCallDepth;    // this thread's count of running calls
    int64_t m_llStartMs;   // coarse, for the timeout
    int64_t m_llStartUs;   // precise, for the trace; 0 without one
};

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
// A close by szEntry: the handle leaves the set, whatever the status,
// since the program never uses it again.
void HandleClosed(const char* szEntry, Handle h);

// ---- Buffers and texts ------------------------------------------------

// The buffer handed down in place of the caller's: the caller's bytes
// with guard bytes on both sides. Finish() reports a write outside it and
// copies the bytes back to the caller's buffer.
class GuardedBuffer {
public:
    GuardedBuffer(void* pvCaller, uint32_t ulSize);
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // The pointer to hand to the driver; the caller's own when there is
    // nothing to guard (a null pointer or a size of 0).
    void* Data() { return m_pbData != nullptr ? m_pbData : m_pbCaller; }
    // The bytes as the driver left them, before or after Finish().
    const uint8_t* Bytes() const { return m_pbData != nullptr ? m_pbData : m_pbCaller; }
    void Finish(const char* szEntry);

private:
    static constexpr size_t kGuard = 64;
    static constexpr size_t kInline = 2048;

    uint8_t* m_pbCaller;
    uint32_t m_ulSize;
    uint8_t* m_pbData = nullptr;
    std::vector<uint8_t> m_abHeap;
    alignas(16) uint8_t m_abInline[kInline + 2 * kGuard];
};

// A text field the driver wrote: checks that it ends with a NUL within
// ulWidth bytes (when bNeedsNul) and notes control bytes in it.
void CheckText(const char* szEntry, const char* szField, const uint8_t* pbText, size_t ulWidth, bool bNeedsNul);

// A u32 the driver is to write: handed down in place of the caller's,
// holding an odd value that the caller's does not hold, so that a call
// that writes nothing is told from one that writes. Finish() copies a
// written value back and says whether one was written. A driver that
// writes exactly that odd value is taken for one that wrote nothing.
class OutValue {
public:
    explicit OutValue(uint32_t* pulCaller)
        : m_pulCaller(pulCaller),
          m_ulSentinel(pulCaller != nullptr && *pulCaller == kulUnwritten ? kulUnwritten ^ 1 : kulUnwritten),
          m_ulValue(m_ulSentinel) {}
    uint32_t* Data() { return m_pulCaller != nullptr ? &m_ulValue : nullptr; }
    bool Finish() {
        if (m_pulCaller == nullptr || m_ulValue == m_ulSentinel) return false;
        *m_pulCaller = m_ulValue;
        return true;
    }
    uint32_t Value() const { return m_pulCaller != nullptr ? *m_pulCaller : 0; }

private:
    static constexpr uint32_t kulUnwritten = 0x6B3D9A15;

    uint32_t* m_pulCaller;
    uint32_t m_ulSentinel;
    uint32_t m_ulValue;
};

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
// morZDeinitDriver returned 0: every later callback is a violation.
void DeinitReturned();

}  // namespace check
