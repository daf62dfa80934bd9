// The dual-port memory as addressable memory: windows on it for the host
// (xDriverMemoryPointer) and the direct image access with its read/write
// handshake (xChannelPLC*). The layout is in sim_services.h.
//
// Every entry that takes a handle answers kErrNotInitialized while the
// driver is not initialised, then kErrInvalidHandle for a handle that is
// not open (or of another kind); after that it checks its arguments in the
// order listed, and writes nothing unless it answers kOk.
//
// xDriverMemoryPointer(hDriver, uint32_t ulBoard, uint32_t ulCmd, void* pvWindow)
//   ulCmd 1 maps a window on the dual-port memory of board ulBoard, 2
//   unmaps one. pvWindow is a DpmWindow record: for a map, the offset and
//   length in; the window's first byte and the memory's size out. For an
//   unmap, the pointer that the map gave in. A window mapped again at the
//   same offset through the same handle is the same mapping, which one
//   unmap ends. A window stays valid until it is unmapped, its driver
//   handle is closed or the driver is de-initialised (power-off); the
//   host reads and writes it without a handshake, as it would the real
//   memory. kErrInvalidBoard for a board
//   beyond the last, kErrUnknownCommand for another command,
//   kErrInvalidParameter for a null pvWindow or a length of 0, kErrDpmRange
//   for a window beyond the memory's size, kErrNotMapped for an unmap of a
//   pointer not mapped through this handle on that board.
// xChannelPLCMemoryPtr(hChannel, uint32_t ulCmd, void* pvImage)
//   ulCmd 1 maps an I/O image of the channel for direct access, 2 unmaps
//   it. pvImage is a PlcImage record: the area (0) and the direction (1
//   input, 2 output) in; for a map, the image's first byte, its offset in
//   the dual-port memory and its size out; for an unmap, the pointer that
//   the map gave in. Mapping the same image again through the same handle
//   gives the same pointer. A mapping ends with its unmap, the close of its
//   handle or power-off. kErrChannelCommand for another command,
//   kErrInvalidParameter for a null pvImage or a direction other than 1 or
//   2, kErrChannelIoArea for an area other than 0, kErrNotMapped for an
//   unmap of what this handle has not mapped.
// xChannelPLCIsReadReady(hChannel, uint32_t ulArea, uint32_t* pulState)
// xChannelPLCIsWriteReady(hChannel, uint32_t ulArea, uint32_t* pulState)
//   *pulState = 1 when the input (output) image of area ulArea is the
//   host's: the input image holds the data of a bus cycle for the host to
//   read, the output image may be written. kErrChannelIoArea for an area
//   other than 0, kErrInvalidParameter for a null pulState.
// xChannelPLCActivateRead(hChannel, uint32_t ulArea)
// xChannelPLCActivateWrite(hChannel, uint32_t ulArea)
//   Hand the image back to the firmware: the host has read the inputs (has
//   written the outputs). At the next bus cycle the firmware puts new
//   inputs into the input image (takes the output image as its outputs,
//   as a write of the whole image) and hands it to the host again. Each is
//   a data exchange that re-triggers the host watchdog. kErrChannelIoArea
//   for an area other than 0, kErrImageNotReady when the image is not the
//   host's (activated already, and no bus cycle since).
//
// At power-on the memory is cleared, the output image is the host's and
// the input image the firmware's (it becomes read-ready with the first bus
// cycle); the bus cycle completes the handshake only while the
// communication runs.
#include "sim_board.h"
#include "sim_model.h"
#include "sim_services.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kDpmBoards = kTimerUnits;
constexpr uint32_t kChannels = kTimerUnits;

// Commands of xDriverMemoryPointer and xChannelPLCMemoryPtr.
constexpr uint32_t kMap = 1;
constexpr uint32_t kUnmap = 2;

// Directions of an image.
constexpr uint32_t kImageInput = 1;
constexpr uint32_t kImageOutput = 2;

#pragma pack(push, 1)
// The record of xDriverMemoryPointer: 24 bytes.
struct DpmWindow {
    uint32_t ulOffset;     // in (map): the window's first byte in the memory
    uint32_t ulLength;     // in (map): bytes of the window
    void* pvWindow;        // out (map) / in (unmap): the window's first byte
    uint32_t ulDpmSize;    // out (map): bytes of the whole dual-port memory
    uint32_t ulReserved;
};

