// The board's file system and the file services of the system device and
// the channels: find-first/find-next, download and upload (sim_files.h).
#include "sim_files.h"

#include "sim_board.h"
#include "sim_mailbox.h"
#include "sim_model.h"
#include "sim_services.h"

#include <morz_trace.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

struct File {
    std::string zName;
    uint8_t bType = 0;               // kFileMode* of its kind
    std::vector<uint8_t> abData;
};

// An area's files, in the order they were first stored.
using Area = std::vector<File>;

struct Volume {
    Area aSystem;
    std::vector<Area> aaChannels;    // one per channel of the board
};

std::vector<Volume> g_aVolumes;      // one per board
std::vector<uint64_t> g_aullResets;  // per board: resets that ended the transfers running then

// Where a call of the file service goes: its handle and the area; and,
// once it has begun, the power-on and the board's resets that it began in.
struct Target {
    Handle h = nullptr;
    HandleKind eKind = HandleKind::kSysdevice;
    uint32_t ulBoard = 0;
    uint32_t ulArea = kFileAreaSystem;  // or the channel number
    uint64_t ullGeneration = 0;
    uint64_t ullResets = 0;
};

constexpr char kacFirmwareCookie[4] = {'m', 'Z', 'F', 'W'};

// Marks a search state; its low bits hold the area and the next file.
constexpr uint32_t kSearchMark = 0x53000000;

const char* KindName(uint8_t bType) {
    switch (bType) {
        case kFileModeFirmware: return "firmware";
        case kFileModeConfiguration: return "configuration";
        default: return "file";
    }
}

std::string AreaName(uint32_t ulArea) {
    return ulArea == kFileAreaSystem ? std::string("system") : std::to_string(ulArea);
}

// ---- power-on files -----------------------------------------------------------

// The boot loader of the system area, described as a channel's firmware is.
const ChannelIdentity kBootLoader = {"morZ Boot Loader", 1, 4, 0, 2, 2024, 11, 5, 0};

// A firmware image of that firmware for a board of this device class: its
// header, then filler that depends on its name.
std::vector<uint8_t> MakeFirmwareImage(uint16_t usDeviceClass, const ChannelIdentity& tFw, uint32_t ulSize) {
    FirmwareImageHeader t{};
    std::memcpy(t.acCookie, kacFirmwareCookie, sizeof(t.acCookie));
    t.usDeviceClass = usDeviceClass;
    t.usMajor = tFw.usMajor;
    t.usMinor = tFw.usMinor;
    t.usRevision = tFw.usRevision;
    t.usBuild = tFw.usBuild;
    t.usYear = tFw.usYear;
    t.bMonth = tFw.bMonth;
    t.bDay = tFw.bDay;
    t.ulImageSize = ulSize;
    std::strncpy(t.szName, tFw.szFirmwareName, sizeof(t.szName) - 1);
    std::vector<uint8_t> ab(ulSize);
    std::memcpy(ab.data(), &t, sizeof(t));
    uint32_t ulSeed = static_cast<uint32_t>(std::strlen(tFw.szFirmwareName)) * 131u + tFw.usBuild;
    for (uint32_t i = sizeof(t); i < ulSize; i++) ab[i] = static_cast<uint8_t>((i * 31u + ulSeed) >> 3);
    return ab;
}

std::vector<uint8_t> TextBytes(const std::string& z) {
    return std::vector<uint8_t>(z.begin(), z.end());
}

// "master.fw" for "morZ Cyclic Master": the name's last word, lower case.
std::string FirmwareFileName(const char* szFirmwareName) {
    std::string zName = szFirmwareName;
    size_t nBlank = zName.rfind(' ');
    std::string zWord = nBlank == std::string::npos ? zName : zName.substr(nBlank + 1);
    zWord = zWord.substr(0, 8);
    for (char& c : zWord) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return zWord + ".fw";
}

