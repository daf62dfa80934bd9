// A driver library whose 58 entries do nothing but return 0: the binding's
// and the forwarders' own costs show against it undiluted.
#include "binding/morz_driver.h"

#define NULL_DRIVER_EXPORT(ulSlot, ulRank, name, params, args) \
    __attribute__((visibility("default"), used)) uint32_t NullDriver_##name params __asm__(#name); \
    uint32_t NullDriver_##name params { \
        asm volatile("" ::: "memory"); \
        return 0; \
    }
MORZ_DRIVER_ENTRIES(NULL_DRIVER_EXPORT)
#undef NULL_DRIVER_EXPORT
