// The board: its identity, its channels' firmware, the board and channel
// enumeration and the driver's own information record.
#include "sim_board.h"

#include "sim_model.h"

#include <cstring>

namespace sim {
namespace {

// Firmware of the two communication channels of board morZ0. Channel 0 is
// the cyclic master that the host drives; channel 1 runs the device side.
const ChannelIdentity kaBoard0Channels[] = {
    {"morZ Cyclic Master", 3, 2, 1, 7, 2025, 9, 14, 1596},
    {"morZ Cyclic Device", 2, 8, 4, 3, 2025, 2, 27, 1596},
};

const BoardIdentity kaBoards[] = {
    {"morZ0", "PressLine1", 1, 0, 1251100, 21774, 65536,
     1, (25 << 8) | 28, 6, 3, 1,
     kaBoard0Channels, sizeof(kaBoard0Channels) / sizeof(kaBoard0Channels[0])},
};

// Byte layout of the board record of xDriverEnumBoards: 109 bytes, packed,
// so that four of its u32 fields lie at odd offsets.
#pragma pack(push, 1)
struct BoardInfoLayout {
    uint32_t ulBoardIndex;
    char szBoardName[16];
    char szBoardAlias[16];
    uint32_t ulBoardId;
    uint32_t ulSystemError;
    uint32_t ulPhysicalAddress;
    uint32_t ulIrqNumber;
    uint8_t bIrqEnabled;
    uint32_t ulChannelCount;
    uint32_t ulDpmSize;
    uint32_t ulDeviceClass;
    uint32_t ulHwRevision;
    uint32_t ulDeviceNumber;
    uint32_t ulSerialNumber;
    uint8_t abReserved77[32];
};
#pragma pack(pop)
static_assert(sizeof(BoardInfoLayout) == 109, "board record is 109 bytes");
static_assert(offsetof(BoardInfoLayout, ulBoardId) == 36, "layout");
static_assert(offsetof(BoardInfoLayout, ulChannelCount) == 53, "layout");
static_assert(offsetof(BoardInfoLayout, ulDpmSize) == 57, "layout");
static_assert(offsetof(BoardInfoLayout, ulDeviceNumber) == 69, "layout");
static_assert(offsetof(BoardInfoLayout, ulSerialNumber) == 73, "layout");

// Byte layout of the driver information record: 36 bytes.
#pragma pack(push, 1)
struct DriverInfoLayout {
    char szBaseVersion[32];
    uint32_t ulBoardCount;
};
#pragma pack(pop)
static_assert(sizeof(DriverInfoLayout) == 36, "driver information record is 36 bytes");

// The toolkit the driver is built on; the driver's own version text is in
// sim_driver.cpp.
constexpr char kszBaseVersion[] = "morZ Driver Toolkit V2.4.1.0";
static_assert(sizeof(kszBaseVersion) <= 32, "fits the record with its NUL");

constexpr uint32_t kBoardCount = sizeof(kaBoards) / sizeof(kaBoards[0]);

// Copy a text into a fixed-width field, NUL-padded; the caller keeps the
// text shorter than the field.
void PutText(char* pField, size_t nField, const char* szText) {
    std::memset(pField, 0, nField);
    std::strncpy(pField, szText, nField - 1);
}

// True when szName is szKnown, comparing at most 64 characters of the
// caller's text.
bool SameName(const char* szName, const char* szKnown) {
    size_t n = 0;
    while (n < 64 && szName[n] != '\0' && szName[n] == szKnown[n]) n++;
    return n < 64 && szName[n] == '\0' && szKnown[n] == '\0';
}

}  // namespace

uint32_t BoardCount() {
    return kBoardCount;
}

const BoardIdentity* FindBoardIdentity(uint32_t ulBoard) {
    return ulBoard < kBoardCount ? &kaBoards[ulBoard] : nullptr;
}

int FindBoard(const char* szName) {
    if (szName == nullptr || *szName == '\0') return -1;
    for (uint32_t i = 0; i < kBoardCount; i++) {
        // A board answers to its name and to its alias.
        if (SameName(szName, kaBoards[i].szName) || SameName(szName, kaBoards[i].szAlias)) return static_cast<int>(i);
    }
    return -1;
}

const ChannelIdentity* FindChannelIdentity(uint32_t ulBoard, uint32_t ulChannel) {
    const BoardIdentity* ptBoard = FindBoardIdentity(ulBoard);
    if (ptBoard == nullptr || ulChannel >= ptBoard->ulChannelCount) return nullptr;
    return &ptBoard->ptChannels[ulChannel];
}

uint32_t WriteChannelInfo(uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, void* pvInfo) {
    if (pvInfo == nullptr) return kErrInvalidParameter;
    const ChannelIdentity* ptChannel = FindChannelIdentity(ulBoard, ulChannel);
    if (ptChannel == nullptr) return kErrInvalidChannel;
    if (ulSize < sizeof(ChannelInfoLayout)) return kErrBufferTooSmall;
    const BoardIdentity& tBoard = kaBoards[ulBoard];

    ChannelInfoLayout t{};
    PutText(t.szBoardName, sizeof(t.szBoardName), tBoard.szName);
    t.ulDeviceNumber = tBoard.ulDeviceNumber;
    t.ulSerialNumber = tBoard.ulSerialNumber;
    t.usFwMajor = ptChannel->usMajor;
    t.usFwMinor = ptChannel->usMinor;
    t.usFwBuild = ptChannel->usBuild;
    t.usFwRevision = ptChannel->usRevision;
    PutText(t.szFwName, sizeof(t.szFwName), ptChannel->szFirmwareName);
    t.bFwNameLength = static_cast<uint8_t>(std::strlen(t.szFwName));
    t.usFwYear = ptChannel->usYear;
    t.bFwMonth = ptChannel->bMonth;
    t.bFwDay = ptChannel->bDay;
    t.ulMailboxSize = ptChannel->ulMailboxSize;
    std::memcpy(pvInfo, &t, sizeof(t));
    return kOk;
}

uint32_t xDriverGetInformation(Handle hDriver, uint32_t ulSize, void* pvInfo) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (pvInfo == nullptr) return kErrInvalidParameter;
    if (ulSize < sizeof(DriverInfoLayout)) return kErrBufferTooSmall;
    DriverInfoLayout t{};
    PutText(t.szBaseVersion, sizeof(t.szBaseVersion), kszBaseVersion);
    t.ulBoardCount = kBoardCount;
    std::memcpy(pvInfo, &t, sizeof(t));
    return kOk;
}

