// The entries that carry checks of their own: the ones the program calls.
// Each checks what it is given back against the driver's contract, hands
// guarded copies of the caller's records and buffers down, and passes the
// status back unchanged.
#include "check_layer.h"

#include <algorithm>
#include <cstdlib>

using check::CallScope;
using check::FormatArgs;
using check::GuardedBuffer;
using check::Handle;
using check::HandleKind;
using check::OutValue;

namespace {

// The trace's item for a handle an open wrote ("hChannel=0x…").
std::string HandleOutput(const char* szName, const Handle* ph) {
    return ph != nullptr ? std::string(szName) + "=" + morztrace::Pointer(*ph) : std::string();
}

std::string ValueOutput(const char* szName, const OutValue& tValue, bool bWritten) {
    return bWritten ? std::string(szName) + "=" + std::to_string(tValue.Value()) : std::string();
}

// A received packet: its length fits the data area and the size passed.
void CheckPacket(const char* szEntry, const uint8_t* pbPacket, uint32_t ulSize) {
    if (pbPacket == nullptr || ulSize < check::kPacketHeaderSize) return;
    uint32_t ulLen = 0;
    std::memcpy(&ulLen, pbPacket + 16, sizeof(ulLen));
    if (ulLen > check::kPacketDataSize || ulLen > ulSize - check::kPacketHeaderSize) {
        check::Violation(check::kPacketLength, szEntry,
                         "len " + std::to_string(ulLen) + " in a " + std::to_string(ulSize) +
                             "-byte packet, whose data area holds " +
                             std::to_string(std::min(check::kPacketDataSize, ulSize - check::kPacketHeaderSize)));
    }
}

std::string PacketOutput(const uint8_t* pbPacket, uint32_t ulSize) {
    if (pbPacket == nullptr || ulSize < check::kPacketHeaderSize) return std::string();
    uint32_t aul[10];
    std::memcpy(aul, pbPacket, sizeof(aul));
    return "len=" + std::to_string(aul[4]) + ", cmd=" + check::Hex32(aul[7]) + ", sta=" + check::Hex32(aul[6]);
}

void OpenTraceOnce() {
    static bool s_bTried = false;
    if (s_bTried) return;
    s_bTried = true;
    const char* szPath = std::getenv("MORZ_CHECK_TRACE");
    if (szPath != nullptr && szPath[0] != '\0') check::OpenTrace(szPath);
}

// A u32 output the call must write when it returns 0.
void CheckWritten(const char* szEntry, uint32_t ulStatus, bool bWritten, const char* szWhat) {
    if (ulStatus == 0 && !bWritten) {
        check::Violation(check::kOutputWritten, szEntry, std::string("returned 0 and wrote no ") + szWhat);
    }
}

// The three block entries: the caller's buffer guarded for either command.
uint32_t Block(const char* szEntry, uint32_t (*pfnReal)(Handle, uint32_t, uint32_t, uint32_t, void*), Handle hChannel,
               uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    CallScope tScope(szEntry);
    GuardedBuffer tBuffer(pvData, ulLength);
    uint32_t ulStatus = pfnReal(hChannel, ulCmd, ulOffset, ulLength, tBuffer.Data());
    tBuffer.Finish(szEntry);
    tScope.Done(ulStatus, [&] { return FormatArgs(hChannel, ulCmd, ulOffset, ulLength, pvData); });
    return ulStatus;
}

// The two I/O entries: the caller's buffer guarded, in either direction.
uint32_t InputOutput(const char* szEntry, uint32_t (*pfnReal)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t),
                     Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                     uint32_t ulTimeout) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    CallScope tScope(szEntry);
    GuardedBuffer tBuffer(pvData, ulLength);
    uint32_t ulStatus = pfnReal(hChannel, ulArea, ulOffset, ulLength, tBuffer.Data(), ulTimeout);
    tBuffer.Finish(szEntry);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout); },
        [] { return std::string(); }, ulTimeout);
    return ulStatus;
}

