/* Placeholder until the demonstration is built: prints nothing. */
#include "morz_demos.h"

uint32_t BlockInformationDemo(MORZ_HANDLE hDriver) {
    (void)hDriver;
    return 0;
}
