/*
** The driver's information record, read by DisplayDriverVersion.
*/
#ifndef MORZ_DRIVER_VERSION_H
#define MORZ_DRIVER_VERSION_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

/* What xDriverGetInformation writes: 36 bytes. */
struct DriverInfoRecord {
    char    baseVersion[32];  /* version text the driver is based on; no NUL when it fills the field */
    uint8_t abReserved32[4];  /* not read by the system */
};

#pragma pack(pop)

static_assert(sizeof(DriverInfoRecord) == 36, "DriverInfoRecord is 36 bytes");
static_assert(offsetof(DriverInfoRecord, baseVersion) == 0, "layout");
static_assert(offsetof(DriverInfoRecord, abReserved32) == 32, "layout");

/* Bytes of the version text buffer handed to morZGetDriverVersion. */
constexpr uint32_t DRIVER_VERSION_TEXT_SIZE = 32;

#endif /* MORZ_DRIVER_VERSION_H */
