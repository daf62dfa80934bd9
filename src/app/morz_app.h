/*
** The run sequence: the system's main routine and its one-line error
** report.
*/
#ifndef MORZ_APP_H
#define MORZ_APP_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

/* The record handed to the driver library's initialise: 40 bytes. What the
** values mean is the library's affair; the system never reads it back. */
struct DriverInitRecord {
    uint32_t ulVersion;        /* record version: 1 */
    uint32_t ulIrqLevel;       /* 15 */
    uint32_t ulPollInterval;   /* 500 */
    uint8_t  abReserved12[12]; /* left zero */
    uint32_t ulFlags;          /* 0 */
    uint8_t  abReserved28[4];  /* left zero */
    void*    pvContext;        /* null */
};

#pragma pack(pop)

static_assert(sizeof(DriverInitRecord) == 40, "DriverInitRecord is 40 bytes");
static_assert(offsetof(DriverInitRecord, ulIrqLevel) == 4, "layout");
static_assert(offsetof(DriverInitRecord, ulPollInterval) == 8, "layout");
static_assert(offsetof(DriverInitRecord, ulFlags) == 24, "layout");
static_assert(offsetof(DriverInitRecord, pvContext) == 32, "layout");

/*
** Print "Error: 0x<status>, <description>" with the driver's description
** of ulStatus, or nothing at all for status 0. Makes one driver call, for
** the description; an unbound entry leaves the description empty.
*/
void ShowError(uint32_t ulStatus);

#endif /* MORZ_APP_H */
