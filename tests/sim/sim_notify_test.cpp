// The simulated driver's notifications, tested behind the exports: channel
// handles are opened and closed the way the channel model does it, and
// events are raised the way it reports them.
#include "sim_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using sim::Handle;
using sim::HandleKind;

constexpr uint32_t kRxFull = 1, kTxEmpty = 2, kPd0In = 3, kPd0Out = 5, kSync = 7;

// A failure guard for waits on the driver thread, never a measured time.
bool WaitUntil(const std::function<bool()>& bDone) {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bDone()) {
        if (std::chrono::steady_clock::now() > tDeadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a callback saw.
struct Seen {
    uint32_t ulNotification;
    uint32_t ulValue;
    void* pvUser;
    bool bOnMainThread;
};

std::mutex g_seenLock;
std::vector<Seen> g_aSeen;
std::thread::id g_mainThread;

void RecordingCallback(uint32_t ulNotification, uint32_t ulValue, void*, void* pvUser) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_aSeen.push_back({ulNotification, ulValue, pvUser, std::this_thread::get_id() == g_mainThread});
}

size_t SeenCount() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    return g_aSeen.size();
}

void* User(uintptr_t u) { return reinterpret_cast<void*>(u); }

// Every flag of the callbacks below back to its start, at each test's start.
void ResetFlags();

class SimNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_mainThread = std::this_thread::get_id();
        g_aSeen.clear();
        ResetFlags();
        static char acInit[40];
        ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
    }
    void TearDown() override { sim::morZDeinitDriver(); }

    // A channel handle as xChannelOpen makes it, and its close.
    static Handle OpenChannel(uint32_t ulBoard = 0, uint32_t ulChannel = 0) {
        return sim::OpenHandle(HandleKind::kChannel, ulBoard, ulChannel);
    }
    static void CloseChannel(Handle h) {
        sim::DropChannelRegistrations(h);
        sim::CloseHandle(h, HandleKind::kChannel);
    }
};

TEST_F(SimNotifyTest, RefusedCallsReturnTheirStatuses) {
    Handle hChannel = OpenChannel();
    Handle hDriver = sim::OpenHandle(HandleKind::kDriver, 0, 0);
    Handle hClosed = OpenChannel();
    CloseChannel(hClosed);
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kRxFull, RecordingCallback, nullptr), sim::kOk);

    struct Case {
        const char* szWhat;
        uint32_t ulStatus;
        uint32_t ulExpected;
    };
    uint32_t ulValue = 0;
    const Case acases[] = {
        {"register null handle", sim::xChannelRegisterNotification(nullptr, kRxFull, RecordingCallback, nullptr), sim::kErrInvalidHandle},
        {"register driver handle", sim::xChannelRegisterNotification(hDriver, kRxFull, RecordingCallback, nullptr), sim::kErrInvalidHandle},
        {"register closed handle", sim::xChannelRegisterNotification(hClosed, kRxFull, RecordingCallback, nullptr), sim::kErrInvalidHandle},
        {"register number 0", sim::xChannelRegisterNotification(hChannel, 0, RecordingCallback, nullptr), sim::kErrUnknownNotification},
        {"register number 8", sim::xChannelRegisterNotification(hChannel, 8, RecordingCallback, nullptr), sim::kErrUnknownNotification},
        {"register null callback", sim::xChannelRegisterNotification(hChannel, kTxEmpty, nullptr, nullptr), sim::kErrInvalidParameter},
        {"register twice", sim::xChannelRegisterNotification(hChannel, kRxFull, RecordingCallback, nullptr), sim::kErrNotificationRegistered},
        {"unregister never registered", sim::xChannelUnregisterNotification(hChannel, kTxEmpty), sim::kErrNotificationNotRegistered},
        {"unregister number 9", sim::xChannelUnregisterNotification(hChannel, 9), sim::kErrUnknownNotification},
        {"unregister closed handle", sim::xChannelUnregisterNotification(hClosed, kRxFull), sim::kErrInvalidHandle},
        {"sync unknown command", sim::xChannelSyncState(hChannel, 1, 10, &ulValue), sim::kErrUnknownSyncCommand},
        {"sync with nothing awaited", sim::xChannelSyncState(hChannel, 2, 10, &ulValue), sim::kErrNoSyncAwaited},
        {"sync driver handle", sim::xChannelSyncState(hDriver, 2, 10, &ulValue), sim::kErrInvalidHandle},
        {"unregister", sim::xChannelUnregisterNotification(hChannel, kRxFull), sim::kOk},
        {"unregister again", sim::xChannelUnregisterNotification(hChannel, kRxFull), sim::kErrNotificationNotRegistered},
        {"register after unregister", sim::xChannelRegisterNotification(hChannel, kRxFull, RecordingCallback, nullptr), sim::kOk},
    };
    for (const Case& c : acases) {
        EXPECT_EQ(c.ulStatus, c.ulExpected) << c.szWhat;
        EXPECT_NE(sim::DescribeStatus(c.ulStatus), nullptr) << c.szWhat;
    }

    sim::morZDeinitDriver();
    EXPECT_EQ(sim::xChannelRegisterNotification(hChannel, kTxEmpty, RecordingCallback, nullptr), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelUnregisterNotification(hChannel, kRxFull), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelSyncState(hChannel, 2, 10, &ulValue), sim::kErrNotInitialized);
}