// The two receive entries: the packet guarded and its length checked.
uint32_t GetPacket(const char* szEntry, HandleKind eKind, uint32_t (*pfnReal)(Handle, uint32_t, void*, uint32_t),
                   Handle h, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry);
    GuardedBuffer tBuffer(pvPacket, ulSize);
    uint32_t ulStatus = pfnReal(h, ulSize, tBuffer.Data(), ulTimeout);
    tBuffer.Finish(szEntry);
    if (ulStatus == 0) CheckPacket(szEntry, tBuffer.Bytes(), ulSize);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(h, ulSize, pvPacket, ulTimeout); },
        [&] { return ulStatus == 0 ? PacketOutput(tBuffer.Bytes(), ulSize) : std::string(); }, ulTimeout);
    return ulStatus;
}

// The two send entries: the packet passed as it is.
uint32_t PutPacket(const char* szEntry, HandleKind eKind, uint32_t (*pfnReal)(Handle, void*, uint32_t), Handle h,
                   void* pvPacket, uint32_t ulTimeout) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry);
    uint32_t ulStatus = pfnReal(h, pvPacket, ulTimeout);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(h, pvPacket, ulTimeout); }, [] { return std::string(); }, ulTimeout);
    return ulStatus;
}

// The host-state and bus-state entries: the state written when reported.
uint32_t State(const char* szEntry, uint32_t (*pfnReal)(Handle, uint32_t, uint32_t*, uint32_t), Handle hChannel,
               uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout, bool bReports) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    CallScope tScope(szEntry);
    OutValue tState(pulState);
    uint32_t ulStatus = pfnReal(hChannel, ulCmd, tState.Data(), ulTimeout);
    bool bWritten = tState.Finish();
    if (bReports && pulState != nullptr) CheckWritten(szEntry, ulStatus, bWritten, "state");
    tScope.Done(
        ulStatus, [&] { return FormatArgs(hChannel, ulCmd, pulState, ulTimeout); },
        [&] { return ValueOutput("state", tState, bWritten); }, ulTimeout);
    return ulStatus;
}

// The three closes: the handle checked, then given up whatever the status;
// a channel's registrations still in force end with its close.
uint32_t Close(const char* szEntry, HandleKind eKind, uint32_t (*pfnReal)(Handle), Handle h) {
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry);
    uint32_t ulStatus = pfnReal(h);
    if (eKind == HandleKind::Channel) check::ChannelClosed(h);
    check::HandleClosed(szEntry, h);
    tScope.Done(ulStatus, [&] { return FormatArgs(h); });
    return ulStatus;
}

// The three opens: fnCall makes the call, fnArgs the trace's arguments;
// what it wrote to *ph is checked against what *ph held before.
template <typename FCall, typename FArgs>
uint32_t Open(const char* szEntry, HandleKind eKind, const char* szOutput, Handle* ph, FCall fnCall, FArgs fnArgs) {
    CallScope tScope(szEntry);
    Handle hBefore = ph != nullptr ? *ph : nullptr;
    uint32_t ulStatus = fnCall();
    check::OpenDone(szEntry, eKind, ulStatus, hBefore, ph);
    tScope.Done(ulStatus, fnArgs, [&] { return ulStatus == 0 ? HandleOutput(szOutput, ph) : std::string(); });
    return ulStatus;
}

// The firmware name of a channel's information record.
void CheckFirmwareName(const char* szEntry, const uint8_t* pbRecord, uint32_t ulSize) {
    if (ulSize == check::kChannelInfoSize) check::CheckText(szEntry, "the firmware name", pbRecord + 49, 63, true);
}

