// Identity of the simulated boards and their communication channels: the
// data that the enumeration, the system device and the channels report.
// It never changes at run time, so it is read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// One communication channel and the firmware loaded on it.
struct ChannelIdentity {
    const char* szFirmwareName;   // at most 62 characters
    uint16_t usMajor;             // firmware version major.minor.revision
    uint16_t usMinor;
    uint16_t usRevision;
    uint16_t usBuild;             // firmware build number
    uint16_t usYear;              // firmware date
    uint8_t bMonth;
    uint8_t bDay;
    uint32_t ulMailboxSize;       // bytes of the channel's mailbox
};

// One board.
struct BoardIdentity {
    const char* szName;           // at most 15 characters
    const char* szAlias;          // at most 15 characters; "" when none
    uint32_t ulBoardId;
    uint32_t ulSystemError;       // 0 while the board runs fine
    uint32_t ulDeviceNumber;
    uint32_t ulSerialNumber;
    uint32_t ulDpmSize;           // bytes of the dual-port memory
    uint16_t usManufacturer;      // system information block codes
    uint16_t usProductionDate;    // (year - 2000) << 8 | calendar week
    uint16_t usDeviceClass;
    uint8_t bHwRevision;
    uint8_t bHwCompatibility;
    const ChannelIdentity* ptChannels;
    uint32_t ulChannelCount;
};

// Number of boards that the driver knows.
uint32_t BoardCount();

// The board with this index, or nullptr past the last one.
const BoardIdentity* FindBoardIdentity(uint32_t ulBoard);

// Index of the board with this name or alias (compared exactly, at most 64
// characters read), or -1 when no board has it or szName is null or empty.
int FindBoard(const char* szName);

// A board's channel, or nullptr when the board or the channel does not exist.
const ChannelIdentity* FindChannelIdentity(uint32_t ulBoard, uint32_t ulChannel);

// Byte layout of the channel information record (xDriverEnumChannels and
// xChannelInfo): 164 bytes, packed, little-endian.
#pragma pack(push, 1)
struct ChannelInfoLayout {
    char szBoardName[16];
    uint8_t abReserved16[16];
    uint32_t ulDeviceNumber;
    uint32_t ulSerialNumber;
    uint16_t usFwMajor;
    uint16_t usFwMinor;
    uint16_t usFwBuild;
    uint16_t usFwRevision;
    uint8_t bFwNameLength;
    char szFwName[63];
    uint16_t usFwYear;
    uint8_t bFwMonth;
    uint8_t bFwDay;
    uint8_t abReserved116[16];
    uint32_t ulMailboxSize;
    uint8_t abReserved136[28];
};
#pragma pack(pop)
static_assert(sizeof(ChannelInfoLayout) == 164, "channel information record is 164 bytes");
static_assert(offsetof(ChannelInfoLayout, szFwName) == 49, "layout");
static_assert(offsetof(ChannelInfoLayout, usFwYear) == 112, "layout");
static_assert(offsetof(ChannelInfoLayout, ulMailboxSize) == 132, "layout");

// Fill a channel information record of ulSize bytes at pvInfo for that
// board's channel: kOk; kErrInvalidParameter for a null pvInfo;
// kErrBufferTooSmall (nothing written) when ulSize is below 164;
// kErrInvalidChannel when the board or channel does not exist. Writes
// exactly 164 bytes on success.
uint32_t WriteChannelInfo(uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, void* pvInfo);

}  // namespace sim
