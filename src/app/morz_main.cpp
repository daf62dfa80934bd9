/*
** The run sequence: bring the driver up, run the seven demonstrations in
** their fixed order against the one driver handle, bring it down, exit 0.
*/
#include "morz_app.h"

#include "../binding/morz_driver.h"
#include "../demos/morz_demos.h"
#include "../platform/rt_platform.h"
#include "../records/morz_records.h"

#include <cstring>

/* The version, for `strings morz-demo | grep "morz-demo version"`; the
** report never prints it. */
__attribute__((used)) static const char szVersionMarker[] = "morz-demo version " MORZ_VERSION;

void ShowError(uint32_t ulStatus) {
    if (ulStatus == 0) {
        return;
    }
    char szDescription[1024];
    char szShown[sizeof(szDescription) + 1];
    std::memset(szDescription, 0, sizeof(szDescription));
    xDriverGetErrorDescription(ulStatus, szDescription, sizeof(szDescription));

    /* The driver owes a NUL within the buffer; the copy stops at its end
    ** even when one is missing, and shows control bytes as placeholders. */
    RtPrintf("Error: 0x%X, <%s>\n", static_cast<unsigned int>(ulStatus),
             VisibleText(szShown, sizeof(szShown), szDescription, sizeof(szDescription)));
}

void MorzMain(int argc, wchar_t* argv[]) {
    (void)argc;  /* the program takes no arguments */
    (void)argv;

    DriverInitRecord tInit;
    std::memset(&tInit, 0, sizeof(tInit));
    tInit.ulVersion = 1;
    tInit.ulIrqLevel = 15;
    tInit.ulPollInterval = 500;
    tInit.ulFlags = 0;
    tInit.pvContext = nullptr;

    MORZ_HANDLE hDriver = nullptr;

    uint32_t lRet = morZInitDriver(&tInit);
    if (lRet != 0) {
        RtPrintf("Error initializing driver\n");
        ShowError(lRet);
        ExitProcess(0);
    }

    lRet = xDriverOpen(&hDriver);
    if (lRet != 0) {
        RtPrintf("Error opening driver\n");
        ShowError(lRet);
        ExitProcess(0);
    }

    DisplayDriverVersion(hDriver);
    BoardChannelEnumDemo(hDriver);
    SystemDeviceDemo(hDriver);
    CommunicationChannelDemo(hDriver);
    BlockInformationDemo(hDriver);
    EventHandlingDemo(hDriver);
    BusHostStateDemo(hDriver);

    xDriverClose(hDriver);
    morZDeinitDriver();
    ExitProcess(0);
}
