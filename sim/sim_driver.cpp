// Driver level of the simulated board: initialise and de-initialise, the
// driver handle, the version text and the descriptions of status codes.
#include "sim_model.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

std::atomic<bool> g_bInitialized{false};

constexpr char kszDriverVersion[] = "V1.6.3.0 (simulated)";

void ResetModel() {
    CloseAllHandles();
    ResetNotificationModel();
    ResetChannelModel();
    ResetSysdeviceModel();
    ResetBoardModel();
}

}  // namespace

bool DriverInitialized() {
    return g_bInitialized.load();
}

uint32_t CheckDriverHandle(Handle h) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (!FindHandle(h, HandleKind::kDriver, nullptr)) return kErrInvalidHandle;
    return kOk;
}

uint32_t CopyText(const char* szText, char* szBuffer, uint32_t ulSize) {
    if (szBuffer == nullptr) return kErrInvalidParameter;
    if (ulSize == 0) return kErrBufferTooSmall;
    size_t nText = std::strlen(szText);
    size_t nCopy = nText < ulSize ? nText : ulSize - 1;
    std::memcpy(szBuffer, szText, nCopy);
    szBuffer[nCopy] = '\0';
    return nCopy == nText ? kOk : kErrBufferTooSmall;
}

uint32_t morZInitDriver(void* pvInit) {
    if (pvInit == nullptr) return kErrInvalidInitRecord;
    if (g_bInitialized.load()) return kErrAlreadyInitialized;
    ResetModel();
    g_bInitialized.store(true);
    return kOk;
}

uint32_t morZDeinitDriver() {
    if (!g_bInitialized.load()) return kErrNotInitialized;
    g_bInitialized.store(false);
    ResetModel();
    return kOk;
}

uint32_t morZGetDriverVersion(char* szVersion, uint32_t ulSize) {
    return CopyText(kszDriverVersion, szVersion, ulSize);
}

uint32_t morZFindDevice(void*, uint32_t) {
    return kErrNotSupported;
}

uint32_t xDriverOpen(Handle* phDriver) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (phDriver == nullptr) return kErrInvalidParameter;
    *phDriver = OpenHandle(HandleKind::kDriver, 0, 0);
    return kOk;
}

uint32_t xDriverClose(Handle hDriver) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (!CloseHandle(hDriver, HandleKind::kDriver)) return kErrInvalidHandle;
    return kOk;
}

// Describes any status, also before initialisation: a program reports a
// failed initialisation through this entry.
uint32_t xDriverGetErrorDescription(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    const char* szText = DescribeStatus(ulError);
    char azUnknown[64];
    if (szText == nullptr) {
        std::snprintf(azUnknown, sizeof(azUnknown), "Unknown error code 0x%08X", static_cast<unsigned>(ulError));
        szText = azUnknown;
    }
    return CopyText(szText, szBuffer, ulBufferLen);
}

uint32_t xDriverMemoryPointer(void*, uint32_t, uint32_t, void*) {
    return kErrNotSupported;
}

uint32_t xDriverRestartDevice(void*, void*, void*) {
    return kErrNotSupported;
}

}  // namespace sim
