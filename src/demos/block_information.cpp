/*
** The block information demonstration: read the first four bytes of
** channel 0's control block and of its common and extended status blocks,
** dump them and write them back. The host must not write the two status
** blocks, so their write-backs are expected to be refused.
*/
#include "morz_demos.h"

#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/* Bytes read from and written back to each block. */
constexpr uint32_t BLOCK_DATA_LENGTH = 4;

/*
** Print szReadTitle, zero-fill abBlockData, read bytes 0 to 3 of a block
** through pfnBlock into it and dump them, whatever the read returned; then
** print szWriteTitle and write the same bytes back. The read's status is
** not reported. Returns the status of the write-back.
*/
static uint32_t ReadAndWriteBack(MORZ_HANDLE hChannel, PFN_xChannelControlBlock pfnBlock,
                                 const char* szReadTitle, const char* szWriteTitle,
                                 uint8_t abBlockData[BLOCK_DATA_LENGTH]) {
    uint32_t lRet = 0;

    RtPrintf("%s", szReadTitle);
    std::memset(abBlockData, 0, BLOCK_DATA_LENGTH);
    lRet = pfnBlock(hChannel, BLOCK_CMD_READ, 0, BLOCK_DATA_LENGTH, abBlockData);
    DumpData(abBlockData, BLOCK_DATA_LENGTH);

    RtPrintf("%s", szWriteTitle);
    lRet = pfnBlock(hChannel, BLOCK_CMD_WRITE, 0, BLOCK_DATA_LENGTH, abBlockData);
    return lRet;
}

/* Print the note that follows a refused status-block write-back. */
static void PrintWriteRefusedNote(void) {
    RtPrintf("Note: this is expected to fail, as this block must not be written by Host \n");
}

/*
** Open channel 0 of "morZ0" and, for the control block, the common status
** block and the extended status block in turn, read bytes 0 to 3, dump
** them and write them back unchanged; report a refused status-block
** write-back with a note that it was expected. Closes the channel when it
** opened it, prints the state line and returns the last block status.
*/
uint32_t BlockInformationDemo(MORZ_HANDLE hDriver) {
    MORZ_HANDLE hChannel = nullptr;
    uint32_t lRet = 0;
    uint8_t abBlockData[BLOCK_DATA_LENGTH];

    RtPrintf("\n--- Read / Write Block Information ---\n");

    lRet = xChannelOpen(hDriver, "morZ0", 0, &hChannel);
    if (lRet != 0) {
        RtPrintf("Error opening Channel!\n");
    } else {
        std::memset(abBlockData, 0, sizeof(abBlockData));

        /* The control block belongs to the host: its write-back is not
        ** checked. */
        lRet = ReadAndWriteBack(hChannel, xChannelControlBlock,
                                "Read CONTROL Block", "\nWrite CONTROL Block \n", abBlockData);

        lRet = ReadAndWriteBack(hChannel, xChannelCommonStatusBlock,
                                "\nRead COMMON Status Block", "\nWrite COMMON Status Block \n", abBlockData);
        if (lRet != 0) {
            RtPrintf("Error writing to common status block. lRet = 0x%08lx\n", static_cast<unsigned long>(lRet));
            PrintWriteRefusedNote();
        }

        lRet = ReadAndWriteBack(hChannel, xChannelExtendedStatusBlock,
                                "\nRead EXTENDED Status Block", "\nWrite EXTENDED Status Block \n", abBlockData);
        if (lRet != 0) {
            RtPrintf("Error writing to extended status block. lRet = 0x%08lx\n", static_cast<unsigned long>(lRet));
            PrintWriteRefusedNote();
        }

        xChannelClose(hChannel);
    }

    RtPrintf(" State = 0x%08lX\n", static_cast<unsigned long>(lRet));
    RtPrintf("----------------------------------------------------\n");
    return lRet;
}
