/*
** The board record, read by BoardChannelEnumDemo.
*/
#ifndef MORZ_BOARD_CHANNEL_ENUM_H
#define MORZ_BOARD_CHANNEL_ENUM_H

#include <cstddef>
#include <cstdint>

/* The most boards, and the most channels of one board, that the
** enumeration asks for. A driver that never refuses an index would
** otherwise keep the report growing until the index wraps after 2^32
** calls; real boards and channels number a handful. */
constexpr uint32_t ENUM_INDEX_LIMIT = 256;

#pragma pack(push, 1)

/* What xDriverEnumBoards writes for one board: 109 bytes, packed, so that
** channelCount, dpmSize, deviceNumber and serialNumber lie at odd offsets.
** Text fields end at their first NUL within the field, if there is one. */
struct BoardInfoRecord {
    uint32_t ulReserved0;        /* not read by the system */
    char     boardName[16];      /* board name, text */
    char     boardAlias[16];     /* board alias, text; empty when none */
    uint32_t boardId;            /* board identifier */
    uint32_t systemError;        /* the board's system error code */
    uint8_t  abReserved44[9];    /* not read by the system */
    uint32_t channelCount;       /* channels that the driver reports */
    uint32_t dpmSize;            /* dual-port memory size, bytes */
    uint8_t  abReserved61[8];    /* not read by the system */
    uint32_t deviceNumber;       /* device number */
    uint32_t serialNumber;       /* serial number */
    uint8_t  abReserved77[32];   /* not read by the system */
};

#pragma pack(pop)

static_assert(sizeof(BoardInfoRecord) == 109, "BoardInfoRecord is 109 bytes");
static_assert(offsetof(BoardInfoRecord, boardName) == 4, "layout");
static_assert(offsetof(BoardInfoRecord, boardAlias) == 20, "layout");
static_assert(offsetof(BoardInfoRecord, boardId) == 36, "layout");
static_assert(offsetof(BoardInfoRecord, systemError) == 40, "layout");
static_assert(offsetof(BoardInfoRecord, abReserved44) == 44, "layout");
static_assert(offsetof(BoardInfoRecord, channelCount) == 53, "layout");
static_assert(offsetof(BoardInfoRecord, dpmSize) == 57, "layout");
static_assert(offsetof(BoardInfoRecord, abReserved61) == 61, "layout");
static_assert(offsetof(BoardInfoRecord, deviceNumber) == 69, "layout");
static_assert(offsetof(BoardInfoRecord, serialNumber) == 73, "layout");
static_assert(offsetof(BoardInfoRecord, abReserved77) == 77, "layout");

#endif /* MORZ_BOARD_CHANNEL_ENUM_H */