TEST_F(SimNotifyTest, EventsReachTheCallbacksOfTheirChannelOnTheDriverThread) {
    Handle hFirst = OpenChannel(0, 0);
    Handle hSecond = OpenChannel(0, 0);  // a second handle on the same channel
    Handle hOther = OpenChannel(0, 1);
    ASSERT_EQ(sim::xChannelRegisterNotification(hFirst, kPd0In, RecordingCallback, User(0x1234567890)), sim::kOk);
    ASSERT_EQ(sim::xChannelRegisterNotification(hSecond, kPd0In, RecordingCallback, User(2)), sim::kOk);
    ASSERT_EQ(sim::xChannelRegisterNotification(hOther, kPd0Out, RecordingCallback, User(3)), sim::kOk);

    sim::NotifyChannelEvent(0, 0, kPd0In);
    sim::NotifyChannelEvent(0, 0, kPd0Out);   // nobody registered on channel 0
    sim::NotifyChannelEvent(1, 1, kPd0Out);   // another board
    sim::NotifyChannelEvent(0, 1, kPd0Out);
    sim::NotifyChannelEvent(0, 0, kPd0In);
    ASSERT_TRUE(WaitUntil([] { return SeenCount() == 5; }));
    CloseChannel(hFirst);
    CloseChannel(hSecond);
    CloseChannel(hOther);

    std::lock_guard<std::mutex> lock(g_seenLock);
    ASSERT_EQ(g_aSeen.size(), 5u);
    const Seen aExpected[] = {
        {kPd0In, 1, User(0x1234567890), false}, {kPd0In, 1, User(2), false}, {kPd0Out, 1, User(3), false},
        {kPd0In, 2, User(0x1234567890), false}, {kPd0In, 2, User(2), false},
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(g_aSeen[i].ulNotification, aExpected[i].ulNotification) << i;
        EXPECT_EQ(g_aSeen[i].ulValue, aExpected[i].ulValue) << i;
        EXPECT_EQ(g_aSeen[i].pvUser, aExpected[i].pvUser) << i;
        EXPECT_FALSE(g_aSeen[i].bOnMainThread) << i;
    }
}

// A callback of channel 1 that stays until the test lets it go.
std::atomic<bool> g_bHeldEntered{false};
std::atomic<bool> g_bHoldOn{false};

void HeldCallback(uint32_t, uint32_t, void*, void*) {
    g_bHeldEntered = true;
    while (g_bHoldOn.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(SimNotifyTest, EventsQueuedBeforeARemovalReachTheirCallbacksFirst) {
    for (bool bByClose : {false, true}) {
        g_aSeen.clear();
        Handle hChannel = OpenChannel();
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kTxEmpty, RecordingCallback, nullptr), sim::kOk);
        for (int i = 0; i < 50; i++) sim::NotifyChannelEvent(0, 0, kTxEmpty);
        if (bByClose) {
            CloseChannel(hChannel);
        } else {
            EXPECT_EQ(sim::xChannelUnregisterNotification(hChannel, kTxEmpty), sim::kOk);
            CloseChannel(hChannel);
        }
        EXPECT_EQ(SeenCount(), 50u) << (bByClose ? "close" : "unregister");
    }
}

