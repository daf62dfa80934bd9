// The channel's and the driver's other services (sim_services.cpp) and the
// dual-port memory as addressable memory (sim_dpm.cpp), and the few hooks
// between them and the channel model (sim_channel.cpp).
//
// Every function here is called with the board lock held unless it says
// otherwise.
#pragma once

#include "sim_abi.h"
#include "sim_mailbox.h"

#include <cstdint>

namespace sim {

// The board whose channels are modelled.
constexpr uint32_t kModelledBoard = 0;

// Bytes of each I/O image of area 0 (input and output alike).
constexpr uint32_t kChannelIoImageSize = 5760;

// ---- the dual-port memory -------------------------------------------------------
// Every board has kDpmBytes of dual-port memory. Its storage lives as long
// as the library, so a pointer into it that the host keeps past an unmap
// or a power-off still points into memory (whose contents a power-on
// clears), never into freed memory. The layout, per channel c at
// kDpmChannelBase + c * kDpmChannelStride:
//   +0x0000  the user block (kUserBlockSize bytes)
//   +0x0100  the input image of I/O area 0 (kChannelIoImageSize bytes)
//   +0x1800  the output image of I/O area 0 (kChannelIoImageSize bytes)
// The images there are the host's side of the direct image access
// (xChannelPLC*): the firmware copies between them and its own I/O buffers
// in the bus cycle, as the read/write handshake hands them over.
constexpr uint32_t kDpmBytes = 65536;
constexpr uint32_t kDpmChannelBase = 0x1000;
constexpr uint32_t kDpmChannelStride = 0x4000;
constexpr uint32_t kDpmUserBlock = 0x0000;
constexpr uint32_t kDpmInputImage = 0x0100;
constexpr uint32_t kDpmOutputImage = 0x1800;
constexpr uint32_t kUserBlockSize = 256;
static_assert(kDpmUserBlock + kUserBlockSize <= kDpmInputImage, "user block before the input image");
static_assert(kDpmInputImage + kChannelIoImageSize <= kDpmOutputImage, "input image before the output image");
static_assert(kDpmOutputImage + kChannelIoImageSize <= kDpmChannelStride, "a channel's area");
static_assert(kDpmChannelBase + 2 * kDpmChannelStride <= kDpmBytes, "both channels in the memory");

// Offset in the board's memory of a part of a channel's area.
constexpr uint32_t DpmOffset(uint32_t ulChannel, uint32_t ulPart) {
    return kDpmChannelBase + ulChannel * kDpmChannelStride + ulPart;
}

// The first byte of a board's dual-port memory.
uint8_t* DpmBytes(uint32_t ulBoard);

// Power-on state of the dual-port memory, its windows and the direct image
// access (from ResetServicesModel).
void ResetDpmModel();

// The image handshake of a channel as at power-on (from ResetChannelServices).
void ResetImageHandshake(uint32_t ulChannel);

// ---- hooks of the channel model (sim_channel.cpp) -------------------------------
// The channel number of an open channel handle of a modelled channel: kOk,
// kErrNotInitialized or kErrInvalidHandle.
uint32_t FindChannelNumber(Handle h, uint32_t* pulChannel);

// The firmware's I/O buffer of area 0: the inputs the bus delivered, or
// the outputs the firmware took from the host (kChannelIoImageSize bytes).
const uint8_t* ChannelInputs(uint32_t ulChannel);
const uint8_t* ChannelOutputs(uint32_t ulChannel);

// The firmware takes a whole output image from the host, as a write of
// the image does (the peer echoes it, the extended status block counts it).
void TakeHostOutputs(uint32_t ulChannel, const uint8_t* pbImage);

// A data exchange of the host that the host watchdog sees.
void HostExchangeOn(uint32_t ulChannel);

// ---- shared by the services -------------------------------------------------------
// Run body(ulChannel) for the channel of an open channel handle, holding
// the board lock, with the board brought up to the present; or return
// the handle's status (kErrNotInitialized, kErrInvalidHandle). Takes the
// board lock itself.
template <typename TBody>
uint32_t OnChannel(Handle h, TBody body);

// Write a u32 answer (a state) for the caller and trace it:
// kErrInvalidParameter, writing nothing, for a null pvState.
uint32_t WriteState(void* pvState, uint32_t ulState);

// ---- services that the channel model calls --------------------------------------
// Power-on state of the services and of the dual-port memory (from
// ResetChannelModel).
void ResetServicesModel();

// A reset of the channel: the firmware's side of its services is back in
// its power-on state (the configuration unlocked, the output image the
// host's, the input image waiting for a cycle). The memory and the host's
// windows and image mappings stay: they are the host's.
void ResetChannelServices(uint32_t ulChannel);

// The bus cycle of the channel ran at board time llAt (the last of a
// catch-up): the firmware completes the direct image access handshake.
void ServicesBusCycle(uint32_t ulChannel, int64_t llAt);

// The channel's configuration is locked (xChannelConfigLock); the common
// status block shows it.
bool ChannelConfigLocked(uint32_t ulChannel);

// kOk, or kErrConfigLocked while the channel's configuration is locked: for
// whatever would change the channel's configuration (a configuration
// download, say).
uint32_t CheckConfigUnlocked(uint32_t ulChannel);

// ---- template definition ----------------------------------------------------

template <typename TBody>
uint32_t OnChannel(Handle h, TBody body) {
    BoardLock lk(BoardMutex());
    uint32_t ulChannel = 0;
    uint32_t ulStatus = FindChannelNumber(h, &ulChannel);
    if (ulStatus != kOk) return ulStatus;
    Advance();
    return body(ulChannel);
}

}  // namespace sim
