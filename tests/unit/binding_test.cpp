// The driver binding against the fake loader and driver: the table, the
// lookup order, the load and bind failures (the missing library, each of
// the 58 entries missing), the de-initialise roads and the 56 forwarders.
#include "app/morz_app.h"
#include "binding/morz_driver.h"
#include "entry_names.h"
#include "fixture.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using entries::kaszSlotNames;
static_assert(entries::kCount == MORZ_ENTRY_COUNT, "58 entries");

// The names in the order in which they are looked up: slots 1, 3, 4, 2,
// 5 to 27, 33, 34, 32, 44, 45, 28 to 31, 35 to 43, 46 to 58.
std::vector<std::string> ExpectedLookupOrder() {
    std::vector<int> aiSlots = {1, 3, 4, 2};
    auto addRange = [&aiSlots](int iFirst, int iLast) {
        for (int i = iFirst; i <= iLast; i++) aiSlots.push_back(i);
    };
    addRange(5, 27);
    aiSlots.insert(aiSlots.end(), {33, 34, 32, 44, 45});
    addRange(28, 31);
    addRange(35, 43);
    addRange(46, 58);
    std::vector<std::string> azNames;
    for (int iSlot : aiSlots) azNames.push_back(kaszSlotNames[iSlot - 1]);
    return azNames;
}

bool TableIsClear() {
    static const unsigned char abZero[sizeof(DriverEntryTable)] = {};
    return std::memcmp(&g_tDriverEntryTable, abZero, sizeof(abZero)) == 0;
}

// Slot 0 holds the fake library and slot n the fake entry named for slot n.
void ExpectTableBoundToFake() {
    EXPECT_EQ(g_tDriverEntryTable.hLibrary, fake::FakeModule());
    for (uint32_t ulSlot = 1; ulSlot <= MORZ_ENTRY_COUNT; ulSlot++) {
        EXPECT_EQ(g_tDriverEntryTable.apfnEntry[ulSlot - 1], fake::DriverEntryAddress(kaszSlotNames[ulSlot - 1]))
            << "slot " << ulSlot << " (" << kaszSlotNames[ulSlot - 1] << ")";
    }
}

using BindingTest = SystemTest;

TEST_F(BindingTest, BindsEveryEntryIntoItsSlotInTheLookupOrder) {
    ASSERT_EQ(sizeof(DriverEntryTable), 472u);
    ASSERT_TRUE(TableIsClear());

    EXPECT_EQ(fake::BindFakeDriver(), 0u);

    EXPECT_EQ(fake::Platform().zLoadedName, u"morZRTX64Drv.rtdll");
    EXPECT_EQ(fake::Platform().azLookups, ExpectedLookupOrder());
    ExpectTableBoundToFake();
    EXPECT_EQ(fake::Driver().azCalls, std::vector<std::string>{"morZInitDriver"});
    EXPECT_EQ(fake::TakeOutput(), "");
}

// The run ends after the failed initialisation with exit code 0.
TEST_F(BindingTest, MissingLibraryPrintsTheLoadersCodeAndTouchesNothingElse) {
    struct Case {
        uint32_t ulError;
        const char* szFirstLine;
    };
    // The code is the platform's own, printed in signed decimal.
    const Case aCases[] = {
        {126, "ERROR: Loading morzRTXDrv.dll: 126\n"},
        {193, "ERROR: Loading morzRTXDrv.dll: 193\n"},
        {0xFFFFFFFFu, "ERROR: Loading morzRTXDrv.dll: -1\n"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szFirstLine);
        fake::ResetPlatform();
        fake::Platform().bLibraryPresent = false;
        fake::Platform().ulLoadError = tCase.ulError;

        EXPECT_EQ(fake::RunMain(), 0u);

        EXPECT_EQ(fake::TakeOutput(), std::string(tCase.szFirstLine) +
                                          "Error initializing driver\n"
                                          "Error: 0x800B0031, <>\n");
        EXPECT_EQ(fake::Platform().zLoadedName, u"morZRTX64Drv.rtdll");
        EXPECT_TRUE(fake::Platform().azLookups.empty());
        EXPECT_EQ(fake::Platform().nFrees, 0);
        EXPECT_TRUE(TableIsClear());
        EXPECT_TRUE(fake::Driver().azCalls.empty());
    }
}

