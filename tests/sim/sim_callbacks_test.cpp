// The one rule for callbacks and waits, in-process: a call from inside any
// callback of the driver that would wait for itself is refused, never
// hangs; every close wakes the calls that wait through what it closes, at
// once, whether a timer of the board happens to be armed or not.
#include "sim_faults.h"
#include "sim_files.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

extern "C" {
uint32_t xDriverGetInformation(void* hDriver, uint32_t ulSize, void* pvInfo);
}

namespace {

using namespace simtest;

constexpr uint32_t kSync = 7;

template <typename TFn>
void* Fn(TFn pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return pv;
}

// What a callback's own call answered.
std::atomic<uint32_t> g_ulInside{0};
std::atomic<bool> g_bCalled{false};

void DeinitFromNotification(uint32_t, uint32_t, void*, void*) {
    if (g_bCalled.exchange(true)) return;
    g_ulInside = sim::morZDeinitDriver();
}

void DeinitFromProgress(uint32_t, uint32_t, uint8_t, uint32_t, void*) {
    if (g_bCalled.exchange(true)) return;
    g_ulInside = sim::morZDeinitDriver();
}

void DeinitFromPacket(const void*, void*) {
    if (g_bCalled.exchange(true)) return;
    g_ulInside = sim::morZDeinitDriver();
}

class SimCallbackRuleTest : public SimBoardTest {
protected:
    void SetUp() override {
        g_ulInside = 0;
        g_bCalled = false;
    }
};

// De-initialisation from inside each kind of callback is refused with
// 0x800C000B, and the driver stays initialised.
TEST_F(SimCallbackRuleTest, DeinitFromInsideAnyCallbackIsRefused) {
    struct Case {
        const char* szName;
        std::function<void(sim::Handle)> fnRun;   // makes the callback run once
    };
    const Case aCases[] = {
        {"notification",
         [](sim::Handle h) {
             ASSERT_EQ(sim::xChannelRegisterNotification(h, kSync, DeinitFromNotification, nullptr), sim::kOk);
             ASSERT_TRUE(WaitUntil([] { return g_ulInside.load() != 0; }));
             ASSERT_EQ(sim::xChannelUnregisterNotification(h, kSync), sim::kOk);
         }},
        {"file progress",
         [](sim::Handle h) {
             std::string zData(3 * sim::kFileChunkSize, 'x');
             EXPECT_EQ(sim::xChannelDownload(h, sim::kFileModeFile, const_cast<char*>("a.bin"), zData.data(),
                                             static_cast<uint32_t>(zData.size()), Fn(&DeinitFromProgress), nullptr,
                                             nullptr),
                       sim::kOk);
         }},
        {"file packet",
         [](sim::Handle h) {
             // A confirmation that waits unfetched goes to the packet callback.
             Packet t{};
             t.cmd = 0x40;
             ASSERT_EQ(sim::xChannelPutPacket(h, &t, 100), sim::kOk);
             ASSERT_EQ(sim::xChannelGetPacket(h, 0, &t, 1000), sim::kErrBufferTooSmall);
             sim::DirectoryEntry tEntry{};
             EXPECT_EQ(sim::xChannelFindFirstFile(h, &tEntry, Fn(&DeinitFromPacket), nullptr), sim::kOk);
         }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        g_ulInside = 0;
        g_bCalled = false;
        Start({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_MBX_LATENCY_US", "100"}});
        RunBounded([&] { c.fnRun(hChannel); });
        EXPECT_TRUE(g_bCalled.load());
        EXPECT_EQ(g_ulInside.load(), sim::kErrInCallback);
        EXPECT_EQ(sim::morZDeinitDriver(), sim::kOk) << "still initialised";
    }
}

// A close wakes a call that waits through the handle it closes, with
// 0x800C0009, long before the call's own time is up. Without the bus
// started and with the watchdog off no timer of the board is armed that
// could wake the waiting call by chance.
TEST_F(SimCallbackRuleTest, EveryCloseWakesTheWaitsThroughItsHandle) {
    struct Case {
        const char* szName;
        const char* szFaults;
        std::function<uint32_t(sim::Handle, sim::Handle)> fnWait;    // a call that waits a minute
        std::function<uint32_t(sim::Handle, sim::Handle)> fnClose;
    };
    const Case aCases[] = {
        {"device restart, driver close", "",
         [](sim::Handle hDriver, sim::Handle) { return sim::xDriverRestartDevice(hDriver, "morZ0", nullptr); },
         [](sim::Handle hDriver, sim::Handle) { return sim::xDriverClose(hDriver); }},
        {"delayed injected status on a driver handle, driver close", "xDriverGetInformation=0x800C0001/after:60s",
         [](sim::Handle hDriver, sim::Handle) {
             uint8_t ab[64];
             return xDriverGetInformation(hDriver, sizeof(ab), ab);
         },
         [](sim::Handle hDriver, sim::Handle) { return sim::xDriverClose(hDriver); }},
        {"channel get, channel close", "",
         [](sim::Handle, sim::Handle hChannel) {
             Packet p{};
             return sim::xChannelGetPacket(hChannel, sizeof(p), &p, 60000);
         },
         [](sim::Handle, sim::Handle hChannel) { return sim::xChannelClose(hChannel); }},
        {"bus on without a ready host, channel close", "",
         [](sim::Handle, sim::Handle hChannel) {
             uint32_t ulState = 0;
             return sim::xChannelBusState(hChannel, 1, &ulState, 60000);
         },
         [](sim::Handle, sim::Handle hChannel) { return sim::xChannelClose(hChannel); }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        sim::SetFaults(c.szFaults);
        Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_WATCHDOG_MS", "0"}, {"MORZ_SIM_RESET_US", "60000000"}});
        std::atomic<uint32_t> ulWaited{0};
        std::atomic<bool> bDone{false};
        std::thread tWait([&, hDriver = hDriver, hChannel = hChannel] {
            ulWaited = c.fnWait(hDriver, hChannel);
            bDone = true;
        });
        ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
        EXPECT_EQ(c.fnClose(hDriver, hChannel), sim::kOk);
        bool bWoken = WaitUntil([&] { return bDone.load(); });
        EXPECT_TRUE(bWoken) << "the waiting call was not woken";
        if (!bWoken) sim::morZDeinitDriver();   // ends it, so that the test can go on
        tWait.join();
        EXPECT_EQ(ulWaited.load(), sim::kErrAborted);
        sim::morZDeinitDriver();
        sim::SetFaults("");
    }
}

// A registration through a handle whose close has begun is refused: the
// close has ended the handle's registrations and would not wait for a new
// one's callbacks. Made from the handle's own callback, which the close
// waits for.
std::atomic<bool> g_bEntered{false};
std::atomic<uint32_t> g_ulRegisterStatus{0};

void RegisterWhileClosing(uint32_t, uint32_t, void*, void* pvUser) {
    if (g_bEntered.exchange(true)) return;
    sim::Handle h = pvUser;
    WaitUntil([h] { return sim::HandleClosing(h, sim::HandleKind::kChannel); });
    g_ulRegisterStatus = sim::xChannelRegisterNotification(h, 1, DeinitFromNotification, nullptr);
}

TEST_F(SimCallbackRuleTest, ARegistrationThroughAClosingHandleIsRefused) {
    g_bEntered = false;
    g_ulRegisterStatus = 0;
    Start({{"MORZ_SIM_IO_MODE", "device"}});
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kSync, RegisterWhileClosing, hChannel), sim::kOk);
    ASSERT_TRUE(WaitUntil([] { return g_bEntered.load(); }));
    EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk);
    EXPECT_EQ(g_ulRegisterStatus.load(), sim::kErrInvalidHandle);
}

// A close waits for the events queued for its registrations before it
// began, never for those its channel goes on raising while it waits: with
// callbacks slower than the cycle the queue always holds the channel's
// next events, and a close that waited for them would never return.
std::atomic<int> g_nSlow{0};

void SlowCallback(uint32_t, uint32_t, void*, void*) {
    g_nSlow++;
    SleepMs(2);
}

TEST_F(SimCallbackRuleTest, ACloseWaitsOnlyForTheEventsQueuedBeforeIt) {
    g_nSlow = 0;
    Start({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_CYCLE_US", "1000"}});
    for (uint32_t ulNotification : {3u, kSync}) {
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, ulNotification, SlowCallback, nullptr), sim::kOk);
    }
    ASSERT_TRUE(WaitUntil([] { return g_nSlow.load() >= 20; }));   // a backlog has built up
    RunBounded([&] { EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk); });
}

}  // namespace