// The entries that fill a record the caller passes with its size: the
// record guarded; fnCall makes the call with the pointer to hand down,
// fnTexts checks the texts of a record the call filled.
template <typename FCall, typename FTexts, typename FArgs>
uint32_t Record(const char* szEntry, HandleKind eKind, Handle h, void* pvRecord, uint32_t ulSize, FCall fnCall,
                FTexts fnTexts, FArgs fnArgs) {
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry);
    GuardedBuffer tBuffer(pvRecord, ulSize);
    uint32_t ulStatus = fnCall(tBuffer.Data());
    tBuffer.Finish(szEntry);
    if (ulStatus == 0 && pvRecord != nullptr) fnTexts(tBuffer.Bytes());
    tScope.Done(ulStatus, fnArgs);
    return ulStatus;
}

}  // namespace

// ---- Bring-up -----------------------------------------------------------

CHECK_EXPORT uint32_t morZInitDriver(void* pvInit) {
    OpenTraceOnce();
    if (!check::LoadRealDriver()) return check::kErrLibraryLoad;
    CallScope tScope("morZInitDriver");
    uint32_t ulStatus = check::Driver().morZInitDriver(pvInit);
    tScope.Done(ulStatus, [&] { return FormatArgs(pvInit); });
    // The program ends its run after a failed initialise.
    if (ulStatus != 0) check::WriteSummary("after morZInitDriver failed");
    return ulStatus;
}

CHECK_EXPORT uint32_t morZDeinitDriver() {
    auto pfnReal = check::Driver().morZDeinitDriver;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The driver is still initialised: the statuses the program did not
    // ask about are described now.
    check::DescribeRemainingStatuses();
    uint32_t ulStatus = 0;
    {
        CallScope tScope("morZDeinitDriver");
        ulStatus = pfnReal();
        tScope.Done(ulStatus, [] { return std::string(); });
    }
    if (ulStatus == 0) check::DeinitReturned();
    check::WriteSummary("at morZDeinitDriver");
    return ulStatus;
}

CHECK_EXPORT uint32_t morZGetDriverVersion(char* szVersion, uint32_t ulSize) {
    auto pfnReal = check::Driver().morZGetDriverVersion;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    CallScope tScope("morZGetDriverVersion");
    GuardedBuffer tBuffer(szVersion, ulSize);
    uint32_t ulStatus = pfnReal(static_cast<char*>(tBuffer.Data()), ulSize);
    tBuffer.Finish(tScope.Entry());
    bool bText = ulStatus == 0 && szVersion != nullptr && ulSize > 0;
    if (bText) check::CheckText(tScope.Entry(), "the version", tBuffer.Bytes(), ulSize, true);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(szVersion, ulSize); },
        [&] {
            return bText ? "version=" + morztrace::Quoted(reinterpret_cast<const char*>(tBuffer.Bytes()), ulSize)
                         : std::string();
        });
    return ulStatus;
}

// ---- The driver ---------------------------------------------------------

CHECK_EXPORT uint32_t xDriverOpen(Handle* phDriver) {
    auto pfnReal = check::Driver().xDriverOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    uint32_t ulStatus = Open(
        "xDriverOpen", HandleKind::Driver, "hDriver", phDriver, [&] { return pfnReal(phDriver); },
        [&] { return FormatArgs(phDriver); });
    // The program ends its run after a failed open.
    if (ulStatus != 0) check::WriteSummary("after xDriverOpen failed");
    return ulStatus;
}

CHECK_EXPORT uint32_t xDriverClose(Handle hDriver) {
    return Close("xDriverClose", HandleKind::Driver, check::Driver().xDriverClose, hDriver);
}

CHECK_EXPORT uint32_t xDriverGetInformation(Handle hDriver, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xDriverGetInformation;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Record(
        "xDriverGetInformation", HandleKind::Driver, hDriver, pvInfo, ulSize,
        [&](void* pv) { return pfnReal(hDriver, ulSize, pv); },
        [&](const uint8_t* pb) {
            // The base version may fill its 32 bytes without a NUL.
            constexpr uint32_t kulBaseVersion = 32;
            if (ulSize >= kulBaseVersion) {
                check::CheckText("xDriverGetInformation", "the base version", pb, kulBaseVersion, false);
            }
        },
        [&] { return FormatArgs(hDriver, ulSize, pvInfo); });
}