// A removal waits for the callbacks of what it removes, never for another
// channel's: with channel 1's callback held, channel 0's unregistration
// and close return at once.
TEST_F(SimNotifyTest, ARemovalDoesNotWaitForAnotherChannelsCallback) {
    for (bool bByClose : {false, true}) {
        SCOPED_TRACE(bByClose ? "close" : "unregister");
        g_bHeldEntered = false;
        g_bHoldOn = true;
        Handle hHeld = OpenChannel(0, 1);
        Handle hChannel = OpenChannel(0, 0);
        ASSERT_EQ(sim::xChannelRegisterNotification(hHeld, kPd0In, HeldCallback, nullptr), sim::kOk);
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kTxEmpty, RecordingCallback, nullptr), sim::kOk);
        sim::NotifyChannelEvent(0, 1, kPd0In);
        ASSERT_TRUE(WaitUntil([] { return g_bHeldEntered.load(); }));
        // Returning while the other callback is held is the test: a wait
        // for it would hang here until the guard below fails the test.
        std::atomic<bool> bRemoved{false};
        std::thread tRemove([&] {
            if (bByClose) {
                CloseChannel(hChannel);
            } else {
                EXPECT_EQ(sim::xChannelUnregisterNotification(hChannel, kTxEmpty), sim::kOk);
            }
            bRemoved = true;
        });
        bool bReturned = WaitUntil([&] { return bRemoved.load(); });
        g_bHoldOn = false;
        tRemove.join();
        EXPECT_TRUE(bReturned);
        if (!bByClose) CloseChannel(hChannel);
        CloseChannel(hHeld);
    }
}

// Sync callbacks: the first answers, the second stays silent, the third
// answers and learns of the one sync that went unanswered.
std::atomic<int> g_nSyncCalls{0};
std::atomic<uint32_t> g_aulSyncStatus[3];
std::atomic<uint32_t> g_aulSyncValue[3];

void SometimesAnsweringSync(uint32_t, uint32_t, void*, void* pvUser) {
    int i = g_nSyncCalls.load();
    if (i != 1 && i < 3) {
        uint32_t ulValue = 0xFFFF;
        g_aulSyncStatus[i] = sim::xChannelSyncState(*static_cast<Handle*>(pvUser), 2, 10, &ulValue);
        g_aulSyncValue[i] = ulValue;
    }
    g_nSyncCalls++;
}

TEST_F(SimNotifyTest, AnUnansweredSyncIsCountedAndNeverWaitedFor) {
    Handle hChannel = OpenChannel();
    g_nSyncCalls = 0;
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kSync, SometimesAnsweringSync, &hChannel), sim::kOk);
    for (int i = 0; i < 3; i++) {
        sim::NotifyChannelEvent(0, 0, kSync);
        ASSERT_TRUE(WaitUntil([i] { return g_nSyncCalls.load() == i + 1; }));
    }
    EXPECT_EQ(g_aulSyncStatus[0].load(), sim::kOk);
    EXPECT_EQ(g_aulSyncValue[0].load(), 0u);
    EXPECT_EQ(g_aulSyncStatus[2].load(), sim::kOk);
    EXPECT_EQ(g_aulSyncValue[2].load(), 1u);

    // An answer with no sync waiting is refused; a removed sync
    // registration leaves nothing waiting either.
    uint32_t ulValue = 0;
    EXPECT_EQ(sim::xChannelSyncState(hChannel, 2, 10, &ulValue), sim::kErrNoSyncAwaited);
    g_nSyncCalls = 5;  // the next call does not answer
    sim::NotifyChannelEvent(0, 0, kSync);
    ASSERT_TRUE(WaitUntil([] { return g_nSyncCalls.load() == 6; }));
    EXPECT_EQ(sim::xChannelUnregisterNotification(hChannel, kSync), sim::kOk);
    EXPECT_EQ(sim::xChannelSyncState(hChannel, 2, 10, &ulValue), sim::kErrNoSyncAwaited);
    CloseChannel(hChannel);
}

// A sync callback that is running when the main thread unregisters it: it
// waits until the main thread is inside the unregistration, then answers.
struct SlowSync {
    Handle hChannel;
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bMainUnregistering{false};
    std::atomic<bool> bReturned{false};
    std::atomic<uint32_t> ulStatus{0xFFFFFFFF};
};

void SlowSyncCallback(uint32_t, uint32_t, void*, void* pvUser) {
    SlowSync* pt = static_cast<SlowSync*>(pvUser);
    pt->bEntered = true;
    WaitUntil([pt] { return pt->bMainUnregistering.load(); });
    // Give the main thread time to block inside the unregistration.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t ulValue = 0;
    pt->ulStatus = sim::xChannelSyncState(pt->hChannel, 2, 10, &ulValue);
    pt->bReturned = true;
}

