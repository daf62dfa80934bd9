/*
 * Formats on the stack first, turning to the heap only for long texts.
 */
#include "rt_format.h"

#include <cstdio>
#include <vector>

int RtFormatAndWrite(RtWriteText pfnWrite, const char* szFormat, va_list ap) {
    char azText[4096];
    va_list apAgain;
    // The first vsnprintf uses up ap, so a second pass needs this copy.
    va_copy(apAgain, ap);
    int nText = vsnprintf(azText, sizeof(azText), szFormat, ap);
    if (nText < 0) {
        va_end(apAgain);
        return nText;
    }

    /* A text longer than the stack buffer is formatted again in full. */
    std::vector<char> aLong;
    const char* pText = azText;
    // nText excludes the closing NUL: 4095 characters still fit, 4096 need 4097 bytes.
    if (static_cast<size_t>(nText) >= sizeof(azText)) {
        aLong.resize(static_cast<size_t>(nText) + 1);
        vsnprintf(aLong.data(), aLong.size(), szFormat, apAgain);
        pText = aLong.data();
    }
    va_end(apAgain);
    return pfnWrite(pText, static_cast<size_t>(nText)) ? nText : -1;
}
