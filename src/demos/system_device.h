/*
** The system information block, read by SystemDeviceDemo.
*/
#ifndef MORZ_SYSTEM_DEVICE_H
#define MORZ_SYSTEM_DEVICE_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

/* What xSysdeviceInfo writes for SYSDEV_INFO_SYSTEM_BLOCK: 48 bytes. */
struct SystemInfoBlock {
    char     abCookie[4];         /* not read by the system */
    uint32_t dpmSize;             /* dual-port memory size, bytes */
    uint32_t deviceNumber;        /* device number */
    uint32_t serialNumber;        /* serial number */
    uint8_t  abReserved16[8];     /* not read by the system */
    uint16_t manufacturer;        /* manufacturer code, printed as a number */
    uint16_t productionDate;      /* production date, printed undecoded */
    uint8_t  abReserved28[12];    /* not read by the system */
    uint16_t deviceClass;         /* device class code, printed as a number */
    uint8_t  hwRevision;          /* hardware revision */
    uint8_t  hwCompatibility;     /* hardware compatibility index */
    uint8_t  abReserved44[4];     /* not read by the system */
};

#pragma pack(pop)

static_assert(sizeof(SystemInfoBlock) == 48, "SystemInfoBlock is 48 bytes");
static_assert(offsetof(SystemInfoBlock, dpmSize) == 4, "layout");
static_assert(offsetof(SystemInfoBlock, deviceNumber) == 8, "layout");
static_assert(offsetof(SystemInfoBlock, serialNumber) == 12, "layout");
static_assert(offsetof(SystemInfoBlock, abReserved16) == 16, "layout");
static_assert(offsetof(SystemInfoBlock, manufacturer) == 24, "layout");
static_assert(offsetof(SystemInfoBlock, productionDate) == 26, "layout");
static_assert(offsetof(SystemInfoBlock, abReserved28) == 28, "layout");
static_assert(offsetof(SystemInfoBlock, deviceClass) == 40, "layout");
static_assert(offsetof(SystemInfoBlock, hwRevision) == 42, "layout");
static_assert(offsetof(SystemInfoBlock, hwCompatibility) == 43, "layout");
static_assert(offsetof(SystemInfoBlock, abReserved44) == 44, "layout");

#endif /* MORZ_SYSTEM_DEVICE_H */
