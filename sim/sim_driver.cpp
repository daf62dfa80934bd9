// Driver level of the simulated board: initialise and de-initialise, the
// driver handle, the version text and the descriptions of status codes.
//
// Initialisation powers the board model on (sim_firmware.h) and
// de-initialisation powers it off. Each is one step: the driver's state
// moves from off to starting (or from on to stopping) in one atomic
// exchange, so of two concurrent calls exactly one succeeds. De-init wakes
// every call waiting on the board, ends the firmware thread and returns
// only when no other call of the driver is still running, so that the
// library can be unloaded at once.
#include "sim_control.h"
#include "sim_model.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim {
namespace {

enum : int { kOff, kStarting, kOn, kStopping };
std::atomic<int> g_iState{kOff};

constexpr char kszDriverVersion[] = "V1.6.3.0 (simulated)";

}  // namespace

bool DriverInitialized() {
    return g_iState.load() == kOn;
}

uint32_t CheckHandle(Handle h, HandleKind eKind, HandleInfo* ptInfo) {
    if (!DriverInitialized()) return kErrNotInitialized;
    HandleInfo tInfo{};
    if (!FindHandle(h, eKind, &tInfo)) return kErrInvalidHandle;
    if (ptInfo != nullptr) *ptInfo = tInfo;
    return tInfo.bInvalid ? kErrHandleReset : kOk;
}

uint32_t CheckDriverHandle(Handle h) {
    return CheckHandle(h, HandleKind::kDriver, nullptr);
}

uint32_t CopyText(const char* szText, char* szBuffer, uint32_t ulSize) {
    if (szBuffer == nullptr) return kErrInvalidParameter;
    if (ulSize == 0) return kErrBufferTooSmall;
    size_t nText = std::strlen(szText);
    size_t nCopy = nText < ulSize ? nText : ulSize - 1;
    std::memcpy(szBuffer, szText, nCopy);
    szBuffer[nCopy] = '\0';
    TraceOutputText("text", szBuffer);
    return nCopy == nText ? kOk : kErrBufferTooSmall;
}

uint32_t morZInitDriver(void* pvInit) {
    if (pvInit == nullptr) return kErrInvalidInitRecord;
    int iExpected = kOff;
    if (!g_iState.compare_exchange_strong(iExpected, kStarting)) return kErrAlreadyInitialized;
    CloseAllHandles();
    PowerOn();
    g_iState.store(kOn);
    return kOk;
}

uint32_t morZDeinitDriver() {
    // De-initialisation waits until every call has left the driver; from
    // inside a callback (the firmware thread's, or a file transfer's on the
    // caller's thread) it would wait for the call that runs the callback.
    if (OnFirmwareThread() || InCallback()) return kErrInCallback;
    int iExpected = kOn;
    if (!g_iState.compare_exchange_strong(iExpected, kStopping)) return kErrNotInitialized;
    CloseAllHandles();
    PowerOff();
    // Calls that were running have been woken; let them leave the library
    // (a call counts itself out a few instructions before its return).
    if (CallsInProgress() > 1) {
        while (CallsInProgress() > 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_iState.store(kOff);
    return kOk;
}

uint32_t morZGetDriverVersion(char* szVersion, uint32_t ulSize) {
    return CopyText(kszDriverVersion, szVersion, ulSize);
}

uint32_t xDriverOpen(Handle* phDriver) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (phDriver == nullptr) return kErrInvalidParameter;
    *phDriver = OpenHandle(HandleKind::kDriver, 0, 0);
    TraceOutputHandle("hDriver", *phDriver);
    return kOk;
}

uint32_t xDriverClose(Handle hDriver) {
    BoardLock lk(BoardMutex());
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (!CloseHandle(hDriver, HandleKind::kDriver)) return kErrInvalidHandle;
    // Calls waiting through this handle (a device restart, a delayed
    // injected fault) end now.
    BoardChanged().notify_all();
    return kOk;
}

// Describes any status, also before initialisation: a program reports a
// failed initialisation through this entry. A code the driver does not
// know is described as unknown, and the status says so.
uint32_t xDriverGetErrorDescription(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    const char* szText = DescribeStatus(ulError);
    if (szText != nullptr) return CopyText(szText, szBuffer, ulBufferLen);
    char azUnknown[64];
    std::snprintf(azUnknown, sizeof(azUnknown), "Unknown error code 0x%08X", static_cast<unsigned>(ulError));
    uint32_t ulStatus = CopyText(azUnknown, szBuffer, ulBufferLen);
    return ulStatus == kOk ? kErrUnknownErrorCode : ulStatus;
}

}  // namespace sim
