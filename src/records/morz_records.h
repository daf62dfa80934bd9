/*
** Byte layouts shared with the driver library by more than one
** demonstration, and the hexadecimal dumps of the report.
**
** Every layout is packed and little-endian, with exact sizes and offsets
** checked below. Text fields end at their first NUL within the field; a
** reader never relies on that NUL being there.
*/
#ifndef MORZ_RECORDS_H
#define MORZ_RECORDS_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

/* One communication channel as the driver describes it: 164 bytes. */
struct ChannelInfoRecord {
    char     abBoardName[16];     /* not read by the system */
    uint8_t  abReserved16[16];    /* not read by the system */
    uint32_t deviceNumber;        /* device number */
    uint32_t serialNumber;        /* serial number */
    uint16_t fwMajor;             /* firmware version, first number */
    uint16_t fwMinor;             /* firmware version, second number */
    uint16_t fwBuild;             /* firmware build number */
    uint16_t fwRevision;          /* firmware version, third number */
    uint8_t  fwNameLength;        /* not read by the system: never a length */
    char     fwName[63];          /* firmware name, text */
    uint16_t fwYear;              /* firmware date: year */
    uint8_t  fwMonth;             /* firmware date: month */
    uint8_t  fwDay;               /* firmware date: day */
    uint8_t  abReserved116[16];   /* not read by the system */
    uint32_t mailboxSize;         /* size of the channel's mailbox, bytes */
    uint8_t  abReserved136[28];   /* not read by the system */
};

/* Bytes of a packet's data area. */
constexpr uint32_t MAILBOX_DATA_SIZE = 1556;

/* The unit sent to and received from a mailbox: a 40-byte header of ten
** u32 words and a 1556-byte data area; 1596 bytes. */
struct MailboxPacket {
    uint32_t dest;                     /* destination */
    uint32_t src;                      /* source */
    uint32_t destId;                   /* destination identifier */
    uint32_t srcId;                    /* source identifier */
    uint32_t len;                      /* valid bytes at the start of data */
    uint32_t id;                       /* packet identifier */
    uint32_t sta;                      /* status */
    uint32_t cmd;                      /* command */
    uint32_t ext;                      /* extension */
    uint32_t rout;                     /* routing */
    uint8_t  data[MAILBOX_DATA_SIZE];  /* packet data; the first len bytes count */
};

#pragma pack(pop)

static_assert(sizeof(ChannelInfoRecord) == 164, "ChannelInfoRecord is 164 bytes");
static_assert(offsetof(ChannelInfoRecord, deviceNumber) == 32, "layout");
static_assert(offsetof(ChannelInfoRecord, serialNumber) == 36, "layout");
static_assert(offsetof(ChannelInfoRecord, fwMajor) == 40, "layout");
static_assert(offsetof(ChannelInfoRecord, fwMinor) == 42, "layout");
static_assert(offsetof(ChannelInfoRecord, fwBuild) == 44, "layout");
static_assert(offsetof(ChannelInfoRecord, fwRevision) == 46, "layout");
static_assert(offsetof(ChannelInfoRecord, fwNameLength) == 48, "layout");
static_assert(offsetof(ChannelInfoRecord, fwName) == 49, "layout");
static_assert(offsetof(ChannelInfoRecord, fwYear) == 112, "layout");
static_assert(offsetof(ChannelInfoRecord, fwMonth) == 114, "layout");
static_assert(offsetof(ChannelInfoRecord, fwDay) == 115, "layout");
static_assert(offsetof(ChannelInfoRecord, mailboxSize) == 132, "layout");

static_assert(sizeof(MailboxPacket) == 1596, "MailboxPacket is 1596 bytes");
static_assert(offsetof(MailboxPacket, len) == 16, "layout");
static_assert(offsetof(MailboxPacket, rout) == 36, "layout");
static_assert(offsetof(MailboxPacket, data) == 40, "layout");

/* What a control byte of a driver's text prints as. */
constexpr char TEXT_CONTROL_PLACEHOLDER = '?';

/*
** Copy a text that the driver wrote, for printing: the bytes of pchText up
** to its first NUL, or nText bytes when there is none, at most nOut - 1,
** then a NUL (nOut > 0). Each control byte (below 0x20, and 0x7F) becomes
** TEXT_CONTROL_PLACEHOLDER, so that a driver's text can neither break a
** report line nor send the terminal an escape sequence; every other byte is
** copied as it is. Returns szOut.
*/
const char* VisibleText(char* szOut, size_t nOut, const char* pchText, size_t nText);

/*
** Print ulLength bytes from pbData as "%02X " groups, 16 to a row, each
** row starting on a new line, and end with one newline. Length 0 prints
** one newline. Reads exactly ulLength bytes.
*/
void DumpData(const uint8_t* pbData, uint32_t ulLength);

/*
** Print a packet's ten header words in five labelled lines, then "Data:"
** and a DumpData of its first len data bytes. A len beyond the data area
** dumps the 1556 bytes of the area and nothing past it.
*/
void DumpPacket(const MailboxPacket* ptPacket);

#endif /* MORZ_RECORDS_H */
