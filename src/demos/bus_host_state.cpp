/*
** The bus and host state demonstration: six commands on channel 0 in a
** fixed order, each reported with its outcome and the state it left.
*/
#include "morz_demos.h"

#include "../platform/rt_platform.h"

/* Timeout of every host-state and bus-state command, in milliseconds. */
constexpr uint32_t STATE_COMMAND_TIMEOUT = 1000;

/* One command of the demonstration. */
struct StateCommand {
    PFN_xChannelHostState pfnCommand;   /* xChannelHostState or xChannelBusState */
    uint32_t              ulCommand;    /* the command value */
    const char*           szName;       /* its name in the report */
    bool                  bSetsState;   /* success line "Set NAME!" rather than "NAME, state Nl !" */
};
static_assert(sizeof(PFN_xChannelHostState) == sizeof(PFN_xChannelBusState), "same shape");

/* The six commands, in the order in which they are sent. Both operations
** take the same parameters, so their forwarders share one pointer type. */
static const StateCommand atStateCommands[] = {
    {xChannelHostState, MORZ_HOST_STATE_READY, "MORZ_HOST_STATE_READY", true},
    {xChannelHostState, MORZ_HOST_STATE_READ, "MORZ_HOST_STATE_READ", false},
    {xChannelBusState, MORZ_BUS_STATE_ON, "MORZ_BUS_STATE_ON", false},
    {xChannelBusState, MORZ_BUS_STATE_OFF, "MORZ_BUS_STATE_OFF", false},
    {xChannelHostState, MORZ_HOST_STATE_NOT_READY, "MORZ_HOST_STATE_NOT_READY", true},
    {xChannelHostState, MORZ_HOST_STATE_READ, "MORZ_HOST_STATE_READ", false},
};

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
        for (const StateCommand& tCommand : atStateCommands) {
            lRet = tCommand.pfnCommand(hChannel, tCommand.ulCommand, &ulState, STATE_COMMAND_TIMEOUT);
            if (lRet != 0) {
                RtPrintf("Error %s, state %u, error 0x%08X !\n", tCommand.szName,
                         static_cast<unsigned int>(ulState), static_cast<unsigned int>(lRet));
            } else if (tCommand.bSetsState) {
                RtPrintf("Set %s!\n", tCommand.szName);
            } else {
                /* "%ul": the state followed by the letter l. */
                RtPrintf("%s, state %ul !\n", tCommand.szName, static_cast<unsigned int>(ulState));
            }
        }
        xChannelClose(hChannel);
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
