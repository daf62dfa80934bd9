// The checking layer in this process, in front of a small driver of the
// test's own (check_fixture_driver.cpp) that misbehaves in the ways the
// hostile driver does not: each step breaks exactly the check it names,
// and what the caller sees stays what the driver gave.
#include "check_report_json.h"
#include "process_runner.h"
#include "set_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

using Handle = void*;

using e2e::SetEnv;

template <typename T>
T Entry(void* pvLibrary, const char* szName) {
    void* pv = e2e::LibraryEntry(pvLibrary, szName);
    EXPECT_NE(pv, nullptr) << szName;
    T pfn;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

using checktest::CheckCounts;

int g_nCallbacks = 0;
void CountingCallback(uint32_t, uint32_t, void*, void*) {
    g_nCallbacks++;
}
void IgnoringCallback(uint32_t, uint32_t, void*, void*) {}

TEST(CheckLayerFixture, EachMisbehaviourBreaksItsCheck) {
    std::string zDir = e2e::MakeTempDir();
    std::string zReport = zDir + "/report.json";
    SetEnv("MORZ_CHECK_DRIVER", MORZ_CHECK_FIXTURE_PATH);
    SetEnv("MORZ_CHECK_REPORT", zReport);
    SetEnv("MORZ_CHECK_TRACE", "");
    void* pvLayer = e2e::OpenLibrary(MORZ_CHECK_LAYER_PATH);
    void* pvFixture = e2e::OpenLibrary(MORZ_CHECK_FIXTURE_PATH);
    ASSERT_NE(pvLayer, nullptr);
    ASSERT_NE(pvFixture, nullptr);

    auto pfnMode = Entry<void (*)(const char*)>(pvFixture, "FixtureMode");
    auto pfnNotify = Entry<void (*)(int)>(pvFixture, "FixtureNotify");
    auto pfnRegistrations = Entry<int (*)()>(pvFixture, "FixtureRegistrations");
    auto pfnInit = Entry<uint32_t (*)(void*)>(pvLayer, "morZInitDriver");
    auto pfnDeinit = Entry<uint32_t (*)()>(pvLayer, "morZDeinitDriver");
    auto pfnDriverOpen = Entry<uint32_t (*)(Handle*)>(pvLayer, "xDriverOpen");
    auto pfnOpen = Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>(pvLayer, "xChannelOpen");
    auto pfnClose = Entry<uint32_t (*)(Handle)>(pvLayer, "xChannelClose");
    auto pfnInfo = Entry<uint32_t (*)(Handle, uint32_t, void*)>(pvLayer, "xChannelInfo");
    auto pfnBusState = Entry<uint32_t (*)(Handle, uint32_t, uint32_t*, uint32_t)>(pvLayer, "xChannelBusState");
    auto pfnRead = Entry<uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t)>(pvLayer, "xChannelIORead");
    auto pfnRegister = Entry<uint32_t (*)(Handle, uint32_t, void (*)(uint32_t, uint32_t, void*, void*), void*)>(
        pvLayer, "xChannelRegisterNotification");
    auto pfnUnregister = Entry<uint32_t (*)(Handle, uint32_t)>(pvLayer, "xChannelUnregisterNotification");

    uint8_t abInit[40] = {};
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
    ASSERT_EQ(pfnInit(abInit), 0u);
    ASSERT_EQ(pfnDriverOpen(&hDriver), 0u);
    ASSERT_EQ(pfnOpen(hDriver, "morZ0", 0, &hChannel), 0u);

    struct Step {
        const char* szCheck;
        std::function<void()> fnBreak;
    };
    const Step aSteps[] = {
        {"write-within-size",
         [&] {
             // The layer's guard takes the overrun; the caller's bytes past
             // the 32 it passed stay as they were.
             uint8_t abData[40];
             std::memset(abData, 0x11, sizeof(abData));
             pfnMode("overrun");
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
             pfnMode("");
             for (size_t i = 0; i < sizeof(abData); i++) EXPECT_EQ(abData[i], i < 32 ? 0xEE : 0x11) << i;
         }},
        {"output-written",
         [&] {
             uint32_t ulState = 7;
             EXPECT_EQ(pfnBusState(hChannel, 1, &ulState, 10), 0u);
             EXPECT_EQ(ulState, 7u);
         }},
        {"handle-unique",
         [&] {
             Handle ah[2] = {};
             pfnMode("same-handle");
             pfnOpen(hDriver, "morZ0", 0, &ah[0]);
             pfnOpen(hDriver, "morZ0", 0, &ah[1]);
             pfnMode("");
         }},
        {"callback-registered",
         [&] {
             // A registration kept in force while 63 others come and go,
             // so that every one of the layer's 64 callbacks has been
             // used; it ends last. The next registration takes the
             // callback of the one that ended longest ago, not its, so a
             // late callback through it is still seen as late.
             Handle h = hChannel;
             int iKept = pfnRegistrations();
             EXPECT_EQ(pfnRegister(h, 1, &IgnoringCallback, &h), 0u);
             for (int i = 0; i < 63; i++) {
                 EXPECT_EQ(pfnRegister(h, 2, &IgnoringCallback, &h), 0u);
                 EXPECT_EQ(pfnUnregister(h, 2), 0u);
             }
             EXPECT_EQ(pfnUnregister(h, 1), 0u);
             EXPECT_EQ(pfnRegister(h, 1, &IgnoringCallback, &h), 0u);
             pfnNotify(iKept);
             EXPECT_EQ(pfnUnregister(h, 1), 0u);
         }},
        {"handle-live",
         [&] {
             uint8_t abInfo[164] = {};
             pfnClose(hChannel);
             pfnInfo(hChannel, sizeof(abInfo), abInfo);
         }},
        {"callback-after-deinit",
         [&] {
             Handle h = nullptr;
             pfnOpen(hDriver, "morZ0", 0, &h);
             pfnRegister(h, 3, &CountingCallback, nullptr);
             EXPECT_EQ(pfnDeinit(), 0u);
             pfnNotify(-1);
             EXPECT_EQ(g_nCallbacks, 1);
         }},
    };
    for (const Step& t : aSteps) {
        SCOPED_TRACE(t.szCheck);
        std::map<std::string, long> mBefore = CheckCounts(e2e::ReadFile(zReport));
        EXPECT_EQ(mBefore[t.szCheck], 0);
        t.fnBreak();
        std::map<std::string, long> mAfter = CheckCounts(e2e::ReadFile(zReport));
        EXPECT_GT(mAfter[t.szCheck], 0);
        for (auto& [zName, lCount] : mAfter) {
            if (zName != t.szCheck) {
                EXPECT_EQ(lCount, mBefore[zName]) << zName;
            }
        }
    }
    e2e::RemoveTree(zDir);
}

}  // namespace
