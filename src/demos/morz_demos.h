/*
** The seven demonstrations, in the order in which the run sequence calls
** them. Each takes the open driver handle, opens what it needs itself and
** closes it again before it returns; nothing carries over between them.
*/
#ifndef MORZ_DEMOS_H
#define MORZ_DEMOS_H

#include "../binding/morz_driver.h"

#include <cstdint>

/* Print the driver's information record and version text on one line. */
void DisplayDriverVersion(MORZ_HANDLE hDriver);

/* List every board and, under it, every channel with its firmware.
** Returns 0. */
uint32_t BoardChannelEnumDemo(MORZ_HANDLE hDriver);

/* Show the system device's information block, mailbox state and one
** packet exchange. Returns the last tested status. */
uint32_t SystemDeviceDemo(MORZ_HANDLE hDriver);

/* Show channel 0's information, one packet exchange and ten I/O cycles.
** Returns the last tested status. */
uint32_t CommunicationChannelDemo(MORZ_HANDLE hDriver);

/* Read and write back the control and status blocks of channel 0.
** Returns the status of the last block call. */
uint32_t BlockInformationDemo(MORZ_HANDLE hDriver);

/* Register five notifications on channel 0, drive traffic, unregister. */
void EventHandlingDemo(MORZ_HANDLE hDriver);

/* Set and read back the host state and switch the bus on and off.
** Returns the status of the last command. */
uint32_t BusHostStateDemo(MORZ_HANDLE hDriver);

/* The notification callbacks of EventHandlingDemo; the driver calls them. */
void EventCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser);
void SyncCallback(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser);

#endif /* MORZ_DEMOS_H */