CHECK_EXPORT uint32_t xDriverGetErrorDescription(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    auto pfnReal = check::Driver().xDriverGetErrorDescription;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    CallScope tScope("xDriverGetErrorDescription");
    GuardedBuffer tBuffer(szBuffer, ulBufferLen);
    uint32_t ulStatus = pfnReal(ulError, static_cast<char*>(tBuffer.Data()), ulBufferLen);
    tBuffer.Finish(tScope.Entry());
    bool bText = szBuffer != nullptr && ulBufferLen > 0;
    if (bText && ulStatus == 0) check::CheckText(tScope.Entry(), "the description", tBuffer.Bytes(), ulBufferLen, true);
    if (bText) check::DescriptionDone(ulError, ulStatus, tBuffer.Bytes(), ulBufferLen);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(ulError, szBuffer, ulBufferLen); },
        [&] {
            return bText && ulStatus == 0
                       ? "text=" + morztrace::Quoted(reinterpret_cast<const char*>(tBuffer.Bytes()), ulBufferLen)
                       : std::string();
        });
    return ulStatus;
}

CHECK_EXPORT uint32_t xDriverEnumBoards(Handle hDriver, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo) {
    auto pfnReal = check::Driver().xDriverEnumBoards;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Record(
        "xDriverEnumBoards", HandleKind::Driver, hDriver, pvBoardInfo, ulSize,
        [&](void* pv) { return pfnReal(hDriver, ulBoard, ulSize, pv); },
        [&](const uint8_t* pb) {
            if (ulSize != check::kBoardInfoSize) return;
            check::CheckText("xDriverEnumBoards", "the board name", pb + 4, 16, true);
            check::CheckText("xDriverEnumBoards", "the board alias", pb + 20, 16, true);
        },
        [&] { return FormatArgs(hDriver, ulBoard, ulSize, pvBoardInfo); });
}

CHECK_EXPORT uint32_t xDriverEnumChannels(Handle hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize,
                                          void* pvChannelInfo) {
    auto pfnReal = check::Driver().xDriverEnumChannels;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Record(
        "xDriverEnumChannels", HandleKind::Driver, hDriver, pvChannelInfo, ulSize,
        [&](void* pv) { return pfnReal(hDriver, ulBoard, ulChannel, ulSize, pv); },
        [&](const uint8_t* pb) { CheckFirmwareName("xDriverEnumChannels", pb, ulSize); },
        [&] { return FormatArgs(hDriver, ulBoard, ulChannel, ulSize, pvChannelInfo); });
}

// ---- The system device --------------------------------------------------

CHECK_EXPORT uint32_t xSysdeviceOpen(Handle hDriver, const char* szBoard, Handle* phSysdevice) {
    auto pfnReal = check::Driver().xSysdeviceOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceOpen", HandleKind::Driver, hDriver);
    return Open(
        "xSysdeviceOpen", HandleKind::Sysdevice, "hSysdevice", phSysdevice,
        [&] { return pfnReal(hDriver, szBoard, phSysdevice); },
        [&] { return FormatArgs(hDriver, szBoard, phSysdevice); });
}

CHECK_EXPORT uint32_t xSysdeviceClose(Handle hSysdevice) {
    return Close("xSysdeviceClose", HandleKind::Sysdevice, check::Driver().xSysdeviceClose, hSysdevice);
}

