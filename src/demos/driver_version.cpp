/* Placeholder until the demonstration is built: prints nothing. */
#include "morz_demos.h"

void DisplayDriverVersion(MORZ_HANDLE hDriver) {
    (void)hDriver;
}