uint32_t xDriverEnumBoards(Handle hDriver, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (pvBoardInfo == nullptr) return kErrInvalidParameter;
    const BoardIdentity* ptBoard = FindBoardIdentity(ulBoard);
    if (ptBoard == nullptr) return kErrInvalidBoard;
    if (ulSize < sizeof(BoardInfoLayout)) return kErrBufferTooSmall;

    BoardInfoLayout t{};
    t.ulBoardIndex = ulBoard;
    PutText(t.szBoardName, sizeof(t.szBoardName), ptBoard->szName);
    PutText(t.szBoardAlias, sizeof(t.szBoardAlias), ptBoard->szAlias);
    t.ulBoardId = ptBoard->ulBoardId;
    t.ulSystemError = ptBoard->ulSystemError;
    t.ulChannelCount = ptBoard->ulChannelCount;
    t.ulDpmSize = ptBoard->ulDpmSize;
    t.ulDeviceClass = ptBoard->usDeviceClass;
    t.ulHwRevision = ptBoard->bHwRevision;
    t.ulDeviceNumber = ptBoard->ulDeviceNumber;
    t.ulSerialNumber = ptBoard->ulSerialNumber;
    std::memcpy(pvBoardInfo, &t, sizeof(t));
    return kOk;
}

uint32_t xDriverEnumChannels(Handle hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, void* pvChannelInfo) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (FindBoardIdentity(ulBoard) == nullptr) return kErrInvalidBoard;
    return WriteChannelInfo(ulBoard, ulChannel, ulSize, pvChannelInfo);
}

}  // namespace sim
