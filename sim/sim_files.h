// The board's file system: the flash volume of each board, which the file
// services of the system device and of the channels list, read and write.
//
// Areas. The volume has a system area, with the board's own files (its boot
// loader and its configuration), and one area per channel, with the channel's
// firmware image and its configuration. The system device reaches every
// area; a channel reaches only its own. At power-on (morZInitDriver) each
// area holds the files that match the board's identity (sim_board.h):
//   system area   bootldr.fw  firmware       the boot loader
//                 board.cfg   configuration  name, alias, serial and device number
//   channel N     <word>.fw   firmware       the channel's firmware: the last word of its
//                                            name in lower case ("master.fw" for
//                                            "morZ Cyclic Master"), with its name and version
//                 config.cfg  configuration  the channel's settings
//
// Limits of the board (each refusal leaves every file as it was):
//   a name has 1 to 15 characters of A-Z a-z 0-9 . _ - and does not start
//   with '.'; names are compared without regard to case, a file keeps the
//   case it was first stored with; a file holds at most 256 KiB; an area
//   holds at most 8 files; the volume holds at most 1 MiB in all.
//
// Timing. The file service answers through the mailbox: each exchange (one
// find, or one chunk of a transfer) takes the channel mailbox latency
// (MORZ_SIM_MBX_LATENCY_US) of board time, and a transfer moves the file in
// chunks of the mailbox's data area (1556 bytes; an empty file is one
// exchange). Every wait ends at once when the caller's handle is closed or
// the driver de-initialised, or the board reset (AbortFileTransfers): the
// call returns kErrAborted and the file on the board is as it was before
// the download.
//
// Entries and their parameters, in their order of the interface:
//   xSysdeviceFindFirstFile(hSysdevice, ulChannel, ptEntry, pfnPacket, pvUser)
//   xSysdeviceFindNextFile (hSysdevice, ulChannel, ptEntry, pfnPacket, pvUser)
//   xSysdeviceDownload(hSysdevice, ulChannel, ulMode, szName, pvData, ulSize, pfnProgress, pfnPacket, pvUser)
//   xSysdeviceUpload  (hSysdevice, ulChannel, ulMode, szName, pvData, pulSize, pfnProgress, pfnPacket, pvUser)
//   xChannelFindFirstFile(hChannel, ptEntry, pfnPacket, pvUser)
//   xChannelFindNextFile (hChannel, ptEntry, pfnPacket, pvUser)
//   xChannelDownload(hChannel, ulMode, szName, pvData, ulSize, pfnProgress, pfnPacket, pvUser)
//   xChannelUpload  (hChannel, ulMode, szName, pvData, pulSize, pfnProgress, pfnPacket, pvUser)
//
//   ulChannel    the area of a system device call: a channel number of the
//                board, or 0xFFFFFFFF (kFileAreaSystem) for the system area.
//                Any other number: kErrInvalidChannel.
//   ptEntry      a DirectoryEntry (28 bytes) of the caller's. Find-first
//                fills it with the area's first file and its search state;
//                the caller passes it back unchanged to find-next, which
//                reads the search state and fills it with the next file.
//                Past the last file: kErrNoMoreFiles, the record untouched.
//                A search state that no find-first of this area made:
//                kErrInvalidParameter. Files are listed in the order they
//                were first stored; a file stored during a search may or
//                may not be listed by it.
//   ulMode       1 firmware, 2 configuration, 3 file (kFileMode*); any other:
//                kErrUnknownTransferMode. A firmware download must be a
//                firmware image for this board (FirmwareImageHeader: cookie,
//                the board's device class, its own size), else
//                kErrInvalidFirmwareImage; the file is stored with the
//                mode's kind. An upload in file mode reads any file; in
//                firmware or configuration mode only a file of that kind,
//                else kErrFileKindMismatch.
//   szName       the file's name, NUL-terminated; at most 16 bytes are read.
//                Null: kErrInvalidParameter; empty, longer than 15 or with
//                a forbidden character: kErrInvalidFileName.
//   pvData       download: ulSize bytes that are read, nothing beyond;
//                upload: the caller's buffer of *pulSize bytes. May be null
//                when the size is 0, else null is kErrInvalidParameter.
//   ulSize       bytes to download; above 256 KiB: kErrFileTooLarge.
//   pulSize      upload: in, the buffer's size; out, the file's size. A
//                buffer smaller than the file gets nothing, *pulSize
//                receives the size needed and the call returns
//                kErrBufferTooSmall. Null: kErrInvalidParameter.
//   pfnProgress  optional (null: none). A FileProgressCallback, called on
//                the caller's thread, holding no lock of the driver, after
//                each chunk: (bytes done, bytes in all, finished, status,
//                pvUser). The last call has finished = 1 and the transfer's
//                status (kOk, or why it failed once it had begun: aborted,
//                or the volume filled up meanwhile). Refusals before the
//                transfer begins call it never.
//   pfnPacket    optional (null: none). A FilePacketCallback: before each
//                exchange, confirmations that wait unfetched in the
//                receive mailbox of the channel (of the system device for a
//                system device call) are unrequested packets for the
//                transfer; each is taken from the mailbox and handed to it,
//                on the caller's thread, as header and data. Without it
//                they stay in the mailbox for the host's next get.
//   pvUser       passed to both callbacks.
//
// Downloads replace a file of the same name in that area (kind included).
// The room for the new file is checked before the transfer and again when it
// is stored, counting the old file's bytes as free: a download that no
// longer fits then fails with kErrFileSystemFull and stores nothing. A full
// area answers kErrTooManyFiles, a full volume kErrFileSystemFull.
//
// A firmware download only stores the image: the firmware that runs, and
// what the enumeration reports of it, change only when the board starts
// again (a reset), never by the download itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr uint32_t kFileAreaSystem = 0xFFFFFFFF;   // ulChannel of the system area

