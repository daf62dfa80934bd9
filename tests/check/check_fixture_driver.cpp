// A small driver for the checking layer's own test: the 58 entries return 0
// and write nothing, except the few below, which misbehave when the test
// asks (FixtureMode) in ways that the hostile driver does not show: a write
// past a buffer, a handle handed out twice, a state not written, a
// callback after morZDeinitDriver.
#include "check_abi.h"

#include <cstring>
#include <string>

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __attribute__((dllexport))
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using check::Handle;

// The misbehaviour asked for: "" (none), "overrun", "same-handle".
std::string g_zMode;
uintptr_t g_uNextHandle = 0x1000;
check::NotifyCallback g_pfnCallback = nullptr;
void* g_pvUser = nullptr;
uint32_t g_ulNotification = 0;

Handle NewHandle() {
    if (g_zMode == "same-handle") return reinterpret_cast<Handle>(uintptr_t(0x5000));
    g_uNextHandle += 0x1000;
    return reinterpret_cast<Handle>(g_uNextHandle);
}

// Every entry not named below: status 0, nothing written.
template <int N>
struct Entry {
    template <typename... TArgs>
    static uint32_t Call(TArgs...) {
        return 0;
    }
};

template <>
struct Entry<check::kEntry_xDriverOpen> {
    static uint32_t Call(Handle* ph) {
        *ph = NewHandle();
        return 0;
    }
};

template <>
struct Entry<check::kEntry_xChannelOpen> {
    static uint32_t Call(Handle, const char*, uint32_t, Handle* ph) {
        *ph = NewHandle();
        return 0;
    }
};

template <>
struct Entry<check::kEntry_xChannelIORead> {
    static uint32_t Call(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
        // "overrun": four bytes more than asked for.
        std::memset(pvData, 0xEE, ulLength + (g_zMode == "overrun" ? 4 : 0));
        return 0;
    }
};

template <>
struct Entry<check::kEntry_xChannelRegisterNotification> {
    static uint32_t Call(Handle, uint32_t ulNotification, check::NotifyCallback pfn, void* pvUser) {
        g_ulNotification = ulNotification;
        g_pfnCallback = pfn;
        g_pvUser = pvUser;
        return 0;
    }
};

}  // namespace

#define FIXTURE_DEFINE_EXPORT(name, params, args, how) \
    FIXTURE_EXPORT uint32_t name params { return Entry<check::kEntry_##name>::Call args; }
CHECK_ENTRIES(FIXTURE_DEFINE_EXPORT)
#undef FIXTURE_DEFINE_EXPORT

// The test's controls.
FIXTURE_EXPORT void FixtureMode(const char* szMode) {
    g_zMode = szMode;
}

// Calls the last registered callback, as the driver's own thread would.
FIXTURE_EXPORT void FixtureNotify() {
    if (g_pfnCallback != nullptr) g_pfnCallback(g_ulNotification, 0, nullptr, g_pvUser);
}