TEST_F(SimNotifyTest, UnregistrationWaitsForTheRunningCallbackWhichMaySignalMeanwhile) {
    for (bool bByClose : {false, true}) {
        SCOPED_TRACE(bByClose ? "close" : "unregister");
        SlowSync tSync;
        tSync.hChannel = OpenChannel();
        ASSERT_EQ(sim::xChannelRegisterNotification(tSync.hChannel, kSync, SlowSyncCallback, &tSync), sim::kOk);
        sim::NotifyChannelEvent(0, 0, kSync);
        ASSERT_TRUE(WaitUntil([&] { return tSync.bEntered.load(); }));
        tSync.bMainUnregistering = true;
        if (bByClose) {
            CloseChannel(tSync.hChannel);
        } else {
            EXPECT_EQ(sim::xChannelUnregisterNotification(tSync.hChannel, kSync), sim::kOk);
        }
        EXPECT_TRUE(tSync.bReturned.load());
        EXPECT_EQ(tSync.ulStatus.load(), sim::kOk);
        if (!bByClose) CloseChannel(tSync.hChannel);
    }
}

// Callbacks that remove registrations from inside a callback: their own,
// another one of the channel, and the whole handle.
struct SelfRemoving {
    Handle hChannel;
    std::atomic<int> nCalls{0};
    std::atomic<uint32_t> ulStatus{0xFFFFFFFF};
};

void UnregisterItself(uint32_t ulNotification, uint32_t, void*, void* pvUser) {
    SelfRemoving* pt = static_cast<SelfRemoving*>(pvUser);
    pt->ulStatus = sim::xChannelUnregisterNotification(pt->hChannel, ulNotification);
    sim::xChannelUnregisterNotification(pt->hChannel, kTxEmpty);
    pt->nCalls++;
}

void CloseFromInside(uint32_t, uint32_t, void*, void* pvUser) {
    SelfRemoving* pt = static_cast<SelfRemoving*>(pvUser);
    sim::DropChannelRegistrations(pt->hChannel);
    pt->nCalls++;
}

TEST_F(SimNotifyTest, RemovalFromInsideACallbackNeitherDeadlocksNorCallsAgain) {
    SelfRemoving tSelf;
    tSelf.hChannel = OpenChannel();
    ASSERT_EQ(sim::xChannelRegisterNotification(tSelf.hChannel, kRxFull, UnregisterItself, &tSelf), sim::kOk);
    ASSERT_EQ(sim::xChannelRegisterNotification(tSelf.hChannel, kTxEmpty, UnregisterItself, &tSelf), sim::kOk);
    sim::NotifyChannelEvent(0, 0, kRxFull);
    ASSERT_TRUE(WaitUntil([&] { return tSelf.nCalls.load() == 1; }));
    EXPECT_EQ(tSelf.ulStatus.load(), sim::kOk);
    EXPECT_EQ(sim::xChannelUnregisterNotification(tSelf.hChannel, kRxFull), sim::kErrNotificationNotRegistered);
    EXPECT_EQ(sim::xChannelUnregisterNotification(tSelf.hChannel, kTxEmpty), sim::kErrNotificationNotRegistered);

    SelfRemoving tClose;
    tClose.hChannel = OpenChannel();
    ASSERT_EQ(sim::xChannelRegisterNotification(tClose.hChannel, kPd0In, CloseFromInside, &tClose), sim::kOk);
    ASSERT_EQ(sim::xChannelRegisterNotification(tClose.hChannel, kPd0Out, CloseFromInside, &tClose), sim::kOk);
    sim::NotifyChannelEvent(0, 0, kPd0In);
    sim::NotifyChannelEvent(0, 0, kPd0Out);
    sim::NotifyChannelEvent(0, 0, kPd0In);
    // A marker event on another handle shows that the queue has drained.
    Handle hMarker = OpenChannel();
    ASSERT_EQ(sim::xChannelRegisterNotification(hMarker, kSync, RecordingCallback, nullptr), sim::kOk);
    sim::NotifyChannelEvent(0, 0, kSync);
    ASSERT_TRUE(WaitUntil([] { return SeenCount() == 1; }));
    EXPECT_EQ(tClose.nCalls.load(), 1);
    CloseChannel(tSelf.hChannel);
    CloseChannel(tClose.hChannel);
    CloseChannel(hMarker);
}