// Each of the 58 entries left out of the library, one at a time: the run
// reports the missing entry and the failed initialisation, the lookups
// stop at the missing name, the library is unloaded, the table left
// unbound and nothing in the driver called.
TEST_F(BindingTest, EveryMissingEntryFailsTheRunTheSameWay) {
    const std::vector<std::string> azOrder = ExpectedLookupOrder();
    for (size_t nRank = 1; nRank <= azOrder.size(); nRank++) {
        const std::string& zName = azOrder[nRank - 1];
        SCOPED_TRACE(zName);
        fake::ResetPlatform();
        fake::ResetDriver();
        fake::UnbindFakeDriver();
        fake::Platform().zMissingEntry = zName;

        EXPECT_EQ(fake::RunMain(), 0u);

        EXPECT_EQ(fake::TakeOutput(),
                  "ERROR: Loading functions from morzRTXDrv.dll: 127\n"
                  "Error initializing driver\n"
                  "Error: 0x800B0031, <>\n");
        EXPECT_EQ(fake::Platform().azLookups, std::vector<std::string>(azOrder.begin(), azOrder.begin() + nRank));
        EXPECT_EQ(fake::Platform().nLoads, 1);
        EXPECT_EQ(fake::Platform().nFrees, 1);
        EXPECT_EQ(fake::Platform().nLoaded, 0);
        EXPECT_TRUE(TableIsClear());
        EXPECT_TRUE(fake::Driver().azCalls.empty());
    }
}

TEST_F(BindingTest, MissingEntryMessageTakesThePlatformsCode) {
    fake::Platform().zMissingEntry = "xChannelIORead";
    fake::Platform().ulLookupError = 0x800000FFu;
    EXPECT_EQ(fake::BindFakeDriver(), ERR_LIBRARY_LOAD);
    EXPECT_EQ(fake::TakeOutput(), "ERROR: Loading functions from morzRTXDrv.dll: -2147483393\n");
}

TEST_F(BindingTest, LibraryInitFailureKeepsTheTableBoundAndReachable) {
    DriverInitRecord tInit{};
    DriverInitRecord* ptSeen = nullptr;
    fake::Driver().hooks.morZInitDriver = [&ptSeen](DriverInitRecord* pt) {
        ptSeen = pt;
        return 0x800C0004u;
    };

    EXPECT_EQ(morZInitDriver(&tInit), 0x800C0004u);

    EXPECT_EQ(ptSeen, &tInit);
    EXPECT_EQ(fake::TakeOutput(), "");
    EXPECT_EQ(fake::Platform().nFrees, 0);
    ExpectTableBoundToFake();
    MORZ_HANDLE hDriver = nullptr;
    EXPECT_EQ(xDriverOpen(&hDriver), 0u);
    EXPECT_EQ(hDriver, fake::kDriverHandle);
    char szText[64] = {};
    EXPECT_EQ(xDriverGetErrorDescription(0x800C0004u, szText, sizeof(szText)), 0u);
    EXPECT_STREQ(szText, "fake description of 0x800C0004");
}

TEST_F(BindingTest, DeinitWithStatusZeroUnloadsAndClearsOnce) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);

    EXPECT_EQ(morZDeinitDriver(), 0u);
    EXPECT_EQ(fake::Platform().nFrees, 1);
    EXPECT_EQ(fake::Platform().nLoaded, 0);
    EXPECT_TRUE(TableIsClear());

    // A second de-initialise finds nothing bound and calls nothing.
    EXPECT_EQ(morZDeinitDriver(), ERR_ENTRY_MISSING);
    EXPECT_EQ(fake::CallCount("morZDeinitDriver"), 1u);
    EXPECT_EQ(fake::Platform().nFrees, 1);
}

