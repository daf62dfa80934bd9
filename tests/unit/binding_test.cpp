// The driver binding against the fake loader and driver: the table, the
// lookup order, the load and bind failures, the de-initialise roads and
// the 56 forwarders.
#include "app/morz_app.h"
#include "binding/morz_driver.h"
#include "entry_names.h"
#include "fixture.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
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

TEST_F(BindingTest, MissingLibraryPrintsTheLoadersCodeAndTouchesNothingElse) {
    struct Case {
        uint32_t ulError;
        const char* szOutput;
    };
    // The code is the platform's own, printed in signed decimal.
    const Case aCases[] = {
        {126, "ERROR: Loading morzRTXDrv.dll: 126\n"},
        {193, "ERROR: Loading morzRTXDrv.dll: 193\n"},
        {0xFFFFFFFFu, "ERROR: Loading morzRTXDrv.dll: -1\n"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szOutput);
        fake::ResetPlatform();
        fake::Platform().bLibraryPresent = false;
        fake::Platform().ulLoadError = tCase.ulError;

        EXPECT_EQ(fake::BindFakeDriver(), ERR_LIBRARY_LOAD);

        EXPECT_EQ(fake::TakeOutput(), tCase.szOutput);
        EXPECT_TRUE(fake::Platform().azLookups.empty());
        EXPECT_EQ(fake::Platform().nFrees, 0);
        EXPECT_TRUE(TableIsClear());
        EXPECT_TRUE(fake::Driver().azCalls.empty());
    }
}

struct MissingEntryCase {
    const char* szName;  // the one entry the library lacks
    size_t nRank;        // its place in the lookup order, from 1
};

void PrintTo(const MissingEntryCase& tCase, std::ostream* pOut) { *pOut << tCase.szName; }

class MissingEntryTest : public SystemTest, public ::testing::WithParamInterface<MissingEntryCase> {};

TEST_P(MissingEntryTest, UnloadsClearsTheTableAndStopsLooking) {
    const MissingEntryCase& tCase = GetParam();
    fake::Platform().zMissingEntry = tCase.szName;

    EXPECT_EQ(fake::BindFakeDriver(), ERR_LIBRARY_LOAD);

    EXPECT_EQ(fake::TakeOutput(), "ERROR: Loading functions from morzRTXDrv.dll: 127\n");
    std::vector<std::string> azExpected = ExpectedLookupOrder();
    ASSERT_EQ(azExpected[tCase.nRank - 1], tCase.szName);
    azExpected.resize(tCase.nRank);
    EXPECT_EQ(fake::Platform().azLookups, azExpected);
    EXPECT_EQ(fake::Platform().nFrees, 1);
    EXPECT_EQ(fake::Platform().nLoaded, 0);
    EXPECT_TRUE(TableIsClear());
    EXPECT_TRUE(fake::Driver().azCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, MissingEntryTest,
                         ::testing::Values(MissingEntryCase{"morZInitDriver", 1},
                                           MissingEntryCase{"morZDeinitDriver", 4},
                                           MissingEntryCase{"xChannelGetMBXState", 30},
                                           MissingEntryCase{"xChannelSyncState", 58}),
                         [](const ::testing::TestParamInfo<MissingEntryCase>& info) {
                             return std::string(info.param.szName);
                         });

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

template <typename... TArgs, size_t... iArgs>
std::tuple<TArgs...> DistinctArgs(uint32_t ulSlot, std::index_sequence<iArgs...>) {
    return std::tuple<TArgs...>(DistinctArg<TArgs>(ulSlot, iArgs)...);
}

template <typename... TArgs>
void ExpectForwardsUnchanged(const char* szName, uint32_t ulSlot, uint32_t (*pfnForwarder)(TArgs...),
                             std::function<uint32_t(TArgs...)>& hook) {
    SCOPED_TRACE(szName);
    const std::tuple<TArgs...> tArgs = DistinctArgs<TArgs...>(ulSlot, std::index_sequence_for<TArgs...>{});
    const uint32_t ulStatus = 0xE0000000u | ulSlot;
    std::tuple<TArgs...> tSeen{};
    int nCalls = 0;
    hook = [&](TArgs... args) {
        tSeen = std::tuple<TArgs...>(args...);
        nCalls++;
        return ulStatus;
    };
    EXPECT_EQ(std::apply(pfnForwarder, tArgs), ulStatus);
    EXPECT_EQ(nCalls, 1);
    EXPECT_TRUE(tSeen == tArgs) << "the arguments arrived changed";
    hook = nullptr;
}

TEST_F(BindingTest, EveryForwarderPassesItsArgumentsAndStatusUnchanged) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
#define EXPECT_FORWARDS(ulSlot, ulRank, name, params, args) \
    ExpectForwardsUnchanged(#name, ulSlot, &::name, fake::Driver().hooks.name);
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

template <typename... TArgs>
void ExpectUnboundForwarder(const char* szName, uint32_t (*pfnForwarder)(TArgs...)) {
    SCOPED_TRACE(szName);
    static uint8_t abArea[kSentinelAreaSize];
    std::memset(abArea, kSentinel, sizeof(abArea));
    EXPECT_EQ(CallWithSentinels(pfnForwarder, abArea, std::index_sequence_for<TArgs...>{}), ERR_ENTRY_MISSING);
    size_t nChanged = 0;
    for (uint8_t b : abArea) nChanged += (b != kSentinel);
    EXPECT_EQ(nChanged, 0u) << "an unbound forwarder wrote an out location";
}

// The roads that leave the table unbound.
struct UnboundRoad {
    const char* szName;
    void (*pfnReach)();
};

void PrintTo(const UnboundRoad& tRoad, std::ostream* pOut) { *pOut << tRoad.szName; }

class UnboundTableTest : public SystemTest, public ::testing::WithParamInterface<UnboundRoad> {};

TEST_P(UnboundTableTest, EveryForwarderAndDeinitReturnEntryMissingAndCallNothing) {
    GetParam().pfnReach();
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

INSTANTIATE_TEST_SUITE_P(
    Roads, UnboundTableTest,
    ::testing::Values(
        UnboundRoad{"BeforeInit", [] {}},
        UnboundRoad{"AfterDeinit", [] {
                        fake::BindFakeDriver();
                        morZDeinitDriver();
                    }},
        UnboundRoad{"AfterMissingLibrary", [] {
                        fake::Platform().bLibraryPresent = false;
                        fake::BindFakeDriver();
                    }},
        UnboundRoad{"AfterMissingEntry", [] {
                        fake::Platform().zMissingEntry = "xChannelSyncState";
                        fake::BindFakeDriver();
                    }}),
    [](const ::testing::TestParamInfo<UnboundRoad>& info) { return std::string(info.param.szName); });

}  // namespace