CHECK_EXPORT uint32_t xSysdeviceGetMBXState(Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    auto pfnReal = check::Driver().xSysdeviceGetMBXState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceGetMBXState", HandleKind::Sysdevice, hSysdevice);
    CallScope tScope("xSysdeviceGetMBXState");
    OutValue tRecv(pulRecvCount);
    OutValue tSend(pulSendCount);
    uint32_t ulStatus = pfnReal(hSysdevice, tRecv.Data(), tSend.Data());
    bool bRecvWritten = tRecv.Finish();
    bool bSendWritten = tSend.Finish();
    if (pulRecvCount != nullptr) CheckWritten(tScope.Entry(), ulStatus, bRecvWritten, "receive count");
    if (pulSendCount != nullptr) CheckWritten(tScope.Entry(), ulStatus, bSendWritten, "send count");
    tScope.Done(
        ulStatus, [&] { return FormatArgs(hSysdevice, pulRecvCount, pulSendCount); },
        [&] {
            std::string z = ValueOutput("recv", tRecv, bRecvWritten);
            std::string zSend = ValueOutput("send", tSend, bSendWritten);
            return z.empty() || zSend.empty() ? z + zSend : z + ", " + zSend;
        });
    return ulStatus;
}

CHECK_EXPORT uint32_t xSysdevicePutPacket(Handle hSysdevice, void* pvPacket, uint32_t ulTimeout) {
    return PutPacket("xSysdevicePutPacket", HandleKind::Sysdevice, check::Driver().xSysdevicePutPacket, hSysdevice,
                     pvPacket, ulTimeout);
}

CHECK_EXPORT uint32_t xSysdeviceGetPacket(Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    return GetPacket("xSysdeviceGetPacket", HandleKind::Sysdevice, check::Driver().xSysdeviceGetPacket, hSysdevice,
                     ulSize, pvPacket, ulTimeout);
}

CHECK_EXPORT uint32_t xSysdeviceInfo(Handle hSysdevice, uint32_t ulCmd, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xSysdeviceInfo;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Record(
        "xSysdeviceInfo", HandleKind::Sysdevice, hSysdevice, pvInfo, ulSize,
        [&](void* pv) { return pfnReal(hSysdevice, ulCmd, ulSize, pv); }, [](const uint8_t*) {},
        [&] { return FormatArgs(hSysdevice, ulCmd, ulSize, pvInfo); });
}

// ---- The channel ----------------------------------------------------------

CHECK_EXPORT uint32_t xChannelOpen(Handle hDriver, const char* szBoard, uint32_t ulChannel, Handle* phChannel) {
    auto pfnReal = check::Driver().xChannelOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelOpen", HandleKind::Driver, hDriver);
    return Open(
        "xChannelOpen", HandleKind::Channel, "hChannel", phChannel,
        [&] { return pfnReal(hDriver, szBoard, ulChannel, phChannel); },
        [&] { return FormatArgs(hDriver, szBoard, ulChannel, phChannel); });
}

CHECK_EXPORT uint32_t xChannelClose(Handle hChannel) {
    return Close("xChannelClose", HandleKind::Channel, check::Driver().xChannelClose, hChannel);
}

CHECK_EXPORT uint32_t xChannelPutPacket(Handle hChannel, void* pvPacket, uint32_t ulTimeout) {
    return PutPacket("xChannelPutPacket", HandleKind::Channel, check::Driver().xChannelPutPacket, hChannel, pvPacket,
                     ulTimeout);
}

CHECK_EXPORT uint32_t xChannelGetPacket(Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    return GetPacket("xChannelGetPacket", HandleKind::Channel, check::Driver().xChannelGetPacket, hChannel, ulSize,
                     pvPacket, ulTimeout);
}

CHECK_EXPORT uint32_t xChannelInfo(Handle hChannel, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xChannelInfo;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Record(
        "xChannelInfo", HandleKind::Channel, hChannel, pvInfo, ulSize,
        [&](void* pv) { return pfnReal(hChannel, ulSize, pv); },
        [&](const uint8_t* pb) { CheckFirmwareName("xChannelInfo", pb, ulSize); },
        [&] { return FormatArgs(hChannel, ulSize, pvInfo); });
}

CHECK_EXPORT uint32_t xChannelHostState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout) {
    // Only the read command reports a state.
    constexpr uint32_t kulHostStateRead = 2;
    return State("xChannelHostState", check::Driver().xChannelHostState, hChannel, ulCmd, pulState, ulTimeout,
                 ulCmd == kulHostStateRead);
}

