// The simulated driver's calls to its own entries stay inside it. This
// executable is linked so that it exports its functions, among them some
// that bear driver entry names; it loads the driver as the program does and
// drives it through its bring-up and shutdown. A driver that resolved its
// own entries by name through the process would land in the functions
// below, which count every hit.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_nHits{0};

constexpr uint32_t kCaptured = 0xBADC0DE0u;  // a status the driver never returns

}  // namespace

#define CAPTURING_ENTRY(name, params)                                   \
    extern "C" __attribute__((visibility("default"), noinline)) uint32_t name params { \
        g_nHits++;                                                      \
        return kCaptured;                                               \
    }

CAPTURING_ENTRY(morZInitDriver, (void*))
CAPTURING_ENTRY(morZDeinitDriver, (void))
CAPTURING_ENTRY(morZGetDriverVersion, (char*, uint32_t))
CAPTURING_ENTRY(xDriverOpen, (void**))
CAPTURING_ENTRY(xDriverClose, (void*))
CAPTURING_ENTRY(xDriverGetErrorDescription, (uint32_t, char*, uint32_t))
CAPTURING_ENTRY(xChannelClose, (void*))
CAPTURING_ENTRY(xSysdeviceClose, (void*))
CAPTURING_ENTRY(xChannelUnregisterNotification, (void*, uint32_t))
CAPTURING_ENTRY(xChannelSyncState, (void*, uint32_t, uint32_t, uint32_t*))

#undef CAPTURING_ENTRY

namespace {

template <typename TPfn>
TPfn Lookup(void* pvLibrary, const char* szName) {
    void* pv = dlsym(pvLibrary, szName);
    TPfn pfn = nullptr;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

template <typename TPfn>
void* Address(TPfn pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return pv;
}

TEST(SymbolCapture, DriverCallsNeverLandInTheLoadingProgram) {
    // The names below are in the process's global scope: a library that
    // bound its own calls through it would reach this executable.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "xDriverClose"), Address(&xDriverClose));

    void* pvLibrary = dlopen(MORZ_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvLibrary, nullptr) << dlerror();

    auto pfnInit = Lookup<uint32_t (*)(void*)>(pvLibrary, "morZInitDriver");
    auto pfnDeinit = Lookup<uint32_t (*)()>(pvLibrary, "morZDeinitDriver");
    auto pfnVersion = Lookup<uint32_t (*)(char*, uint32_t)>(pvLibrary, "morZGetDriverVersion");
    auto pfnOpen = Lookup<uint32_t (*)(void**)>(pvLibrary, "xDriverOpen");
    auto pfnClose = Lookup<uint32_t (*)(void*)>(pvLibrary, "xDriverClose");
    auto pfnDescribe = Lookup<uint32_t (*)(uint32_t, char*, uint32_t)>(pvLibrary, "xDriverGetErrorDescription");
    ASSERT_TRUE(pfnInit && pfnDeinit && pfnVersion && pfnOpen && pfnClose && pfnDescribe);
    ASSERT_NE(Address(pfnOpen), Address(&xDriverOpen));

    uint8_t abInit[40] = {};
    abInit[0] = 1;
    EXPECT_EQ(pfnInit(abInit), 0u);
    void* hDriver = nullptr;
    EXPECT_EQ(pfnOpen(&hDriver), 0u);
    EXPECT_NE(hDriver, nullptr);
    char szText[256] = {};
    EXPECT_EQ(pfnVersion(szText, sizeof(szText)), 0u);
    EXPECT_NE(szText[0], '\0');
    std::memset(szText, 0, sizeof(szText));
    EXPECT_EQ(pfnDescribe(0x800C0004u, szText, sizeof(szText)), 0u);
    EXPECT_NE(szText[0], '\0');
    EXPECT_EQ(pfnClose(hDriver), 0u);
    EXPECT_EQ(pfnDeinit(), 0u);

    EXPECT_EQ(g_nHits.load(), 0) << "the driver called into the program that loaded it";
    dlclose(pvLibrary);
}

}  // namespace
