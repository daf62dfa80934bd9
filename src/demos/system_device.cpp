/*
** The system device: its information block, the system mailbox state and
** one packet exchange through the system mailbox.
*/
#include "system_device.h"

#include "morz_demos.h"

#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/* Timeouts of the packet exchange, milliseconds. */
static const uint32_t SYSDEV_PUT_TIMEOUT = 10;
static const uint32_t SYSDEV_GET_TIMEOUT = 20;

/*
** Ask the driver for the system mailbox state and print it. The status of
** the query is discarded: the line shows whatever the two counts hold
** afterwards, which is their previous value when the driver wrote nothing.
*/
static void PrintMailboxState(MORZ_HANDLE hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    xSysdeviceGetMBXState(hSysdevice, pulRecvCount, pulSendCount);
    RtPrintf("System Mailbox State: MaxSend = %lu, Pending Receive = %lu\n",
             static_cast<unsigned long>(*pulSendCount),
             static_cast<unsigned long>(*pulRecvCount));
}

/*
** Print the eight fields of a system information block under its title.
*/
static void PrintSystemInfoBlock(const SystemInfoBlock* ptInfo) {
    RtPrintf("System Channel Info Block:\n");
    RtPrintf("DPM Size         : %lu\n", static_cast<unsigned long>(ptInfo->dpmSize));
    RtPrintf("Device Number    : %lu\n", static_cast<unsigned long>(ptInfo->deviceNumber));
    RtPrintf("Serial Number    : %lu\n", static_cast<unsigned long>(ptInfo->serialNumber));
    RtPrintf("Manufacturer     : %u\n", static_cast<unsigned int>(ptInfo->manufacturer));
    RtPrintf("Production Date  : %u\n", static_cast<unsigned int>(ptInfo->productionDate));
    RtPrintf("Device Class     : %u\n", static_cast<unsigned int>(ptInfo->deviceClass));
    RtPrintf("HW Revision      : %u\n", static_cast<unsigned int>(ptInfo->hwRevision));
    RtPrintf("HW Compatibility : %u\n", static_cast<unsigned int>(ptInfo->hwCompatibility));
}

/*
** Open the system device of board "morZ0", print its information block
** and mailbox state, send one all-zero packet and receive one, dumping
** both with the mailbox state after each, close the device and print the
** state line. A failed open ends at the state line without a close; a
** failed information query still goes on with the exchange; a failed send
** or receive goes on with the close. Failures print their own message
** only. Returns lRet, the status of the last tested call.
*/
uint32_t SystemDeviceDemo(MORZ_HANDLE hDriver) {
    uint32_t lRet = 0;
    MORZ_HANDLE hSysdevice = nullptr;
    uint32_t ulRecvCount = 0;
    uint32_t ulSendCount = 0;
    SystemInfoBlock tSystemInfo;
    MailboxPacket tSendPacket;
    MailboxPacket tRecvPacket;

    RtPrintf("\n---------- System Device handling demo ----------\n");

    lRet = xSysdeviceOpen(hDriver, "morZ0", &hSysdevice);
    if (lRet != 0) {
        RtPrintf("Error opening SystemDevice!\n");
    } else {
        std::memset(&tSystemInfo, 0, sizeof(tSystemInfo));
        std::memset(&tSendPacket, 0, sizeof(tSendPacket));
        std::memset(&tRecvPacket, 0, sizeof(tRecvPacket));
        ulRecvCount = 0;
        ulSendCount = 0;

        lRet = xSysdeviceInfo(hSysdevice, SYSDEV_INFO_SYSTEM_BLOCK, sizeof(tSystemInfo), &tSystemInfo);
        if (lRet != 0) {
            RtPrintf("Error querying system information block\n");
        } else {
            PrintSystemInfoBlock(&tSystemInfo);
        }

        PrintMailboxState(hSysdevice, &ulRecvCount, &ulSendCount);

        lRet = xSysdevicePutPacket(hSysdevice, &tSendPacket, SYSDEV_PUT_TIMEOUT);
        if (lRet != 0) {
            RtPrintf("Error sending packet to device!\n");
        } else {
            RtPrintf("Send Packet:\n");
            DumpPacket(&tSendPacket);
            PrintMailboxState(hSysdevice, &ulRecvCount, &ulSendCount);

            lRet = xSysdeviceGetPacket(hSysdevice, sizeof(tRecvPacket), &tRecvPacket, SYSDEV_GET_TIMEOUT);
            if (lRet != 0) {
                RtPrintf("Error getting packet from device!\n");
            } else {
                RtPrintf("Received Packet:\n");
                DumpPacket(&tRecvPacket);
                PrintMailboxState(hSysdevice, &ulRecvCount, &ulSendCount);
            }
        }

        xSysdeviceClose(hSysdevice);
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