// Transfer modes, and the kind of a stored file (DirectoryEntry::bType).
constexpr uint32_t kFileModeFirmware = 1;
constexpr uint32_t kFileModeConfiguration = 2;
constexpr uint32_t kFileModeFile = 3;

constexpr uint32_t kFileNameMax = 15;              // characters of a file name
constexpr uint32_t kFileSizeMax = 256 * 1024;      // bytes of one file
constexpr uint32_t kFilesPerArea = 8;              // files of one area
constexpr uint32_t kVolumeCapacity = 1024 * 1024;  // bytes of all files of a board
constexpr uint32_t kFileChunkSize = 1556;          // bytes per exchange: the mailbox data area

// The directory record of the find services: 28 bytes, packed.
#pragma pack(push, 1)
struct DirectoryEntry {
    uint32_t ulSearch;       // search state: kept by the caller between calls
    char szName[16];         // NUL-terminated
    uint32_t ulSize;         // bytes
    uint8_t bType;           // kFileMode* of the file's kind
    uint8_t abReserved[3];   // 0
};

// The header that a firmware image begins with: 80 bytes.
struct FirmwareImageHeader {
    char acCookie[4];        // "mZFW"
    uint16_t usDeviceClass;  // the device class of the board it runs on
    uint16_t usMajor;        // version major.minor.revision, build
    uint16_t usMinor;
    uint16_t usRevision;
    uint16_t usBuild;
    uint16_t usYear;         // firmware date
    uint8_t bMonth;
    uint8_t bDay;
    uint32_t ulImageSize;    // bytes of the whole image, this header included
    char szName[58];         // NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(DirectoryEntry) == 28, "directory record is 28 bytes");
static_assert(offsetof(DirectoryEntry, ulSize) == 20, "layout");
static_assert(sizeof(FirmwareImageHeader) == 80, "firmware image header is 80 bytes");
static_assert(offsetof(FirmwareImageHeader, ulImageSize) == 18, "layout");

using FileProgressCallback = void (*)(uint32_t ulDone, uint32_t ulTotal, uint8_t bFinished, uint32_t ulStatus,
                                      void* pvUser);
using FilePacketCallback = void (*)(const void* pvPacket, void* pvUser);

// Bring every board's volume to its power-on files. Caller holds the board lock.
void ResetFileModel();

// A reset of the board (or of one of its channels) ends every file service
// call of that board that is running then: each returns kErrAborted, and a
// download stores nothing. The files themselves stay: they are the board's
// flash. Caller holds the board lock.
void AbortFileTransfers(uint32_t ulBoard);

}  // namespace sim
