/*
** The report's hexadecimal dumps of raw data and mailbox packets.
*/
#include "morz_records.h"

#include "../platform/rt_platform.h"

void DumpData(const uint8_t* pbData, uint32_t ulLength) {
    /* Each row goes out in one print, so that a line from another thread
    ** (a notification callback) can fall between rows but never inside one. */
    static const char kszHex[] = "0123456789ABCDEF";
    char azRow[1 + 16 * 3 + 1];  /* newline, 16 groups "XX ", NUL */
    uint32_t i = 0;
    while (i < ulLength) {
        size_t n = 0;
        azRow[n++] = '\n';
        do {
            azRow[n++] = kszHex[pbData[i] >> 4];
            azRow[n++] = kszHex[pbData[i] & 0x0F];
            azRow[n++] = ' ';
            i++;
        } while (i < ulLength && i % 16 != 0);
        azRow[n] = '\0';
        RtPrintf("%s", azRow);
    }
    RtPrintf("\n");
}

void DumpPacket(const MailboxPacket* ptPacket) {
    RtPrintf("Dest   : 0x%08lX      ID   : 0x%08lX\n", static_cast<unsigned long>(ptPacket->dest), static_cast<unsigned long>(ptPacket->id));
    RtPrintf("Src    : 0x%08lX      Sta  : 0x%08lX\n", static_cast<unsigned long>(ptPacket->src), static_cast<unsigned long>(ptPacket->sta));
    RtPrintf("DestID : 0x%08lX      Cmd  : 0x%08lX\n", static_cast<unsigned long>(ptPacket->destId), static_cast<unsigned long>(ptPacket->cmd));
    RtPrintf("SrcID  : 0x%08lX      Ext  : 0x%08lX\n", static_cast<unsigned long>(ptPacket->srcId), static_cast<unsigned long>(ptPacket->ext));
    RtPrintf("Len    : 0x%08lX      Rout : 0x%08lX\n", static_cast<unsigned long>(ptPacket->len), static_cast<unsigned long>(ptPacket->rout));
    RtPrintf("Data:");

    /* The driver's len is outside input: never dump past the data area. */
    uint32_t ulLength = ptPacket->len;
    if (ulLength > MAILBOX_DATA_SIZE) {
        ulLength = MAILBOX_DATA_SIZE;
    }
    DumpData(ptPacket->data, ulLength);
}

const char* VisibleText(char* szOut, size_t nOut, const char* pchText, size_t nText) {
    size_t n = 0;
    while (n < nText && n + 1 < nOut && pchText[n] != '\0') {
        unsigned char b = static_cast<unsigned char>(pchText[n]);
        szOut[n] = (b < 0x20 || b == 0x7F) ? TEXT_CONTROL_PLACEHOLDER : pchText[n];
        n++;
    }
    szOut[n] = '\0';
    return szOut;
}