CHECK_EXPORT uint32_t xChannelBusState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout) {
    return State("xChannelBusState", check::Driver().xChannelBusState, hChannel, ulCmd, pulState, ulTimeout, true);
}

CHECK_EXPORT uint32_t xChannelIORead(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                     void* pvData, uint32_t ulTimeout) {
    return InputOutput("xChannelIORead", check::Driver().xChannelIORead, hChannel, ulArea, ulOffset, ulLength, pvData,
                       ulTimeout);
}

CHECK_EXPORT uint32_t xChannelIOWrite(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                      void* pvData, uint32_t ulTimeout) {
    return InputOutput("xChannelIOWrite", check::Driver().xChannelIOWrite, hChannel, ulArea, ulOffset, ulLength, pvData,
                       ulTimeout);
}

CHECK_EXPORT uint32_t xChannelControlBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                           void* pvData) {
    return Block("xChannelControlBlock", check::Driver().xChannelControlBlock, hChannel, ulCmd, ulOffset, ulLength,
                 pvData);
}

CHECK_EXPORT uint32_t xChannelCommonStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                                void* pvData) {
    return Block("xChannelCommonStatusBlock", check::Driver().xChannelCommonStatusBlock, hChannel, ulCmd, ulOffset,
                 ulLength, pvData);
}

CHECK_EXPORT uint32_t xChannelExtendedStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                                  void* pvData) {
    return Block("xChannelExtendedStatusBlock", check::Driver().xChannelExtendedStatusBlock, hChannel, ulCmd, ulOffset,
                 ulLength, pvData);
}

// ---- Notifications ----------------------------------------------------------

CHECK_EXPORT uint32_t xChannelRegisterNotification(Handle hChannel, uint32_t ulNotification,
                                                   check::NotifyCallback pfnCallback, void* pvUser) {
    auto pfnReal = check::Driver().xChannelRegisterNotification;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelRegisterNotification", HandleKind::Channel, hChannel);
    CallScope tScope("xChannelRegisterNotification");
    int iSlot = -1;
    check::NotifyCallback pfnHanded = check::RegistrationBegins(hChannel, ulNotification, pfnCallback, pvUser, &iSlot);
    uint32_t ulStatus = pfnReal(hChannel, ulNotification, pfnHanded, pvUser);
    check::RegistrationDone(iSlot, ulStatus);
    tScope.Done(ulStatus, [&] { return FormatArgs(hChannel, ulNotification, pfnCallback, pvUser); });
    return ulStatus;
}

CHECK_EXPORT uint32_t xChannelUnregisterNotification(Handle hChannel, uint32_t ulNotification) {
    auto pfnReal = check::Driver().xChannelUnregisterNotification;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelUnregisterNotification", HandleKind::Channel, hChannel);
    CallScope tScope("xChannelUnregisterNotification");
    uint32_t ulStatus = pfnReal(hChannel, ulNotification);
    if (ulStatus == 0) check::Unregistered(hChannel, ulNotification);
    tScope.Done(ulStatus, [&] { return FormatArgs(hChannel, ulNotification); });
    return ulStatus;
}

CHECK_EXPORT uint32_t xChannelSyncState(Handle hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue) {
    auto pfnReal = check::Driver().xChannelSyncState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelSyncState", HandleKind::Channel, hChannel);
    CallScope tScope("xChannelSyncState");
    uint32_t ulStatus = pfnReal(hChannel, ulCmd, ulTimeout, pulValue);
    if (ulStatus != 0 && check::InCallback()) {
        check::Violation(check::kSyncFromCallback, tScope.Entry(), "returned " + check::Hex32(ulStatus) + " within a callback");
    }
    tScope.Done(
        ulStatus, [&] { return FormatArgs(hChannel, ulCmd, ulTimeout, pulValue); }, [] { return std::string(); },
        ulTimeout);
    return ulStatus;
}