// The record of xChannelPLCMemoryPtr: 24 bytes.
struct PlcImage {
    uint32_t ulArea;       // in: the I/O area
    uint32_t ulDirection;  // in: 1 input image, 2 output image
    void* pvImage;         // out (map) / in (unmap): the image's first byte
    uint32_t ulDpmOffset;  // out (map): the image's offset in the memory
    uint32_t ulSize;       // out (map): bytes of the image
};
#pragma pack(pop)
static_assert(sizeof(DpmWindow) == 24, "memory window record");
static_assert(offsetof(DpmWindow, pvWindow) == 8, "layout");
static_assert(sizeof(PlcImage) == 24, "image record");
static_assert(offsetof(PlcImage, pvImage) == 8, "layout");

// One window or image mapping, and the handle it was made through.
struct Mapping {
    Handle h;
    HandleKind eKind;
    uint64_t ullOpened;   // the open of the handle (HandleInfo::ullOpened)
    const uint8_t* pb;
};

// The handshake of a channel's images: whose each image is now.
struct Handshake {
    bool bReadReady = false;    // the input image is the host's
    bool bReadHandedBack = false;  // by the host (not the power-on state)
    bool bWriteReady = true;    // the output image is the host's
};

// Lives as long as the library: see sim_services.h.
uint8_t g_aabDpm[kDpmBoards][kDpmBytes];
std::vector<Mapping> g_aMappings;
Handshake g_aHandshakes[kChannels];

// Drop the mappings whose handle is no longer open: closed, or closed and
// its token handed out again to a newer open.
void DropStaleMappings() {
    g_aMappings.erase(std::remove_if(g_aMappings.begin(), g_aMappings.end(),
                                     [](const Mapping& t) {
                                         HandleInfo tInfo{};
                                         return !FindHandle(t.h, t.eKind, &tInfo) || tInfo.ullOpened != t.ullOpened;
                                     }),
                      g_aMappings.end());
}

bool Mapped(Handle h, HandleKind eKind, const void* pv) {
    return std::any_of(g_aMappings.begin(), g_aMappings.end(),
                       [&](const Mapping& t) { return t.h == h && t.eKind == eKind && t.pb == pv; });
}

// Map: record the mapping unless it is there. Unmap: drop it, or
// kErrNotMapped.
void AddMapping(Handle h, HandleKind eKind, const uint8_t* pb) {
    HandleInfo tInfo{};
    if (!FindHandle(h, eKind, &tInfo)) return;
    if (!Mapped(h, eKind, pb)) g_aMappings.push_back(Mapping{h, eKind, tInfo.ullOpened, pb});
}

uint32_t RemoveMapping(Handle h, HandleKind eKind, const void* pv) {
    auto it = std::find_if(g_aMappings.begin(), g_aMappings.end(),
                           [&](const Mapping& t) { return t.h == h && t.eKind == eKind && t.pb == pv; });
    if (it == g_aMappings.end()) return kErrNotMapped;
    g_aMappings.erase(it);
    return kOk;
}

uint8_t* ChannelArea(uint32_t ulChannel, uint32_t ulPart) {
    return DpmBytes(kModelledBoard) + DpmOffset(ulChannel, ulPart);
}

std::string ChannelDetail(uint32_t ulChannel) {
    return "channel=" + std::to_string(ulChannel);
}

// Whether an image of area ulArea is the host's; pbReady names which.
uint32_t IsReady(Handle h, uint32_t ulArea, void* pvState, bool Handshake::*pbReady) {
    return OnChannel(h, [&](uint32_t ulChannel) {
        if (ulArea != 0) return kErrChannelIoArea;
        return WriteState(pvState, g_aHandshakes[ulChannel].*pbReady ? 1 : 0);
    });
}

// The host hands an image of area ulArea back to the firmware.
uint32_t Activate(Handle h, uint32_t ulArea, bool Handshake::*pbReady) {
    return OnChannel(h, [&](uint32_t ulChannel) {
        if (ulArea != 0) return kErrChannelIoArea;
        Handshake& t = g_aHandshakes[ulChannel];
        if (!(t.*pbReady)) return kErrImageNotReady;
        t.*pbReady = false;
        if (pbReady == &Handshake::bReadReady) t.bReadHandedBack = true;
        HostExchangeOn(ulChannel);
        return kOk;
    });
}

}  // namespace

uint8_t* DpmBytes(uint32_t ulBoard) {
    return g_aabDpm[ulBoard];
}

void ResetDpmModel() {
    std::memset(g_aabDpm, 0, sizeof(g_aabDpm));
    g_aMappings.clear();
    for (Handshake& t : g_aHandshakes) t = Handshake{};
}

void ResetImageHandshake(uint32_t ulChannel) {
    if (ulChannel < kChannels) g_aHandshakes[ulChannel] = Handshake{};
}

