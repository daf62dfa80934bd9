/*
** The event handling demonstration: five notifications registered on
** channel 0 of board "morZ0" while mailbox and I/O traffic runs, then
** removed again, and the two callbacks that the driver calls meanwhile.
**
** The callbacks may run on the driver's own thread at any moment while
** their registrations are in force. They use only their own locals and
** lock nothing: EventCallback only prints, SyncCallback reads the channel
** handle through its user pointer (a variable of the process's lifetime,
** written before the registration and never again) and makes one driver
** call through the binding table, which does not change while a
** demonstration runs.
*/
#include "morz_demos.h"

#include "../app/morz_app.h"
#include "../records/morz_records.h"

#include <cstdint>
#include <cstring>

namespace {

/* Number of traffic cycles, and the timeout of each of their calls. */
constexpr int32_t  EVENT_CYCLE_COUNT   = 10;
constexpr uint32_t EVENT_CALL_TIMEOUT  = 10;    /* ms: put, read, write, sync */
constexpr uint32_t EVENT_READY_TIMEOUT = 2000;  /* ms: setting the host state */

/* One registration made by the demonstration. */
struct EventRegistration {
    uint32_t             ulNotification;  /* notification number */
    MORZ_NOTIFY_CALLBACK pfnCallback;     /* callback the driver calls */
    void*                pvUser;          /* handed back to the callback */
};

/* The notifications removed after the traffic, in this order. */
constexpr uint32_t aulUnregisterOrder[] = {
    MORZ_NOTIFY_RX_MBX_FULL,
    MORZ_NOTIFY_TX_MBX_EMPTY,
    MORZ_NOTIFY_PD0_IN,
    MORZ_NOTIFY_PD0_OUT,
    MORZ_NOTIFY_SYNC,
};

/* The sync channel variable: SyncCallback's way to the channel, the user
** pointer of the sync registration. It lives as long as the process, not
** the demonstration: the driver may still call back after unregistration or
** close has returned, or after refusing both, and the callback must then
** read the handle, not a dead stack frame. Written once, after the open
** and before the sync registration. */
MORZ_HANDLE g_hSyncChannel = nullptr;

/* A notification number widened to a pointer-size user pointer; it points
** nowhere and only identifies the registration. */
void* NotificationAsUser(uint32_t ulNotification) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ulNotification));
}

/*
** Make the five registrations on hChannel in their fixed order, the sync
** registration last with phSyncChannel as its user pointer. Stops at the
** first failure and returns its status (earlier registrations stay in
** force); returns 0 when all five are in force.
*/
uint32_t RegisterEvents(MORZ_HANDLE hChannel, MORZ_HANDLE* phSyncChannel) {
    const EventRegistration atRegistrations[] = {
        {MORZ_NOTIFY_RX_MBX_FULL, EventCallback, NotificationAsUser(MORZ_NOTIFY_RX_MBX_FULL)},
        {MORZ_NOTIFY_TX_MBX_EMPTY, EventCallback, NotificationAsUser(MORZ_NOTIFY_TX_MBX_EMPTY)},
        {MORZ_NOTIFY_PD0_IN, EventCallback, NotificationAsUser(MORZ_NOTIFY_PD0_IN)},
        {MORZ_NOTIFY_PD0_OUT, EventCallback, NotificationAsUser(MORZ_NOTIFY_PD0_OUT)},
        {MORZ_NOTIFY_SYNC, SyncCallback, phSyncChannel},
    };
    uint32_t lRet = 0;
    for (const EventRegistration& tReg : atRegistrations) {
        lRet = xChannelRegisterNotification(hChannel, tReg.ulNotification, tReg.pfnCallback, tReg.pvUser);
        if (lRet != 0) {
            return lRet;
        }
    }
    return lRet;
}

/*
** Print the message of a failed unregistration of ulNotification with its
** status. The message has no line end: what follows continues the line.
*/
void ShowUnregisterError(uint32_t ulNotification, uint32_t lRet) {
    unsigned int uStatus = static_cast<unsigned int>(lRet);
    switch (ulNotification) {
    case MORZ_NOTIFY_RX_MBX_FULL:
        RtPrintf("Error in Unregister MORZ_NOTIFY_RX_MBX_FULL event, Error = 0x%08x", uStatus);
        break;
    case MORZ_NOTIFY_TX_MBX_EMPTY:
        RtPrintf("Error in Unregister MORZ_NOTIFY_TX_MBX_EMPTY event, Error = 0x%08x", uStatus);
        break;
    case MORZ_NOTIFY_PD0_IN:
        RtPrintf("Error in Unregister MORZ_NOTIFY_PD0_IN event, Error = 0x%08x", uStatus);
        break;
    case MORZ_NOTIFY_PD0_OUT:
        RtPrintf("Error in Unregister MORZ_NOTIFY_PD0_OUT event, Error = 0x%08x", uStatus);
        break;
    default:
        RtPrintf("Error in Unregister MORZ_NOTIFY_SYNC event, Error = 0x%08x", uStatus);
        break;
    }
}