TEST_F(BindingTest, DeinitFailureKeepsTheLibraryLoadedAndTheForwardersWorking) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    fake::Driver().mStatus["morZDeinitDriver"] = 0x800C0005u;

    EXPECT_EQ(morZDeinitDriver(), 0x800C0005u);

    EXPECT_EQ(fake::Platform().nFrees, 0);
    ExpectTableBoundToFake();
    MORZ_HANDLE hDriver = nullptr;
    EXPECT_EQ(xDriverOpen(&hDriver), 0u);
    EXPECT_EQ(hDriver, fake::kDriverHandle);

    // Once the library agrees, the same table unloads.
    fake::Driver().mStatus.erase("morZDeinitDriver");
    EXPECT_EQ(morZDeinitDriver(), 0u);
    EXPECT_EQ(fake::Platform().nFrees, 1);
    EXPECT_TRUE(TableIsClear());
}

// ---- The forwarders, over the whole entry list ----------------------------
//
// Each entry instantiates only a small function template that makes the
// call; what is checked is checked once, in plain functions, so that the
// 56 forwarders cost little to compile.

void IgnoreNotification(uint32_t, uint32_t, void*, void*) {}

// A value for argument iArg of the entry in ulSlot that no other argument
// of any entry has: pointers get made-up addresses (the fake never follows
// them), numbers a tagged u32.
template <typename T>
T DistinctArg(uint32_t ulSlot, size_t iArg) {
    uint32_t ulTag = ulSlot * 16 + static_cast<uint32_t>(iArg);
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(0x7E5700000000ull + ulTag * 0x40ull));
    } else {
        return static_cast<T>(0xA5000000u + ulTag);
    }
}

// Set the fake to answer the entry's call with a status of its own and
// forget the calls so far; returns that status.
__attribute__((noinline)) uint32_t PrepareForwarding(const char* szName, uint32_t ulSlot) {
    const uint32_t ulStatus = 0xE0000000u | ulSlot;
    fake::Driver().mStatus[szName] = ulStatus;
    fake::Driver().azCalls.clear();
    return ulStatus;
}

// The forwarder's call arrived once, at its own entry, with the nArgs
// arguments sent, and its status came back unchanged.
__attribute__((noinline)) void ExpectForwardedUnchanged(const char* szName, uint32_t ulReturned, uint32_t ulStatus,
                                                        const uint64_t* paullSent, size_t nArgs) {
    SCOPED_TRACE(szName);
    EXPECT_EQ(ulReturned, ulStatus);
    EXPECT_EQ(fake::Driver().azCalls, std::vector<std::string>{szName});
    EXPECT_EQ(fake::Driver().aullLastArgs, std::vector<uint64_t>(paullSent, paullSent + nArgs))
        << "the arguments arrived changed";
    fake::Driver().mStatus.erase(szName);
}

// Every forwarded entry takes at least one argument.
template <typename... TArgs, size_t... iArgs>
void ExpectForwardsUnchanged(const char* szName, uint32_t ulSlot, uint32_t (*pfnForwarder)(TArgs...),
                             std::index_sequence<iArgs...>) {
    const uint32_t ulStatus = PrepareForwarding(szName, ulSlot);
    const uint64_t aullSent[] = {fake::ArgumentWord(DistinctArg<TArgs>(ulSlot, iArgs))...};
    uint32_t ulReturned = pfnForwarder(DistinctArg<TArgs>(ulSlot, iArgs)...);
    ExpectForwardedUnchanged(szName, ulReturned, ulStatus, aullSent, sizeof...(TArgs));
}

template <typename... TArgs>
void ExpectForwardsUnchanged(const char* szName, uint32_t ulSlot, uint32_t (*pfnForwarder)(TArgs...)) {
    ExpectForwardsUnchanged(szName, ulSlot, pfnForwarder, std::index_sequence_for<TArgs...>{});
}

TEST_F(BindingTest, EveryForwarderPassesItsArgumentsAndStatusUnchanged) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    // No default behaviour: every entry records its call and returns its status.
    fake::Driver().hooks = fake::DriverHooks();