// A callback running when the driver is de-initialised ends before
// morZDeinitDriver returns, and the driver thread with it.
std::atomic<bool> g_bSlowEntered{false};
std::atomic<bool> g_bSlowReturned{false};

void SlowCallback(uint32_t, uint32_t, void*, void*) {
    g_bSlowEntered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_bSlowReturned = true;
}

TEST_F(SimNotifyTest, DeinitialisationWaitsForTheDriverThread) {
    Handle hChannel = OpenChannel();
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kPd0In, SlowCallback, nullptr), sim::kOk);
    sim::NotifyChannelEvent(0, 0, kPd0In);
    ASSERT_TRUE(WaitUntil([] { return g_bSlowEntered.load(); }));
    EXPECT_EQ(sim::morZDeinitDriver(), sim::kOk);
    EXPECT_TRUE(g_bSlowReturned.load());

    // After a new initialisation nothing of the old registrations remains.
    static char acInit[40];
    ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
    Handle hNew = OpenChannel();
    ASSERT_EQ(sim::xChannelRegisterNotification(hNew, kPd0In, RecordingCallback, nullptr), sim::kOk);
    sim::NotifyChannelEvent(0, 0, kPd0In);
    ASSERT_TRUE(WaitUntil([] { return SeenCount() == 1; }));
    CloseChannel(hNew);
}

// Many registrations made and removed while a traffic thread raises every
// event on the channel without pause: each callback checks that its
// registration is still in force.
struct InForce {
    std::atomic<bool> bInForce{false};
    std::atomic<int> nCalls{0};
    std::atomic<int> nLate{0};
};

void CheckingCallback(uint32_t, uint32_t, void*, void* pvUser) {
    InForce* pt = static_cast<InForce*>(pvUser);
    if (!pt->bInForce.load()) pt->nLate++;
    pt->nCalls++;
}

TEST_F(SimNotifyTest, StressNoCallbackAfterUnregistrationOrClose) {
    std::atomic<bool> bStop{false};
    std::thread tTraffic([&] {
        const uint32_t aulEvents[] = {kRxFull, kTxEmpty, kPd0In, kPd0Out, kSync};
        while (!bStop.load()) {
            for (uint32_t ulN : aulEvents) sim::NotifyChannelEvent(0, 0, ulN);
            std::this_thread::yield();
        }
    });

    constexpr int kRounds = 300;
    const uint32_t aulNumbers[] = {kRxFull, kTxEmpty, kPd0In, kPd0Out, kSync};
    std::vector<std::unique_ptr<InForce>> apAll;  // kept until the end: a late call finds its record
    int nCalls = 0;
    for (int iRound = 0; iRound < kRounds; iRound++) {
        Handle hChannel = OpenChannel();
        std::vector<InForce*> apRound;
        for (uint32_t ulN : aulNumbers) {
            apAll.push_back(std::make_unique<InForce>());
            InForce* pt = apAll.back().get();
            pt->bInForce = true;
            ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, ulN, CheckingCallback, pt), sim::kOk);
            apRound.push_back(pt);
        }
        // Unregister while the callbacks are flowing.
        ASSERT_TRUE(WaitUntil([&] { return apRound.back()->nCalls.load() > 0; }));
        bool bByClose = iRound % 2 == 1;
        for (size_t i = 0; i < 5; i++) {
            // Odd rounds close the handle with two registrations in force.
            if (bByClose && i >= 3) break;
            ASSERT_EQ(sim::xChannelUnregisterNotification(hChannel, aulNumbers[i]), sim::kOk);
            apRound[i]->bInForce = false;
        }
        CloseChannel(hChannel);
        for (InForce* pt : apRound) pt->bInForce = false;
    }
    bStop = true;
    tTraffic.join();

    int nLate = 0;
    for (const auto& pt : apAll) {
        nLate += pt->nLate.load();
        nCalls += pt->nCalls.load();
    }
    EXPECT_EQ(nLate, 0);
    EXPECT_GT(nCalls, 0);
}

void ResetFlags() {
    g_bHeldEntered = false;
    g_bHoldOn = false;
    g_nSyncCalls = 0;
    for (auto& ul : g_aulSyncStatus) ul = 0;
    for (auto& ul : g_aulSyncValue) ul = 0;
    g_bSlowEntered = false;
    g_bSlowReturned = false;
}

}  // namespace