/*
** Set the host state while the registrations are in force, then run the
** traffic cycles: each sends an all-zero packet and reads and writes the
** I/O data through the same 1596 bytes. Failures of the host-state calls
** are reported and passed over; the traffic statuses are discarded.
*/
void DriveTraffic(MORZ_HANDLE hChannel, uint32_t* pulHostState) {
    uint32_t lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_READ, pulHostState, 0);
    if (lRet != 0) {
        ShowError(lRet);
    }
    lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_READY, nullptr, EVENT_READY_TIMEOUT);
    if (lRet != 0) {
        ShowError(lRet);
    }

    MailboxPacket tPacket;
    for (int32_t iCycle = 0; iCycle < EVENT_CYCLE_COUNT; iCycle++) {
        std::memset(&tPacket, 0, sizeof(tPacket));
        xChannelPutPacket(hChannel, &tPacket, EVENT_CALL_TIMEOUT);
        xChannelIORead(hChannel, 0, 0, sizeof(tPacket), &tPacket, EVENT_CALL_TIMEOUT);
        xChannelIOWrite(hChannel, 0, 0, sizeof(tPacket), &tPacket, EVENT_CALL_TIMEOUT);
    }
}

}  // namespace

/*
** Open channel 0 of "morZ0", register the five notifications, set the
** host state, drive ten traffic cycles, unregister and close. A failed
** open returns at once; a failed registration skips straight to the close
** without removing the registrations made before it. Prints no state line.
*/
void EventHandlingDemo(MORZ_HANDLE hDriver) {
    uint32_t lRet = 0;
    MORZ_HANDLE hChannel = nullptr;
    uint32_t ulHostState = 0;

    RtPrintf("\n--- Event handling demo ---\r\n");

    lRet = xChannelOpen(hDriver, "morZ0", 0, &hChannel);
    if (lRet != 0) {
        ShowError(lRet);
        return;
    }
    ulHostState = 0;
    g_hSyncChannel = hChannel;

    lRet = RegisterEvents(hChannel, &g_hSyncChannel);
    if (lRet != 0) {
        ShowError(lRet);
    } else {
        DriveTraffic(hChannel, &ulHostState);
        for (uint32_t ulNotification : aulUnregisterOrder) {
            lRet = xChannelUnregisterNotification(hChannel, ulNotification);
            if (lRet != 0) {
                ShowUnregisterError(ulNotification, lRet);
            }
        }
    }

    if (hChannel != nullptr) {
        xChannelClose(hChannel);
    }
}

/*
** Print one line naming the notification; an unknown number is shown with
** the low 32 bits of the user pointer. Reads nothing else.
*/
void EventCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    (void)ulDataLen;
    (void)pvData;
    switch (ulNotification) {
    case MORZ_NOTIFY_RX_MBX_FULL:
        RtPrintf("EventCallback(): MORZ_NOTIFY_RX_MBX_FULL\n");
        break;
    case MORZ_NOTIFY_TX_MBX_EMPTY:
        RtPrintf("EventCallback(): MORZ_NOTIFY_TX_MBX_EMPTY\n");
        break;
    case MORZ_NOTIFY_PD0_IN:
        RtPrintf("EventCallback(): MORZ_NOTIFY_PD0_IN\n");
        break;
    case MORZ_NOTIFY_PD1_IN:
        RtPrintf("EventCallback(): MORZ_NOTIFY_PD1_IN\n");
        break;
    case MORZ_NOTIFY_PD0_OUT:
        RtPrintf("EventCallback(): MORZ_NOTIFY_PD0_OUT\n");
        break;
    case MORZ_NOTIFY_PD1_OUT:
        RtPrintf("EventCallback(): MORZ_NOTIFY_PD1_OUT\n");
        break;
    default:
        RtPrintf("EventCallback(): UNKNOWN Event, Event number %u, pvUser 0x%08x \n",
                 static_cast<unsigned int>(ulNotification),
                 static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pvUser)));
        break;
    }
}

/*
** Answer a sync notification: read the channel handle through pvUser (the
** address of the sync channel variable) and signal the sync state on it.
** Prints "SyncCallback()" on every call and an error line on failure; a
** pvUser other than the one registered makes no driver call.
*/
void SyncCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    (void)ulNotification;
    (void)ulDataLen;
    (void)pvData;
    uint32_t lRet = 0;
    uint32_t ulSyncValue = 0;

    RtPrintf("SyncCallback()\n");

    /* The driver owes the user pointer back unchanged; one that arrives
    ** otherwise (null, another registration's, junk) leads to no channel,
    ** and is not followed. */
    if (pvUser != &g_hSyncChannel) {
        return;
    }
    MORZ_HANDLE hChannel = *static_cast<MORZ_HANDLE*>(pvUser);
    lRet = xChannelSyncState(hChannel, SYNC_CMD_SIGNAL, EVENT_CALL_TIMEOUT, &ulSyncValue);
    if (lRet != 0) {
        RtPrintf("Error signaling the Sync, lRet = 0x%08x\n", static_cast<unsigned int>(lRet));
    }
}
