/* Placeholder until the demonstration is built: prints nothing. */
#include "morz_demos.h"

void EventHandlingDemo(MORZ_HANDLE hDriver) {
    (void)hDriver;
}

void EventCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    (void)ulNotification; (void)ulDataLen; (void)pvData; (void)pvUser;
}

void SyncCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    (void)ulNotification; (void)ulDataLen; (void)pvData; (void)pvUser;
}
