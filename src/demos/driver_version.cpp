/*
** The driver version: the driver's information record and its version
** text, printed on one line.
*/
#include "driver_version.h"

#include "morz_demos.h"

#include "../app/morz_app.h"
#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/*
** Print the banner, then "Driver Version: <version>, based on <base> "
** and an empty line. A failing call is reported with ShowError and ends
** the routine; nothing is returned. Reads nothing beyond the record or
** the 32-byte version buffer, even when a text fills them without a NUL.
*/
void DisplayDriverVersion(MORZ_HANDLE hDriver) {
    uint32_t lRet = 0;
    DriverInfoRecord tDriverInfo;
    char szVersion[DRIVER_VERSION_TEXT_SIZE];
    char szShownVersion[sizeof(szVersion) + 1];
    char szShownBase[sizeof(tDriverInfo.baseVersion) + 1];
    std::memset(&tDriverInfo, 0, sizeof(tDriverInfo));
    std::memset(szVersion, 0, sizeof(szVersion));

    RtPrintf("\n---------- Display Driver Version ----------\n");

    lRet = xDriverGetInformation(hDriver, sizeof(tDriverInfo), &tDriverInfo);
    if (lRet != 0) {
        ShowError(lRet);
        return;
    }

    lRet = morZGetDriverVersion(szVersion, sizeof(szVersion));
    if (lRet != 0) {
        ShowError(lRet);
        return;
    }

    RtPrintf("Driver Version: %s, based on %s \n\n",
             VisibleText(szShownVersion, sizeof(szShownVersion), szVersion, sizeof(szVersion)),
             VisibleText(szShownBase, sizeof(szShownBase), tDriverInfo.baseVersion, sizeof(tDriverInfo.baseVersion)));
}