#define EXPECT_FORWARDS(ulSlot, ulRank, name, params, args) ExpectForwardsUnchanged(#name, ulSlot, &::name);
    MORZ_FORWARDED_ENTRIES(EXPECT_FORWARDS)
#undef EXPECT_FORWARDS
    EXPECT_EQ(fake::TakeOutput(), "");
}

// Every out location of an unbound call points into this area, which must
// come back as it went in.
constexpr size_t kSentinelAreaSize = 16 * 1024;
constexpr size_t kSentinelStride = 1600;  // room for a whole packet per argument
constexpr uint8_t kSentinel = 0xCD;

template <typename T>
T SentinelArg(uint8_t* pbArea, size_t iArg) {
    if constexpr (std::is_same_v<T, MORZ_NOTIFY_CALLBACK>) {
        return &IgnoreNotification;
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(pbArea + iArg * kSentinelStride);
    } else {
        return static_cast<T>(kSentinelStride);
    }
}

template <typename... TArgs, size_t... iArgs>
uint32_t CallWithSentinels(uint32_t (*pfnForwarder)(TArgs...), uint8_t* pbArea, std::index_sequence<iArgs...>) {
    static_assert(sizeof...(TArgs) * kSentinelStride <= kSentinelAreaSize, "area too small");
    return pfnForwarder(SentinelArg<TArgs>(pbArea, iArgs)...);
}

uint8_t g_abSentinelArea[kSentinelAreaSize];

__attribute__((noinline)) void ExpectUnboundResult(const char* szName, uint32_t ulReturned) {
    SCOPED_TRACE(szName);
    EXPECT_EQ(ulReturned, ERR_ENTRY_MISSING);
    size_t nChanged = 0;
    for (uint8_t b : g_abSentinelArea) nChanged += (b != kSentinel);
    EXPECT_EQ(nChanged, 0u) << "an unbound forwarder wrote an out location";
}

template <typename... TArgs>
void ExpectUnboundForwarder(const char* szName, uint32_t (*pfnForwarder)(TArgs...)) {
    std::memset(g_abSentinelArea, kSentinel, sizeof(g_abSentinelArea));
    uint32_t ulReturned = CallWithSentinels(pfnForwarder, g_abSentinelArea, std::index_sequence_for<TArgs...>{});
    ExpectUnboundResult(szName, ulReturned);
}

// Every road that leaves the table unbound: each forwarder and the
// de-initialise return ERR_ENTRY_MISSING and call nothing.
TEST_F(BindingTest, UnboundTableForwardsNothingOnEveryRoad) {
    struct Road {
        const char* szName;
        void (*pfnReach)();
    };
    const Road aRoads[] = {
        {"before init", [] {}},
        {"after deinit", [] {
             fake::BindFakeDriver();
             morZDeinitDriver();
         }},
        {"after a missing library", [] {
             fake::Platform().bLibraryPresent = false;
             fake::BindFakeDriver();
         }},
        {"after a missing entry", [] {
             fake::Platform().zMissingEntry = "xChannelSyncState";
             fake::BindFakeDriver();
         }},
    };
    for (const Road& tRoad : aRoads) {
        SCOPED_TRACE(tRoad.szName);
        fake::ResetPlatform();
        fake::ResetDriver();
        fake::UnbindFakeDriver();
        tRoad.pfnReach();
        ASSERT_TRUE(TableIsClear());
        fake::Driver().azCalls.clear();
        int nFrees = fake::Platform().nFrees;
        fake::TakeOutput();

#define EXPECT_UNBOUND(ulSlot, ulRank, name, params, args) ExpectUnboundForwarder(#name, &::name);
        MORZ_FORWARDED_ENTRIES(EXPECT_UNBOUND)
#undef EXPECT_UNBOUND
        EXPECT_EQ(morZDeinitDriver(), ERR_ENTRY_MISSING);

        EXPECT_TRUE(fake::Driver().azCalls.empty());
        EXPECT_EQ(fake::Platform().nFrees, nFrees);
        EXPECT_EQ(fake::TakeOutput(), "");
        EXPECT_TRUE(TableIsClear());
    }
}

}  // namespace
