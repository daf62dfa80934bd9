// The lines of a report that notification callbacks print.
#pragma once

#include <string>

namespace e2e {

// The text without the lines that notification callbacks print: they come
// from the driver's thread, so where they fall among the other lines, and
// how many there are, differs from run to run.
inline std::string DropCallbackLines(const std::string& zText) {
    std::string zKept;
    size_t iStart = 0;
    while (iStart < zText.size()) {
        size_t iEnd = zText.find('\n', iStart);
        iEnd = iEnd == std::string::npos ? zText.size() : iEnd + 1;
        std::string zLine = zText.substr(iStart, iEnd - iStart);
        bool bCallback = zLine.rfind("EventCallback(): ", 0) == 0 || zLine == "SyncCallback()\n" ||
                         zLine == "SyncCallback()" || zLine.rfind("Error signaling the Sync, ", 0) == 0;
        if (!bCallback) zKept += zLine;
        iStart = iEnd;
    }
    return zKept;
}

}  // namespace e2e