void ServicesBusCycle(uint32_t ulChannel, int64_t llAt) {
    Handshake& t = g_aHandshakes[ulChannel];
    if (!t.bWriteReady) {
        TakeHostOutputs(ulChannel, ChannelArea(ulChannel, kDpmOutputImage));
        t.bWriteReady = true;
        TraceBoardEvent(llAt, "image-taken", ChannelDetail(ulChannel));
    }
    if (!t.bReadReady) {
        std::memcpy(ChannelArea(ulChannel, kDpmInputImage), ChannelInputs(ulChannel), kChannelIoImageSize);
        t.bReadReady = true;
        // The first inputs after power-on come untraced: a host that never
        // uses the direct access sees no trace of it.
        if (t.bReadHandedBack) TraceBoardEvent(llAt, "image-ready", ChannelDetail(ulChannel));
        t.bReadHandedBack = false;
    }
}

uint32_t xDriverMemoryPointer(void* hDriver, uint32_t ulBoard, uint32_t ulCmd, void* pvWindow) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    const BoardIdentity* ptBoard = FindBoardIdentity(ulBoard);
    if (ptBoard == nullptr || ulBoard >= kDpmBoards) return kErrInvalidBoard;
    if (ulCmd != kMap && ulCmd != kUnmap) return kErrUnknownCommand;
    if (pvWindow == nullptr) return kErrInvalidParameter;
    DpmWindow tWindow;
    std::memcpy(&tWindow, pvWindow, sizeof(tWindow));
    BoardLock lk(BoardMutex());
    DropStaleMappings();
    if (ulCmd == kUnmap) return RemoveMapping(hDriver, HandleKind::kDriver, tWindow.pvWindow);
    if (tWindow.ulLength == 0) return kErrInvalidParameter;
    uint32_t ulDpmSize = std::min(ptBoard->ulDpmSize, kDpmBytes);
    if (uint64_t{tWindow.ulOffset} + tWindow.ulLength > ulDpmSize) return kErrDpmRange;
    uint8_t* pb = DpmBytes(ulBoard) + tWindow.ulOffset;
    AddMapping(hDriver, HandleKind::kDriver, pb);
    tWindow.pvWindow = pb;
    tWindow.ulDpmSize = ulDpmSize;
    std::memcpy(pvWindow, &tWindow, sizeof(tWindow));
    TraceOutputNumber("size", ulDpmSize);
    return kOk;
}

uint32_t xChannelPLCMemoryPtr(void* hChannel, uint32_t ulCmd, void* pvImage) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (ulCmd != kMap && ulCmd != kUnmap) return kErrChannelCommand;
        if (pvImage == nullptr) return kErrInvalidParameter;
        PlcImage tImage;
        std::memcpy(&tImage, pvImage, sizeof(tImage));
        if (tImage.ulDirection != kImageInput && tImage.ulDirection != kImageOutput) return kErrInvalidParameter;
        if (tImage.ulArea != 0) return kErrChannelIoArea;
        DropStaleMappings();
        uint32_t ulPart = tImage.ulDirection == kImageInput ? kDpmInputImage : kDpmOutputImage;
        uint8_t* pb = ChannelArea(ulChannel, ulPart);
        if (ulCmd == kUnmap) {
            // Only the pointer of this image unmaps it.
            if (tImage.pvImage != pb) return kErrNotMapped;
            return RemoveMapping(hChannel, HandleKind::kChannel, pb);
        }
        AddMapping(hChannel, HandleKind::kChannel, pb);
        tImage.pvImage = pb;
        tImage.ulDpmOffset = DpmOffset(ulChannel, ulPart);
        tImage.ulSize = kChannelIoImageSize;
        std::memcpy(pvImage, &tImage, sizeof(tImage));
        TraceOutputNumber("offset", tImage.ulDpmOffset);
        TraceOutputNumber("size", tImage.ulSize);
        return kOk;
    });
}

uint32_t xChannelPLCIsReadReady(void* hChannel, uint32_t ulArea, void* pvState) {
    return IsReady(hChannel, ulArea, pvState, &Handshake::bReadReady);
}

uint32_t xChannelPLCIsWriteReady(void* hChannel, uint32_t ulArea, void* pvState) {
    return IsReady(hChannel, ulArea, pvState, &Handshake::bWriteReady);
}

uint32_t xChannelPLCActivateRead(void* hChannel, uint32_t ulArea) {
    return Activate(hChannel, ulArea, &Handshake::bReadReady);
}

uint32_t xChannelPLCActivateWrite(void* hChannel, uint32_t ulArea) {
    return Activate(hChannel, ulArea, &Handshake::bWriteReady);
}

}  // namespace sim
