/*
** Board and channel enumeration: every board that the driver knows and,
** under each, every channel with its firmware.
*/
#include "board_channel_enum.h"

#include "morz_demos.h"

#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/*
** Print the channel blocks of board ulBoard, asking for channel 0, 1, ...
** until the driver refuses one (or ENUM_INDEX_LIMIT channels are listed);
** the refusal ends the list and is not reported. ptChannel is zero-filled here once, before the first channel,
** so a field that the driver leaves unwritten shows the previous channel's
** value.
*/
static void PrintBoardChannels(MORZ_HANDLE hDriver, uint32_t ulBoard, ChannelInfoRecord* ptChannel) {
    uint32_t ulChannel = 0;
    char szFwName[sizeof(ptChannel->fwName) + 1];
    std::memset(ptChannel, 0, sizeof(*ptChannel));

    while (ulChannel < ENUM_INDEX_LIMIT) {
        if (xDriverEnumChannels(hDriver, ulBoard, ulChannel, sizeof(*ptChannel), ptChannel) != 0) {
            break;
        }
        RtPrintf(" - Channel %lu:\n", static_cast<unsigned long>(ulChannel));
        RtPrintf("    Firmware : %s\n", VisibleText(szFwName, sizeof(szFwName), ptChannel->fwName, sizeof(ptChannel->fwName)));
        RtPrintf("    Version  : %u.%u.%u build %u\n",
                 static_cast<unsigned int>(ptChannel->fwMajor),
                 static_cast<unsigned int>(ptChannel->fwMinor),
                 static_cast<unsigned int>(ptChannel->fwRevision),
                 static_cast<unsigned int>(ptChannel->fwBuild));
        RtPrintf("    Date     : %02u/%02u/%04u\n",
                 static_cast<unsigned int>(ptChannel->fwMonth),
                 static_cast<unsigned int>(ptChannel->fwDay),
                 static_cast<unsigned int>(ptChannel->fwYear));
        ulChannel++;
    }
}

/*
** Print the banner, then for board 0, 1, ... until the driver refuses one
** (or ENUM_INDEX_LIMIT boards are listed)
** the board's lines and its channel blocks, then the state line with 0
** and the dash line. Refusals end the lists and are neither printed nor
** kept. The board record is zero-filled once for the whole enumeration.
** Returns 0.
*/
uint32_t BoardChannelEnumDemo(MORZ_HANDLE hDriver) {
    uint32_t lRet = 0;
    uint32_t ulBoard = 0;
    BoardInfoRecord tBoard;
    ChannelInfoRecord tChannel;
    char szText[sizeof(tBoard.boardName) + 1];  /* a name or alias, shown */
    std::memset(&tBoard, 0, sizeof(tBoard));
    std::memset(&tChannel, 0, sizeof(tChannel));

    RtPrintf("\n---------- Board/Channel enumeration demo ----------\n");

    while (ulBoard < ENUM_INDEX_LIMIT) {
        if (xDriverEnumBoards(hDriver, ulBoard, sizeof(tBoard), &tBoard) != 0) {
            break;
        }
        RtPrintf("Found Board %s\n", VisibleText(szText, sizeof(szText), tBoard.boardName, sizeof(tBoard.boardName)));
        if (tBoard.boardAlias[0] != '\0') {
            RtPrintf(" Alias        : %s\n", VisibleText(szText, sizeof(szText), tBoard.boardAlias, sizeof(tBoard.boardAlias)));
        }
        RtPrintf(" DeviceNumber : %lu\n", static_cast<unsigned long>(tBoard.deviceNumber));
        RtPrintf(" SerialNumber : %lu\n", static_cast<unsigned long>(tBoard.serialNumber));
        RtPrintf(" Board ID     : %lu\n", static_cast<unsigned long>(tBoard.boardId));
        RtPrintf(" System Error : 0x%08lX\n", static_cast<unsigned long>(tBoard.systemError));
        RtPrintf(" Channels     : %lu\n", static_cast<unsigned long>(tBoard.channelCount));
        RtPrintf(" DPM Size     : %lu\n", static_cast<unsigned long>(tBoard.dpmSize));

        PrintBoardChannels(hDriver, ulBoard, &tChannel);
        ulBoard++;
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
