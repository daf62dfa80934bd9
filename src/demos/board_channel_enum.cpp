/* Placeholder until the demonstration is built: prints nothing. */
#include "morz_demos.h"

uint32_t BoardChannelEnumDemo(MORZ_HANDLE hDriver) {
    (void)hDriver;
    return 0;
}