Volume PowerOnVolume(const BoardIdentity& tBoard) {
    Volume v;
    v.aSystem.push_back(File{"bootldr.fw", kFileModeFirmware,
                             MakeFirmwareImage(tBoard.usDeviceClass, kBootLoader, 24 * 1024)});
    v.aSystem.push_back(File{"board.cfg", kFileModeConfiguration,
                             TextBytes(std::string("name=") + tBoard.szName + "\nalias=" + tBoard.szAlias +
                                       "\nserial=" + std::to_string(tBoard.ulSerialNumber) +
                                       "\ndevice=" + std::to_string(tBoard.ulDeviceNumber) + "\n")});
    for (uint32_t i = 0; i < tBoard.ulChannelCount; i++) {
        const ChannelIdentity& c = tBoard.ptChannels[i];
        Area a;
        a.push_back(File{FirmwareFileName(c.szFirmwareName), kFileModeFirmware,
                         MakeFirmwareImage(tBoard.usDeviceClass, c, 96 * 1024)});
        a.push_back(File{"config.cfg", kFileModeConfiguration,
                         TextBytes("channel=" + std::to_string(i) + "\nmailbox=" + std::to_string(c.ulMailboxSize) +
                                   "\nwatchdog_ms=1000\n")});
        v.aaChannels.push_back(std::move(a));
    }
    return v;
}

// ---- names and room -----------------------------------------------------------

bool AllowedNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Read a caller's file name, at most kFileNameMax + 1 bytes of it:
// kOk, kErrInvalidParameter (null) or kErrInvalidFileName.
uint32_t ReadName(const void* pvName, std::string* pzName) {
    if (pvName == nullptr) return kErrInvalidParameter;
    const char* sz = static_cast<const char*>(pvName);
    size_t n = 0;
    while (n <= kFileNameMax && sz[n] != '\0') {
        if (!AllowedNameChar(sz[n])) return kErrInvalidFileName;
        n++;
    }
    if (n == 0 || n > kFileNameMax || sz[0] == '.') return kErrInvalidFileName;
    pzName->assign(sz, n);
    return kOk;
}

