// Handles that the simulated driver hands out. A handle is an opaque token,
// never a pointer into the simulator: a stale or forged handle is looked up
// and refused, never dereferenced.
#pragma once

#include "sim_abi.h"

#include <cstdint>

namespace sim {

enum class HandleKind : uint32_t { kDriver = 1, kSysdevice = 2, kChannel = 3 };

struct HandleInfo {
    HandleKind eKind;
    uint32_t ulBoard;    // index of the board
    uint32_t ulChannel;  // channel number (channel handles only)
    bool bClosing;       // a close has begun: it is still open, but waits through it end
    bool bInvalid;       // its channel (or board) reset by itself: only its close is accepted
    uint64_t ullOpened;  // which open this is: unique for the library's lifetime, so that
                         // what belongs to a closed handle is never taken for a newer one's
                         // with the same token (after the serial numbers wrap)
};

// Register a new open handle and return its token: never null, and never
// the token of a handle that is still open, however many were handed out.
Handle OpenHandle(HandleKind eKind, uint32_t ulBoard, uint32_t ulChannel);

// The serial number that the next token of a kind starts looking from
// (1 to 0xFFFFFF): lets a test reach the wrap-around of the numbers.
void SetNextHandleSerial(uint32_t ulSerial);

// Look a handle of the given kind up; false when it is not open.
bool FindHandle(Handle h, HandleKind eKind, HandleInfo* ptInfo);

// Begin the close of an open handle of the given kind (it stays open until
// CloseHandle); false when it is not open.
bool BeginCloseHandle(Handle h, HandleKind eKind);

// True when a wait made through h must end: h is not open as a handle of
// the given kind, or its close has begun.
bool HandleClosing(Handle h, HandleKind eKind);

// Close a handle of the given kind; false when it is not open.
bool CloseHandle(Handle h, HandleKind eKind);

// Mark every open handle of a kind on that board invalid (of a channel
// kind: on that channel only). Their close still succeeds.
void InvalidateHandles(HandleKind eKind, uint32_t ulBoard, uint32_t ulChannel);

// Close every open handle (driver de-initialisation).
void CloseAllHandles();

}  // namespace sim
