/*
** The bus and host state demonstration: six commands on channel 0 in a
** fixed order, each reported with its outcome and the state it left.
*/
#include "morz_demos.h"

#include "../platform/rt_platform.h"

/* Timeout of every host-state and bus-state command, in milliseconds. */
constexpr uint32_t STATE_COMMAND_TIMEOUT = 1000;

/*
** Open channel 0 of "morZ0" and send, whatever each returns: host state
** ready, host state read, bus on, bus off, host state not ready, host state
** read. Each command gets the address of the one state variable, which is
** never reset between them, and prints either its success line or its
** error line with that state and the status. Closes the channel when it
** opened it, prints the state line and returns the sixth command's status
** (or the open's).
*/
uint32_t BusHostStateDemo(MORZ_HANDLE hDriver) {
    MORZ_HANDLE hChannel = nullptr;
    uint32_t lRet = 0;
    uint32_t ulState = 0;

    RtPrintf("\n--- Set Bus / Host State Demo ---\n");

    lRet = xChannelOpen(hDriver, "morZ0", 0, &hChannel);
    if (lRet != 0) {
        RtPrintf("Error opening Channel!\n");
    } else {
        ulState = 0;

        /* In the success lines "%ul" prints the state followed by the
        ** letter l. */
        lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_READY, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_HOST_STATE_READY, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("Set MORZ_HOST_STATE_READY!\n");
        }

        lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_READ, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_HOST_STATE_READ, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("MORZ_HOST_STATE_READ, state %ul !\n", static_cast<unsigned int>(ulState));
        }

        lRet = xChannelBusState(hChannel, MORZ_BUS_STATE_ON, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_BUS_STATE_ON, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("MORZ_BUS_STATE_ON, state %ul !\n", static_cast<unsigned int>(ulState));
        }

        lRet = xChannelBusState(hChannel, MORZ_BUS_STATE_OFF, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_BUS_STATE_OFF, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("MORZ_BUS_STATE_OFF, state %ul !\n", static_cast<unsigned int>(ulState));
        }

        lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_NOT_READY, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_HOST_STATE_NOT_READY, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("Set MORZ_HOST_STATE_NOT_READY!\n");
        }

        lRet = xChannelHostState(hChannel, MORZ_HOST_STATE_READ, &ulState, STATE_COMMAND_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error MORZ_HOST_STATE_READ, state %u, error 0x%08X !\n",
                     static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
        } else {
            RtPrintf("MORZ_HOST_STATE_READ, state %ul !\n", static_cast<unsigned int>(ulState));
        }

        xChannelClose(hChannel);
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
