/*
** The communication channel demonstration: channel 0's information, one
** packet exchange through its mailbox and ten cycles of I/O data.
*/
#include "morz_demos.h"

#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/* Bytes of I/O data read and written in each cycle. */
constexpr uint32_t IO_DATA_LENGTH = 32;

/* Number of I/O cycles. */
constexpr uint32_t IO_CYCLE_COUNT = 10;

/*
** Print the seven lines of a channel's information record. Reads only the
** named fields; the firmware name is never printed beyond its field.
*/
static void PrintChannelInfo(const ChannelInfoRecord* ptInfo) {
    char szFwName[sizeof(ptInfo->fwName) + 1];
    RtPrintf("Communication Channel Info:\n");
    RtPrintf("Device Number    : %lu\n", static_cast<unsigned long>(ptInfo->deviceNumber));
    RtPrintf("Serial Number    : %lu\n", static_cast<unsigned long>(ptInfo->serialNumber));
    RtPrintf("Firmware         : %s\n", VisibleText(szFwName, sizeof(szFwName), ptInfo->fwName, sizeof(ptInfo->fwName)));
    RtPrintf("FW Version       : %u.%u.%u build %u\n",
             static_cast<unsigned int>(ptInfo->fwMajor),
             static_cast<unsigned int>(ptInfo->fwMinor),
             static_cast<unsigned int>(ptInfo->fwRevision),
             static_cast<unsigned int>(ptInfo->fwBuild));
    RtPrintf("FW Date          : %02u/%02u/%04u\n",
             static_cast<unsigned int>(ptInfo->fwMonth),
             static_cast<unsigned int>(ptInfo->fwDay),
             static_cast<unsigned int>(ptInfo->fwYear));
    RtPrintf("Mailbox Size     : %lu\n", static_cast<unsigned long>(ptInfo->mailboxSize));
}

/*
** Open channel 0 of "morZ0", print its information, pause one second,
** send one all-zero packet and receive one, then run ten I/O cycles: read
** 32 bytes and dump them, write 32 bytes and dump them, refill the write
** buffer with the cycle number, pause 500 ms. A failed read or write ends
** the cycles at once. Closes the channel whenever it opened it, prints the
** state line and returns the last tested status.
*/
uint32_t CommunicationChannelDemo(MORZ_HANDLE hDriver) {
    MORZ_HANDLE hChannel = nullptr;
    uint32_t lRet = 0;
    ChannelInfoRecord tChannelInfo;
    MailboxPacket tSendPacket;
    MailboxPacket tRecvPacket;
    uint8_t abReadData[IO_DATA_LENGTH];
    uint8_t abWriteData[IO_DATA_LENGTH];
    uint32_t ulCycle = 0;

    RtPrintf("\n---------- Communication Channel demo ----------\n");

    lRet = xChannelOpen(hDriver, "morZ0", 0, &hChannel);
    if (lRet != 0) {
        /* No line end: the state line continues this output line. */
        RtPrintf("Error opening Channel!");
    } else {
        std::memset(&tChannelInfo, 0, sizeof(tChannelInfo));
        std::memset(&tSendPacket, 0, sizeof(tSendPacket));
        std::memset(&tRecvPacket, 0, sizeof(tRecvPacket));
        std::memset(abReadData, 0, sizeof(abReadData));
        std::memset(abWriteData, 0, sizeof(abWriteData));
        ulCycle = 0;

        lRet = xChannelInfo(hChannel, sizeof(tChannelInfo), &tChannelInfo);
        if (lRet != 0) {
            RtPrintf("Error querying system information block\n");
        } else {
            PrintChannelInfo(&tChannelInfo);
        }

        Sleep(1000);

        lRet = xChannelPutPacket(hChannel, &tSendPacket, 10);
        if (lRet != 0) {
            RtPrintf("Error sending packet to device!\n");
        } else {
            RtPrintf("Send Packet:\n");
            DumpPacket(&tSendPacket);

            lRet = xChannelGetPacket(hChannel, sizeof(tRecvPacket), &tRecvPacket, 20);
            if (lRet != 0) {
                RtPrintf("Error getting packet from device!\n");
            } else {
                RtPrintf("Received Packet:\n");
                DumpPacket(&tRecvPacket);
            }
        }

        for (ulCycle = 0; ulCycle < IO_CYCLE_COUNT; ulCycle++) {
            lRet = xChannelIORead(hChannel, 0, 0, sizeof(abReadData), abReadData, 10);
            if (lRet != 0) {
                RtPrintf("Error reading IO Data area!\n");
                break;
            }
            RtPrintf("IORead Data:");
            DumpData(abReadData, sizeof(abReadData));

            lRet = xChannelIOWrite(hChannel, 0, 0, sizeof(abWriteData), abWriteData, 10);
            if (lRet != 0) {
                RtPrintf("Error writing to IO Data area!\n");
                break;
            }
            RtPrintf("IOWrite Data:");
            DumpData(abWriteData, sizeof(abWriteData));

            /* The next cycle writes the number of cycles completed so far. */
            std::memset(abWriteData, static_cast<int>((ulCycle + 1) & 0xFF), sizeof(abWriteData));
            Sleep(500);
        }

        xChannelClose(hChannel);
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