bool SameName(const std::string& zA, const std::string& zB) {
    return zA.size() == zB.size() && std::equal(zA.begin(), zA.end(), zB.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

// Caller holds the board lock for these.
Area& AreaOf(const Target& t) {
    Volume& v = g_aVolumes[t.ulBoard];
    return t.ulArea == kFileAreaSystem ? v.aSystem : v.aaChannels[t.ulArea];
}

File* FindFile(Area& a, const std::string& zName) {
    for (File& f : a) {
        if (SameName(f.zName, zName)) return &f;
    }
    return nullptr;
}

uint64_t VolumeBytes(const Volume& v) {
    uint64_t ull = 0;
    for (const File& f : v.aSystem) ull += f.abData.size();
    for (const Area& a : v.aaChannels) {
        for (const File& f : a) ull += f.abData.size();
    }
    return ull;
}

// Whether a file of ulSize bytes under this name fits, the old file of the
// name counted as free: kOk, kErrTooManyFiles or kErrFileSystemFull.
uint32_t CheckRoom(const Target& t, const std::string& zName, uint32_t ulSize) {
    Area& a = AreaOf(t);
    const File* pOld = FindFile(a, zName);
    if (pOld == nullptr && a.size() >= kFilesPerArea) return kErrTooManyFiles;
    uint64_t ullUsed = VolumeBytes(g_aVolumes[t.ulBoard]) - (pOld != nullptr ? pOld->abData.size() : 0);
    if (ullUsed + ulSize > kVolumeCapacity) return kErrFileSystemFull;
    return kOk;
}

// A firmware image for this board: its header, the cookie, the board's
// device class and its own size. Reads only the ulSize bytes given.
bool ValidFirmwareImage(const Target& t, const void* pvData, uint32_t ulSize) {
    FirmwareImageHeader tHeader{};
    if (ulSize < sizeof(tHeader)) return false;
    std::memcpy(&tHeader, pvData, sizeof(tHeader));
    return std::memcmp(tHeader.acCookie, kacFirmwareCookie, sizeof(kacFirmwareCookie)) == 0 &&
           tHeader.usDeviceClass == FindBoardIdentity(t.ulBoard)->usDeviceClass && tHeader.ulImageSize == ulSize;
}

// ---- handles, exchanges, callbacks -------------------------------------------------

// A callback that the caller passed as a pointer of the interface.
template <typename TFn>
TFn ToCallback(void* pv) {
    TFn pfn = nullptr;
    static_assert(sizeof(pfn) == sizeof(pv), "a function pointer fits a pointer");
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

uint32_t SysdeviceTarget(Handle h, uint32_t ulChannel, Target* pt) {
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(h, HandleKind::kSysdevice, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (tInfo.ulBoard >= BoardCount()) return kErrInvalidHandle;
    if (ulChannel != kFileAreaSystem && FindChannelIdentity(tInfo.ulBoard, ulChannel) == nullptr) {
        return kErrInvalidChannel;
    }
    *pt = Target{h, HandleKind::kSysdevice, tInfo.ulBoard, ulChannel};
    return kOk;
}

uint32_t ChannelTarget(Handle h, Target* pt) {
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(h, HandleKind::kChannel, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (FindChannelIdentity(tInfo.ulBoard, tInfo.ulChannel) == nullptr) return kErrInvalidHandle;
    *pt = Target{h, HandleKind::kChannel, tInfo.ulBoard, tInfo.ulChannel};
    return kOk;
}

// The mailbox whose unfetched confirmations go to a packet callback.
Mailbox& MailboxOf(const Target& t) {
    if (t.eKind == HandleKind::kChannel) return ChannelMailbox(t.ulArea);
    return SysdeviceMailbox(t.ulBoard);
}

// The call begins, holding the board lock.
void Begin(Target& t) {
    t.ullGeneration = BoardGeneration();
    t.ullResets = g_aullResets[t.ulBoard];
}

// True when the call must end: its handle was closed (or its close began),
// the driver de-initialised or the board reset since it began. Caller
// holds the board lock.
bool Ended(const Target& t) {
    return BoardGeneration() != t.ullGeneration || g_aullResets[t.ulBoard] != t.ullResets ||
           HandleClosing(t.h, t.eKind);
}

// Hand the confirmations that wait in the target's receive mailbox to the
// packet callback, the lock released around each call. Returns kOk or
// kErrAborted when the call has Ended meanwhile.
uint32_t PassUnrequested(BoardLock& lk, const Target& t, FilePacketCallback pfnPacket, void* pvUser) {
    if (pfnPacket == nullptr) return kOk;
    for (;;) {
        Advance();
        Mailbox& m = MailboxOf(t);
        if (m.aRecv.empty()) return kOk;
        uint8_t abPacket[kPacketHeaderSize + kPacketDataSize];
        if (MailboxDeliver(m, sizeof(abPacket), abPacket) != kOk) return kOk;
        lk.unlock();
        {
            InsideCallback tInside;
            pfnPacket(abPacket, pvUser);
        }
        lk.lock();
        if (Ended(t)) return kErrAborted;
    }
}

// One exchange with the board's file service: unrequested packets first,
// then the mailbox latency of board time. kOk or kErrAborted.
uint32_t Exchange(BoardLock& lk, const Target& t, FilePacketCallback pfnPacket, void* pvUser) {
    uint32_t ulStatus = PassUnrequested(lk, t, pfnPacket, pvUser);
    if (ulStatus != kOk) return ulStatus;
    int64_t llDue = BoardNow() + BoardSettings().llMailboxLatencyUs;
    ulStatus = WaitOnBoard(lk, llDue, [] { return false; }, [&t] { return Ended(t); });
    if (Ended(t)) return kErrAborted;
    return ulStatus == kErrTimeoutInternal ? kOk : ulStatus;
}

// Call the progress callback, if any, without the board lock. kOk, or
// kErrAborted when the call has Ended meanwhile.
uint32_t Progress(BoardLock& lk, const Target& t, FileProgressCallback pfnProgress,
                  uint32_t ulDone, uint32_t ulTotal, bool bFinished, uint32_t ulStatus, void* pvUser) {
    if (pfnProgress == nullptr) return kOk;
    lk.unlock();
    {
        InsideCallback tInside;
        pfnProgress(ulDone, ulTotal, bFinished ? 1 : 0, ulStatus, pvUser);
    }
    lk.lock();
    if (Ended(t)) return kErrAborted;
    return kOk;
}

// A transfer that failed once it had begun: the board's trace line and the
// progress callback's last call.
uint32_t EndFailed(BoardLock& lk, const Target& t, const char* szOp, const std::string& zName, uint32_t ulDone,
                   uint32_t ulTotal, uint32_t ulStatus, FileProgressCallback pfnProgress, void* pvUser) {
    TraceBoardEvent(BoardNow(), "file",
                    std::string(szOp) + "-failed area=" + AreaName(t.ulArea) + " name=" + zName +
                        " done=" + std::to_string(ulDone) + " size=" + std::to_string(ulTotal) +
                        " status=" + morztrace::Status(ulStatus));
    if (pfnProgress != nullptr) {
        lk.unlock();
        {
            InsideCallback tInside;
            pfnProgress(ulDone, ulTotal, 1, ulStatus, pvUser);
        }
        lk.lock();
    }
    return ulStatus;
}

// ---- the services -------------------------------------------------------------

void FillEntry(const File& f, uint32_t ulSearch, void* pvEntry) {
    DirectoryEntry tEntry{};
    tEntry.ulSearch = ulSearch;
    std::memcpy(tEntry.szName, f.zName.data(), f.zName.size());
    tEntry.ulSize = static_cast<uint32_t>(f.abData.size());
    tEntry.bType = f.bType;
    std::memcpy(pvEntry, &tEntry, sizeof(tEntry));
    TraceOutputText("name", tEntry.szName);
    TraceOutputNumber("size", tEntry.ulSize);
}

uint32_t SearchState(const Target& t, uint32_t ulNext) {
    uint32_t ulAreaTag = t.ulArea == kFileAreaSystem ? 0xFF : (t.ulArea & 0xFF);
    return kSearchMark | (ulAreaTag << 16) | (ulNext & 0xFFFF);
}

// Find-first (bFirst) or find-next of the target's area.
uint32_t Find(Target t, bool bFirst, void* pvEntry, void* pvPacket, void* pvUser) {
    if (pvEntry == nullptr) return kErrInvalidParameter;
    uint32_t ulIndex = 0;
    if (!bFirst) {
        uint32_t ulSearch = 0;
        std::memcpy(&ulSearch, pvEntry, sizeof(ulSearch));
        if ((ulSearch & 0xFFFF0000) != (SearchState(t, 0) & 0xFFFF0000)) return kErrInvalidParameter;
        ulIndex = ulSearch & 0xFFFF;
    }
    FilePacketCallback pfnPacket = ToCallback<FilePacketCallback>(pvPacket);
    BoardLock lk(BoardMutex());
    Begin(t);
    uint32_t ulStatus = Exchange(lk, t, pfnPacket, pvUser);
    if (ulStatus != kOk) return ulStatus;
    Area& a = AreaOf(t);
    // A find-first hands out the states 1 to the number of files, and an
    // area never loses a file while the board is powered: any other is
    // forged.
    if (!bFirst && (ulIndex == 0 || ulIndex > a.size())) return kErrInvalidParameter;
    if (ulIndex >= a.size()) return kErrNoMoreFiles;
    FillEntry(a[ulIndex], SearchState(t, ulIndex + 1), pvEntry);
    return kOk;
}

// Whether the board can store this download now: room for it, and for a
// configuration of a channel, the channel's configuration not locked.
// Caller holds the board lock.
uint32_t CheckStore(const Target& t, uint32_t ulMode, const std::string& zName, uint32_t ulSize) {
    if (ulMode == kFileModeConfiguration && t.ulArea != kFileAreaSystem) {
        uint32_t ulStatus = CheckConfigUnlocked(t.ulArea);
        if (ulStatus != kOk) return ulStatus;
    }
    return CheckRoom(t, zName, ulSize);
}

uint32_t Download(Target t, uint32_t ulMode, const void* pvName, const void* pvData, uint32_t ulSize,
                  void* pvProgress, void* pvPacket, void* pvUser) {
    if (ulMode != kFileModeFirmware && ulMode != kFileModeConfiguration && ulMode != kFileModeFile) {
        return kErrUnknownTransferMode;
    }
    std::string zName;
    uint32_t ulStatus = ReadName(pvName, &zName);
    if (ulStatus != kOk) return ulStatus;
    if (pvData == nullptr && ulSize != 0) return kErrInvalidParameter;
    if (ulSize > kFileSizeMax) return kErrFileTooLarge;
    if (ulMode == kFileModeFirmware && !ValidFirmwareImage(t, pvData, ulSize)) return kErrInvalidFirmwareImage;
    FileProgressCallback pfnProgress = ToCallback<FileProgressCallback>(pvProgress);
    FilePacketCallback pfnPacket = ToCallback<FilePacketCallback>(pvPacket);

    BoardLock lk(BoardMutex());
    Begin(t);
    ulStatus = CheckStore(t, ulMode, zName, ulSize);
    if (ulStatus != kOk) return ulStatus;
    // The board takes the file chunk by chunk into its buffer; the file is
    // stored, replacing the old one, only when the last chunk is in.
    std::vector<uint8_t> abNew;
    abNew.reserve(ulSize);
    const uint8_t* pbData = static_cast<const uint8_t*>(pvData);
    do {
        ulStatus = Exchange(lk, t, pfnPacket, pvUser);
        if (ulStatus != kOk) {
            return EndFailed(lk, t, "download", zName, static_cast<uint32_t>(abNew.size()), ulSize, ulStatus,
                             pfnProgress, pvUser);
        }
        uint32_t ulChunk = std::min<uint32_t>(kFileChunkSize, ulSize - static_cast<uint32_t>(abNew.size()));
        if (ulChunk != 0) abNew.insert(abNew.end(), pbData + abNew.size(), pbData + abNew.size() + ulChunk);
        uint32_t ulDone = static_cast<uint32_t>(abNew.size());
        if (ulDone == ulSize) break;
        ulStatus = Progress(lk, t, pfnProgress, ulDone, ulSize, false, kOk, pvUser);
        if (ulStatus != kOk) return EndFailed(lk, t, "download", zName, ulDone, ulSize, ulStatus, pfnProgress, pvUser);
    } while (true);

    // Another download may have filled the area or the volume meanwhile,
    // or the host locked the configuration.
    ulStatus = CheckStore(t, ulMode, zName, ulSize);
    if (ulStatus != kOk) return EndFailed(lk, t, "download", zName, ulSize, ulSize, ulStatus, pfnProgress, pvUser);
    Area& a = AreaOf(t);
    File* pOld = FindFile(a, zName);
    if (pOld == nullptr) {
        a.push_back(File{zName, static_cast<uint8_t>(ulMode), std::move(abNew)});
    } else {
        pOld->bType = static_cast<uint8_t>(ulMode);
        pOld->abData = std::move(abNew);
    }
    TraceBoardEvent(BoardNow(), "file",
                    "stored area=" + AreaName(t.ulArea) + " name=" + zName + " size=" + std::to_string(ulSize) +
                        " kind=" + KindName(static_cast<uint8_t>(ulMode)));
    // The file is stored: a close during this last call changes nothing.
    Progress(lk, t, pfnProgress, ulSize, ulSize, true, kOk, pvUser);
    return kOk;
}

uint32_t Upload(Target t, uint32_t ulMode, const void* pvName, void* pvData, void* pvSize, void* pvProgress,
                void* pvPacket, void* pvUser) {
    if (ulMode != kFileModeFirmware && ulMode != kFileModeConfiguration && ulMode != kFileModeFile) {
        return kErrUnknownTransferMode;
    }
    std::string zName;
    uint32_t ulStatus = ReadName(pvName, &zName);
    if (ulStatus != kOk) return ulStatus;
    if (pvSize == nullptr) return kErrInvalidParameter;
    uint32_t ulBuffer = 0;
    std::memcpy(&ulBuffer, pvSize, sizeof(ulBuffer));
    if (pvData == nullptr && ulBuffer != 0) return kErrInvalidParameter;
    FileProgressCallback pfnProgress = ToCallback<FileProgressCallback>(pvProgress);
    FilePacketCallback pfnPacket = ToCallback<FilePacketCallback>(pvPacket);

    BoardLock lk(BoardMutex());
    Begin(t);
    const File* pFile = FindFile(AreaOf(t), zName);
    if (pFile == nullptr) return kErrFileNotFound;
    if (ulMode != kFileModeFile && pFile->bType != ulMode) return kErrFileKindMismatch;
    uint32_t ulSize = static_cast<uint32_t>(pFile->abData.size());
    if (ulBuffer < ulSize) {
        std::memcpy(pvSize, &ulSize, sizeof(ulSize));
        TraceOutputNumber("size", ulSize);
        return kErrBufferTooSmall;
    }
    // The file as it is now, whatever a download does to it meanwhile.
    std::vector<uint8_t> abFile = pFile->abData;
    uint8_t* pbData = static_cast<uint8_t*>(pvData);
    uint32_t ulDone = 0;
    do {
        ulStatus = Exchange(lk, t, pfnPacket, pvUser);
        if (ulStatus != kOk) return EndFailed(lk, t, "upload", zName, ulDone, ulSize, ulStatus, pfnProgress, pvUser);
        uint32_t ulChunk = std::min<uint32_t>(kFileChunkSize, ulSize - ulDone);
        if (ulChunk != 0) std::memcpy(pbData + ulDone, abFile.data() + ulDone, ulChunk);
        ulDone += ulChunk;
        if (ulDone == ulSize) break;
        ulStatus = Progress(lk, t, pfnProgress, ulDone, ulSize, false, kOk, pvUser);
        if (ulStatus != kOk) return EndFailed(lk, t, "upload", zName, ulDone, ulSize, ulStatus, pfnProgress, pvUser);
    } while (true);
    std::memcpy(pvSize, &ulSize, sizeof(ulSize));
    TraceOutputNumber("length", ulSize);
    Progress(lk, t, pfnProgress, ulSize, ulSize, true, kOk, pvUser);
    return kOk;
}

}  // namespace

void ResetFileModel() {
    g_aVolumes.clear();
    g_aullResets.assign(BoardCount(), 0);
    for (uint32_t i = 0; i < BoardCount(); i++) g_aVolumes.push_back(PowerOnVolume(*FindBoardIdentity(i)));
}

void AbortFileTransfers(uint32_t ulBoard) {
    if (ulBoard >= g_aullResets.size()) return;
    g_aullResets[ulBoard]++;
    BoardChanged().notify_all();
}

uint32_t xSysdeviceFindFirstFile(void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5) {
    Target t;
    uint32_t ulStatus = SysdeviceTarget(pv1, ul2, &t);
    if (ulStatus != kOk) return ulStatus;
    return Find(t, true, pv3, pv4, pv5);
}

uint32_t xSysdeviceFindNextFile(void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5) {
    Target t;
    uint32_t ulStatus = SysdeviceTarget(pv1, ul2, &t);
    if (ulStatus != kOk) return ulStatus;
    return Find(t, false, pv3, pv4, pv5);
}

uint32_t xSysdeviceDownload(void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, uint32_t ul6, void* pv7,
                            void* pv8, void* pv9) {
    Target t;
    uint32_t ulStatus = SysdeviceTarget(pv1, ul2, &t);
    if (ulStatus != kOk) return ulStatus;
    return Download(t, ul3, pv4, pv5, ul6, pv7, pv8, pv9);
}

uint32_t xSysdeviceUpload(void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, void* pv6, void* pv7,
                          void* pv8, void* pv9) {
    Target t;
    uint32_t ulStatus = SysdeviceTarget(pv1, ul2, &t);
    if (ulStatus != kOk) return ulStatus;
    return Upload(t, ul3, pv4, pv5, pv6, pv7, pv8, pv9);
}

uint32_t xChannelFindFirstFile(void* pv1, void* pv2, void* pv3, void* pv4) {
    Target t;
    uint32_t ulStatus = ChannelTarget(pv1, &t);
    if (ulStatus != kOk) return ulStatus;
    return Find(t, true, pv2, pv3, pv4);
}

uint32_t xChannelFindNextFile(void* pv1, void* pv2, void* pv3, void* pv4) {
    Target t;
    uint32_t ulStatus = ChannelTarget(pv1, &t);
    if (ulStatus != kOk) return ulStatus;
    return Find(t, false, pv2, pv3, pv4);
}

uint32_t xChannelDownload(void* pv1, uint32_t ul2, void* pv3, void* pv4, uint32_t ul5, void* pv6, void* pv7,
                          void* pv8) {
    Target t;
    uint32_t ulStatus = ChannelTarget(pv1, &t);
    if (ulStatus != kOk) return ulStatus;
    return Download(t, ul2, pv3, pv4, ul5, pv6, pv7, pv8);
}

uint32_t xChannelUpload(void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8) {
    Target t;
    uint32_t ulStatus = ChannelTarget(pv1, &t);
    if (ulStatus != kOk) return ulStatus;
    return Upload(t, ul2, pv3, pv4, pv5, pv6, pv7, pv8);
}

}  // namespace sim
