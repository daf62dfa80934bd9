// The simulated board in time, tested in-process through the model's
// functions: the bus start-up, the cycle, timeouts, the host watchdog, late
// confirmations, a full mailbox, notifications from the firmware thread in
// both I/O modes, and what wakes a waiting call. Elapsed times are only
// ever asserted from below: a loaded machine can make a call slower, never
// faster than the board's clock allows.
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using sim::Handle;
using simtest::Clock;
using simtest::MillisSince;
using simtest::Packet;
using simtest::SetEnv;
using simtest::SleepMs;
using simtest::WaitUntil;

constexpr uint32_t kRxFull = 1, kPd0In = 3, kPd0Out = 5, kSync = 7;
constexpr uint32_t kCommStateOffline = 1, kCommStateStop = 2, kCommStateIdle = 3, kCommStateOperate = 4;

using SimBoardTimeTest = simtest::PoweredBoard;

// ---- the bus: start-up, cycle, peer -------------------------------------------

TEST_F(SimBoardTimeTest, TheBusStartsByItselfAndRunsAfterItsStartUpTime) {
    Start({{"MORZ_SIM_STARTUP_US", "2000000"}});
    // Just after power-on the bus is starting and no data flows yet.
    EXPECT_EQ(CommState(), kCommStateIdle);
    EXPECT_EQ(Read(0), sim::kErrChannelNoCommunication);
    EXPECT_EQ(BusCycles(), 0u);
    // A read with a timeout waits for the end of the start-up.
    EXPECT_EQ(Read(10000), sim::kOk);
    EXPECT_GE(MillisSince(tPowerOn), 2000);
    EXPECT_EQ(CommState(), kCommStateOperate);
}

TEST_F(SimBoardTimeTest, WithoutAutoStartTheBusWaitsForTheApplication) {
    Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_STARTUP_US", "50000"}, {"MORZ_SIM_WATCHDOG_MS", "300"}});
    EXPECT_EQ(CommState(), kCommStateStop);
    auto t = Clock::now();
    EXPECT_EQ(Read(30), sim::kErrChannelNoCommunication);
    EXPECT_GE(MillisSince(t), 30);

    uint32_t ulState = 99;
    EXPECT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 0), sim::kErrChannelHostNotReady);
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    // A ready host with the bus off has no data to exchange: the watchdog
    // waits for the bus.
    SleepMs(500);
    t = Clock::now();
    ASSERT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 5000), sim::kOk);
    EXPECT_GE(MillisSince(t), 50) << "bus on with a timeout waits for the start-up";
    EXPECT_EQ(ulState, 1u);
    EXPECT_EQ(Read(0), sim::kOk);

    // Off stops the data at once; on with timeout 0 only switches it on.
    ASSERT_EQ(sim::xChannelBusState(hChannel, 0, &ulState, 0), sim::kOk);
    EXPECT_EQ(CommState(), kCommStateStop);
    EXPECT_EQ(Read(0), sim::kErrChannelNoCommunication);
    ASSERT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 1u);
    EXPECT_EQ(CommState(), kCommStateIdle);
}

TEST_F(SimBoardTimeTest, TheBusCyclesOnItsOwnAndThePeerAnswersTheOutputs) {
    Start({{"MORZ_SIM_CYCLE_US", "2000"}, {"MORZ_SIM_STARTUP_US", "0"}});
    std::vector<uint8_t> abOut(64), abIn(5760);
    for (size_t i = 0; i < abOut.size(); i++) abOut[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(sim::xChannelIOWrite(hChannel, 0, 0, 64, abOut.data(), 10), sim::kOk);
    uint32_t ulCycles = BusCycles();
    SleepMs(40);
    // At least 40 ms of board time: at least 19 more cycles of 2 ms.
    EXPECT_GE(BusCycles(), ulCycles + 19);
    ASSERT_EQ(sim::xChannelIORead(hChannel, 0, 0, 5760, abIn.data(), 10), sim::kOk);
    EXPECT_EQ(std::vector<uint8_t>(abIn.begin(), abIn.begin() + 64), abOut);
    // The peer's own data in the last 16 bytes: its count of cycles.
    uint32_t ulPeerCycles = 0;
    std::memcpy(&ulPeerCycles, &abIn[5744], 4);
    EXPECT_GE(ulPeerCycles, ulCycles + 19);
    EXPECT_LE(ulPeerCycles, BusCycles());
}

// ---- timeouts --------------------------------------------------------------------

TEST_F(SimBoardTimeTest, EveryWaitLastsAtLeastItsTimeoutAndTimeoutZeroAnswersAtOnce) {
    Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_MBX_DEPTH", "0"}, {"MORZ_SIM_MBX_LATENCY_US", "0"}});
    Packet tPacket{};
    // Fill the channel mailbox: one confirmation waits, one request too.
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tPacket, 0), sim::kOk);
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tPacket, 0), sim::kOk);
    Handle hSys = nullptr;
    ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
    uint32_t ulState = 0;
    uint8_t ab[4];
    struct Case {
        const char* szWhat;
        std::function<uint32_t(uint32_t)> fnCall;
        uint32_t ulExpected;
    };
    const Case aCases[] = {
        {"read with the bus off", [&](uint32_t ul) { return sim::xChannelIORead(hChannel, 0, 0, 4, ab, ul); },
         sim::kErrChannelNoCommunication},
        {"write with the bus off", [&](uint32_t ul) { return sim::xChannelIOWrite(hChannel, 0, 0, 4, ab, ul); },
         sim::kErrChannelNoCommunication},
        {"put into a full send mailbox", [&](uint32_t ul) { return sim::xChannelPutPacket(hChannel, &tPacket, ul); },
         sim::kErrSendTimeout},
        {"get from an empty system mailbox",
         [&](uint32_t ul) { return sim::xSysdeviceGetPacket(hSys, sizeof(tPacket), &tPacket, ul); },
         sim::kErrReceiveTimeout},
        {"bus on while the host is not ready",
         [&](uint32_t ul) { return sim::xChannelBusState(hChannel, 1, &ulState, ul); }, sim::kErrChannelHostNotReady},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.fnCall(0), c.ulExpected);
        auto t = Clock::now();
        EXPECT_EQ(c.fnCall(60), c.ulExpected);
        EXPECT_GE(MillisSince(t), 60);
    }
    EXPECT_EQ(sim::xSysdeviceClose(hSys), sim::kOk);
}

// ---- the host watchdog -------------------------------------------------------------

// The watchdog runs only while data can flow, on the test clock: each case
// is a script of host calls and board time, and the channel's state and
// error at its end. The start-up takes 10 ms, the watchdog 1000 ms unless
// a case says otherwise.
TEST_F(SimBoardTimeTest, TheWatchdogRunsOnlyWhileDataCanFlow) {
    enum class Do { kReady, kBusOn, kBusOff, kRead, kIdleMs, kIdleUs, kSetMs };
    struct Step {
        Do e;
        int64_t ll;
    };
    struct Case {
        const char* szName;
        std::map<std::string, std::string> mSettings;
        std::vector<Step> aSteps;
        uint32_t ulState;
        uint32_t ulError;
    };
    const std::map<std::string, std::string> mManual = {{"MORZ_SIM_AUTOSTART", "0"}};
    const Case aCases[] = {
        {"ready, 995 ms idle, bus on", mManual,
         {{Do::kReady, 0}, {Do::kIdleMs, 995}, {Do::kBusOn, 0}, {Do::kIdleMs, 20}}, kCommStateOperate, 0},
        {"ready, 1020 ms idle, bus on", mManual,
         {{Do::kReady, 0}, {Do::kIdleMs, 1020}, {Do::kBusOn, 0}, {Do::kIdleMs, 20}}, kCommStateOperate, 0},
        {"a start-up longer than the watchdog time",
         {{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_STARTUP_US", "1500000"}},
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 1600}}, kCommStateOperate, 0},
        {"running, idle just short of the watchdog time", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleUs, 999999}}, kCommStateOperate, 0},
        {"running, idle for the watchdog time", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleMs, 1000}}, kCommStateOffline,
         sim::kCommErrorWatchdog},
        {"exchanges keep it from expiring", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleMs, 900}, {Do::kRead, 0}, {Do::kIdleMs, 900},
          {Do::kRead, 0}, {Do::kIdleMs, 900}},
         kCommStateOperate, 0},
        {"a host that is not ready is not watched", {}, {{Do::kIdleMs, 3000}}, kCommStateOperate, 0},
        {"time 0 never expires", {{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_WATCHDOG_MS", "0"}},
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 100000}}, kCommStateOperate, 0},
        {"the largest time, idle just short of it", mManual,
         {{Do::kSetMs, 65535}, {Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleUs, 65534999}},
         kCommStateOperate, 0},
        {"the largest time, idle for it", mManual,
         {{Do::kSetMs, 65535}, {Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleMs, 65535}},
         kCommStateOffline, sim::kCommErrorWatchdog},
        {"bus off stops it", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kBusOff, 0}, {Do::kIdleMs, 3000}},
         kCommStateStop, 0},
        {"bus on again counts afresh from running", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 10}, {Do::kIdleMs, 900}, {Do::kBusOff, 0},
          {Do::kBusOn, 0}, {Do::kIdleMs, 900}},
         kCommStateOperate, 0},
        {"ready again after an expiry starts the bus again", mManual,
         {{Do::kReady, 0}, {Do::kBusOn, 0}, {Do::kIdleMs, 1010}, {Do::kReady, 0}, {Do::kIdleMs, 10}},
         kCommStateOperate, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        StartOnTestClock(c.mSettings);
        uint32_t ulState = 0;
        for (const Step& t : c.aSteps) {
            uint32_t ulMs = static_cast<uint32_t>(t.ll);
            switch (t.e) {
                case Do::kReady: ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk); break;
                case Do::kBusOn: ASSERT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 0), sim::kOk); break;
                case Do::kBusOff: ASSERT_EQ(sim::xChannelBusState(hChannel, 0, &ulState, 0), sim::kOk); break;
                case Do::kRead: ASSERT_EQ(Read(0), sim::kOk); break;
                case Do::kIdleMs: Advance(t.ll * 1000); break;
                case Do::kIdleUs: Advance(t.ll); break;
                case Do::kSetMs: ASSERT_EQ(sim::xChannelWatchdog(hChannel, 1, &ulMs), sim::kOk); break;
            }
        }
        EXPECT_EQ(CommState(), c.ulState);
        EXPECT_EQ(CommonWord(8), c.ulError);
        TearDown();
    }
}

// ---- the mailbox ------------------------------------------------------------------

std::mutex g_seenLock;
std::vector<std::pair<uint32_t, std::thread::id>> g_aSeen;

void Record(uint32_t ulNotification, uint32_t, void*, void*) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_aSeen.emplace_back(ulNotification, std::this_thread::get_id());
}

size_t SeenOf(uint32_t ulNotification) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    size_t n = 0;
    for (const auto& t : g_aSeen) n += t.first == ulNotification;
    return n;
}

bool AllFromAnotherThread() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    for (const auto& t : g_aSeen) {
        if (t.second == std::this_thread::get_id()) return false;
    }
    return true;
}

TEST_F(SimBoardTimeTest, AConfirmationLandsAfterTheAnswerLatencyAndRaisesItsNotification) {
    Start({{"MORZ_SIM_MBX_LATENCY_US", "300000"}, {"MORZ_SIM_SYSDEV_LATENCY_US", "300000"}});
    g_aSeen.clear();
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kRxFull, Record, nullptr), sim::kOk);
    Packet tRequest{};
    tRequest.dest = 0x20;
    tRequest.src = 0x10;
    tRequest.id = 7;
    Packet tAnswer{};
    auto t = Clock::now();
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tRequest, 10), sim::kOk);
    EXPECT_EQ(sim::xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 0), sim::kErrReceiveTimeout);
    ASSERT_EQ(sim::xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 5000), sim::kOk);
    EXPECT_GE(MillisSince(t), 300);
    EXPECT_EQ(tAnswer.id, 7u);
    EXPECT_EQ(tAnswer.dest, 0x10u);
    EXPECT_EQ(tAnswer.src, 0x20u);
    ASSERT_TRUE(WaitUntil([] { return SeenOf(kRxFull) == 1; }));
    EXPECT_TRUE(AllFromAnotherThread());

    // The system device with a latency: nothing pending right after the put.
    Handle hSys = nullptr;
    ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
    uint32_t ulRecv = 9, ulSend = 9;
    t = Clock::now();
    ASSERT_EQ(sim::xSysdevicePutPacket(hSys, &tRequest, 10), sim::kOk);
    ASSERT_EQ(sim::xSysdeviceGetMBXState(hSys, &ulRecv, &ulSend), sim::kOk);
    EXPECT_EQ(ulRecv, 0u);
    ASSERT_EQ(sim::xSysdeviceGetPacket(hSys, sizeof(tAnswer), &tAnswer, 5000), sim::kOk);
    EXPECT_GE(MillisSince(t), 300);
    EXPECT_EQ(sim::xSysdeviceClose(hSys), sim::kOk);
}

TEST_F(SimBoardTimeTest, AFullAnswerQueueLeavesTheSendMailboxFull) {
    Start({{"MORZ_SIM_MBX_LATENCY_US", "0"}, {"MORZ_SIM_MBX_DEPTH", "2"}});
    Packet tPacket{};
    // The receive mailbox and two queued answers, then a request that stays.
    for (uint32_t i = 0; i < 4; i++) {
        tPacket.id = i;
        ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tPacket, 0), sim::kOk) << i;
    }
    auto t = Clock::now();
    EXPECT_EQ(sim::xChannelPutPacket(hChannel, &tPacket, 40), sim::kErrSendTimeout);
    EXPECT_GE(MillisSince(t), 40);
    // Fetching one answer lets the firmware take the waiting request.
    ASSERT_EQ(sim::xChannelGetPacket(hChannel, sizeof(tPacket), &tPacket, 0), sim::kOk);
    EXPECT_EQ(tPacket.id, 0u);
    EXPECT_EQ(sim::xChannelPutPacket(hChannel, &tPacket, 0), sim::kOk);
    for (uint32_t i = 1; i < 4; i++) {
        ASSERT_EQ(sim::xChannelGetPacket(hChannel, sizeof(tPacket), &tPacket, 0), sim::kOk);
        EXPECT_EQ(tPacket.id, i) << "answers in the order of their requests";
    }
}

// ---- notifications in both I/O modes ------------------------------------------------

TEST_F(SimBoardTimeTest, HandshakeModeNotificationsFollowTheHostsExchanges) {
    StartOnTestClock({{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_MBX_LATENCY_US", "1000"}});
    g_aSeen.clear();
    for (uint32_t ul : {kRxFull, kPd0In, kPd0Out}) {
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, ul, Record, nullptr), sim::kOk);
    }
    // Cycles without an exchange of the host, then a confirmation as a
    // marker: once its notification is delivered, any earlier one was too.
    Advance(30000);
    Packet tRequest{};
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tRequest, 0), sim::kOk);
    Advance(1000);
    ASSERT_TRUE(WaitUntil([] { return SeenOf(kRxFull) == 1; }));
    EXPECT_EQ(SeenOf(kPd0In) + SeenOf(kPd0Out), 0u) << "no exchange, no notification";
    uint8_t ab[8] = {};
    ASSERT_EQ(sim::xChannelIOWrite(hChannel, 0, 0, 8, ab, 10), sim::kOk);
    ASSERT_EQ(sim::xChannelIORead(hChannel, 0, 0, 8, ab, 10), sim::kOk);
    ASSERT_TRUE(WaitUntil([] { return SeenOf(kPd0In) == 1 && SeenOf(kPd0Out) == 1; }));
    EXPECT_TRUE(AllFromAnotherThread());
}

std::atomic<int> g_nSyncs{0};
std::atomic<int> g_nSyncFailures{0};
Handle g_hSyncChannel = nullptr;

void AnsweringSync(uint32_t, uint32_t, void*, void*) {
    uint32_t ulValue = 0;
    if (sim::xChannelSyncState(g_hSyncChannel, 2, 10, &ulValue) != sim::kOk) g_nSyncFailures++;
    g_nSyncs++;
}

void SilentSync(uint32_t, uint32_t, void*, void*) {
    g_nSyncs++;
}

TEST_F(SimBoardTimeTest, DeviceControlledModeNotifiesEveryCycleAndCountsUnansweredSyncs) {
    Start({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_CYCLE_US", "2000"}});
    EXPECT_EQ(CommonWord(16), 1u) << "the I/O mode in the status block";
    g_aSeen.clear();
    g_nSyncs = 0;
    g_nSyncFailures = 0;
    g_hSyncChannel = hChannel;
    for (uint32_t ul : {kPd0In, kPd0Out}) {
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, ul, Record, nullptr), sim::kOk);
    }
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kSync, AnsweringSync, nullptr), sim::kOk);
    // No host call at all: the cycles bring the notifications.
    ASSERT_TRUE(WaitUntil([] { return SeenOf(kPd0In) >= 5 && SeenOf(kPd0Out) >= 5 && g_nSyncs.load() >= 5; }));
    EXPECT_TRUE(AllFromAnotherThread());
    EXPECT_EQ(sim::xChannelUnregisterNotification(hChannel, kSync), sim::kOk);
    EXPECT_EQ(g_nSyncFailures.load(), 0);

    // A host that never answers: the board counts every sync it missed.
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kSync, SilentSync, nullptr), sim::kOk);
    int nBefore = g_nSyncs.load();
    ASSERT_TRUE(WaitUntil([nBefore] { return g_nSyncs.load() >= nBefore + 5; }));
    EXPECT_GE(CommonWord(28), 4u);
}

// Device-controlled notifications in board time, on the test clock: however
// many cycles the firmware runs at once (a late firmware thread), each
// cycle raises its own set, in the order of board time across both
// channels; the missed-sync count is exact; what the bounded queue must
// drop is counted in the extended status block.
struct Delivered {
    uint32_t ulChannel;
    uint32_t ulNotification;
    uint32_t ulValue;
};
std::mutex g_deliveredLock;
std::vector<Delivered> g_aDelivered;

void RecordDelivered(uint32_t ulNotification, uint32_t ulValue, void*, void* pvUser) {
    std::lock_guard<std::mutex> lock(g_deliveredLock);
    g_aDelivered.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvUser)), ulNotification, ulValue});
}

size_t DeliveredCount() {
    std::lock_guard<std::mutex> lock(g_deliveredLock);
    return g_aDelivered.size();
}

TEST_F(SimBoardTimeTest, EveryCycleRaisesItsOwnNotificationsInBoardTime) {
    struct Case {
        const char* szName;
        uint32_t ulCycles;     // cycles of board time
        uint32_t ulSteps;      // advanced in this many equal steps
    };
    const Case aCases[] = {
        {"one cycle", 1, 1},
        {"five cycles at once", 5, 1},
        {"five cycles one by one", 5, 5},
        {"fifty cycles at once", 50, 1},
        {"a stall that fills the queue to its last event", 170, 1},
        {"a stall that overflows the queue", 300, 1},
    };
    constexpr uint32_t kaulSet[] = {kPd0In, kPd0Out, kSync};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        StartOnTestClock({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_CYCLE_US", "1000"}});
        Handle ahChannel[2] = {hChannel, nullptr};
        ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 1, &ahChannel[1]), sim::kOk);
        // Both channels run from board time 0, their first cycle done
        // before the registrations: the next one is at 1 ms.
        ASSERT_EQ(CommState(), kCommStateOperate);
        {
            std::lock_guard<std::mutex> lock(g_deliveredLock);
            g_aDelivered.clear();
        }
        for (uintptr_t u = 0; u < 2; u++) {
            for (uint32_t ul : kaulSet) {
                ASSERT_EQ(sim::xChannelRegisterNotification(ahChannel[u], ul, RecordDelivered,
                                                            reinterpret_cast<void*>(u)),
                          sim::kOk);
            }
        }
        for (uint32_t i = 0; i < c.ulSteps; i++) Advance(int64_t{c.ulCycles / c.ulSteps} * 1000);
        // Six events per cycle; the queue holds 1024, the rest is dropped.
        size_t nRaised = size_t{c.ulCycles} * 6;
        size_t nDelivered = std::min<size_t>(nRaised, c.ulSteps == 1 ? 1024 : nRaised);
        ASSERT_TRUE(WaitUntil([nDelivered] { return DeliveredCount() == nDelivered; }));
        std::vector<Delivered> a;
        {
            std::lock_guard<std::mutex> lock(g_deliveredLock);
            a = g_aDelivered;
        }
        // Board time order: cycle by cycle, channel 0's set, then channel 1's.
        for (size_t i = 0; i < a.size(); i++) {
            uint32_t ulCycle = static_cast<uint32_t>(i / 6) + 1;
            ASSERT_EQ(a[i].ulChannel, (i / 3) % 2) << i;
            ASSERT_EQ(a[i].ulNotification, kaulSet[i % 3]) << i;
            ASSERT_EQ(a[i].ulValue, ulCycle) << i;
        }
        for (uint32_t u = 0; u < 2; u++) {
            uint32_t ulMissed = 0xFFFF, ulLost = 0xFFFF;
            ASSERT_EQ(sim::xChannelCommonStatusBlock(ahChannel[u], 1, 28, 4, &ulMissed), sim::kOk);
            ASSERT_EQ(sim::xChannelExtendedStatusBlock(ahChannel[u], 1, 16, 4, &ulLost), sim::kOk);
            EXPECT_EQ(ulMissed, c.ulCycles - 1) << "channel " << u << ": no sync is ever answered";
            // The queue drops every event after the ones it holds.
            size_t nLost = 0;
            for (size_t i = nDelivered; i < nRaised; i++) nLost += (i / 3) % 2 == u;
            EXPECT_EQ(ulLost, nLost) << "channel " << u;
        }
        EXPECT_EQ(sim::xChannelClose(ahChannel[1]), sim::kOk);
        TearDown();
    }
}

// ---- waits woken by close and de-initialisation ---------------------------------

TEST_F(SimBoardTimeTest, CloseAndDeinitialisationWakeEveryWaitingCallWithAnError) {
    for (bool bByDeinit : {false, true}) {
        SCOPED_TRACE(bByDeinit ? "de-init" : "close");
        Start();
        Handle hSys = nullptr;
        ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
        Packet tChannelPacket{}, tSysPacket{};
        uint32_t ulState = 0;
        ASSERT_EQ(sim::xChannelBusState(hChannel, 0, &ulState, 0), sim::kOk);
        // Three calls that would wait for a minute.
        std::vector<std::future<uint32_t>> aWaits;
        aWaits.push_back(std::async(std::launch::async, [&] {
            return sim::xChannelGetPacket(hChannel, sizeof(tChannelPacket), &tChannelPacket, 60000);
        }));
        aWaits.push_back(std::async(std::launch::async, [&] {
            uint8_t ab[4];
            return sim::xChannelIORead(hChannel, 0, 0, 4, ab, 60000);
        }));
        aWaits.push_back(std::async(std::launch::async, [&] {
            return sim::xSysdeviceGetPacket(hSys, sizeof(tSysPacket), &tSysPacket, 60000);
        }));
        ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 3; }));
        if (bByDeinit) {
            EXPECT_EQ(sim::morZDeinitDriver(), sim::kOk);
        } else {
            EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk);
            EXPECT_EQ(sim::xSysdeviceClose(hSys), sim::kOk);
        }
        for (auto& f : aWaits) {
            ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a wait was not woken";
            EXPECT_EQ(f.get(), sim::kErrAborted);
        }
        sim::morZDeinitDriver();
    }
}

std::atomic<bool> g_bCallbackWaits{false};
std::atomic<uint32_t> g_ulCallbackWait{0};
std::atomic<uint32_t> g_ulCallbackRead{0};

// A callback that waits on its own channel for a confirmation that never
// comes (nothing was put), then reads the inputs, which needs no wait.
void WaitingCallback(uint32_t, uint32_t, void*, void* pvUser) {
    Handle hChannel = static_cast<Handle>(pvUser);
    Packet tPacket{};
    g_bCallbackWaits = true;
    g_ulCallbackWait = sim::xChannelGetPacket(hChannel, sizeof(tPacket), &tPacket, 30000);
    uint8_t ab[4];
    g_ulCallbackRead = sim::xChannelIORead(hChannel, 0, 0, sizeof(ab), ab, 10);
}

// The close waits for a running callback; when that callback itself waits
// through the handle being closed, the close must end the wait rather than
// sit out its timeout.
TEST_F(SimBoardTimeTest, CloseAndDeinitialisationWakeAWaitInsideACallbackOfTheChannel) {
    for (bool bByDeinit : {false, true}) {
        SCOPED_TRACE(bByDeinit ? "de-init" : "close");
        Start({{"MORZ_SIM_STARTUP_US", "0"}});
        g_bCallbackWaits = false;
        g_ulCallbackWait = 0;
        g_ulCallbackRead = 0;
        ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kPd0Out, WaitingCallback, hChannel), sim::kOk);
        uint8_t ab[4] = {};
        ASSERT_EQ(sim::xChannelIOWrite(hChannel, 0, 0, 4, ab, 10), sim::kOk);
        ASSERT_TRUE(WaitUntil([] { return g_bCallbackWaits.load() && sim::WaitingCalls() == 1; }));
        auto t = Clock::now();
        if (bByDeinit) {
            EXPECT_EQ(sim::morZDeinitDriver(), sim::kOk);
        } else {
            EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk);
        }
        EXPECT_LT(MillisSince(t), 15000) << "the close sat out the callback's 30 s timeout";
        EXPECT_EQ(g_ulCallbackWait.load(), sim::kErrAborted);
        if (!bByDeinit) {
            EXPECT_EQ(g_ulCallbackRead.load(), sim::kOk) << "until the close returns, a call that need not wait works";
        }
        sim::morZDeinitDriver();
    }
}

// ---- the driver's own rules ---------------------------------------------------------

std::atomic<uint32_t> g_ulDeinitInCallback{0};

void DeinitialisingCallback(uint32_t, uint32_t, void*, void*) {
    g_ulDeinitInCallback = sim::morZDeinitDriver();
}

TEST_F(SimBoardTimeTest, DeinitialisationFromACallbackIsRefused) {
    Start({{"MORZ_SIM_STARTUP_US", "0"}});
    g_ulDeinitInCallback = 0;
    ASSERT_EQ(sim::xChannelRegisterNotification(hChannel, kPd0Out, DeinitialisingCallback, nullptr), sim::kOk);
    uint8_t ab[4] = {};
    ASSERT_EQ(sim::xChannelIOWrite(hChannel, 0, 0, 4, ab, 10), sim::kOk);
    ASSERT_TRUE(WaitUntil([] { return g_ulDeinitInCallback.load() != 0; }));
    EXPECT_EQ(g_ulDeinitInCallback.load(), sim::kErrInCallback);
    EXPECT_EQ(Read(10), sim::kOk) << "the driver still works";
}

TEST_F(SimBoardTimeTest, ConcurrentInitialisationsAndDeinitialisationsSucceedOnce) {
    Start();
    for (int iRound = 0; iRound < 20; iRound++) {
        for (bool bInit : {false, true}) {
            std::atomic<int> nOk{0};
            std::vector<std::thread> aThreads;
            for (int i = 0; i < 4; i++) {
                aThreads.emplace_back([&] {
                    static char acInit[40];
                    uint32_t ulStatus = bInit ? sim::morZInitDriver(acInit) : sim::morZDeinitDriver();
                    if (ulStatus == sim::kOk) nOk++;
                });
            }
            for (std::thread& t : aThreads) t.join();
            EXPECT_EQ(nOk.load(), 1) << (bInit ? "init" : "de-init");
        }
    }
}

// Arguments for any entry: a board name for a text, a callback for a
// callback, a large zeroed buffer for every other pointer (a handle too:
// the rule comes before the handle is looked up), 0 for a number.
alignas(8) uint8_t g_abAnyArgument[8192];
void AnyCallback(uint32_t, uint32_t, void*, void*) {}
struct AnyArgument {
    template <typename T>
    operator T() const {
        if constexpr (std::is_same_v<T, const char*>) {
            return "morZ0";
        } else if constexpr (std::is_same_v<T, sim::NotifyCallback>) {
            return AnyCallback;
        } else if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(g_abAnyArgument);
        } else {
            return T{};
        }
    }
};
template <typename... TParams>
uint32_t CallWithAnyArguments(uint32_t (*pfn)(TParams...)) {
    return pfn(static_cast<TParams>(AnyArgument{})...);
}

// The "not initialised" rule over every one of the 58 entries, from the one
// entry list, before the first initialisation and after a
// de-initialisation: each answers 0x800C0004 and writes nothing, but the
// initialisation itself and the two that work without a driver.
TEST_F(SimBoardTimeTest, EveryEntryAnswersNotInitialisedWhileTheDriverIsNot) {
    struct Entry {
        const char* szName;
        uint32_t (*pfnCall)();
    };
    const Entry aEntries[] = {
#define SIM_ENTRY_ROW(name, params, args) {#name, [] { return CallWithAnyArguments(&sim::name); }},
        SIM_ENTRIES(SIM_ENTRY_ROW)
#undef SIM_ENTRY_ROW
    };
    static_assert(sizeof(aEntries) / sizeof(aEntries[0]) == 58, "every entry");
    // These work without a driver; given a buffer of size 0 they answer
    // that it is too small.
    const std::map<std::string, uint32_t> mWithoutDriver = {
        {"morZGetDriverVersion", sim::kErrBufferTooSmall},         // the version text
        {"xDriverGetErrorDescription", sim::kErrBufferTooSmall},   // describes a failed initialisation
    };
    for (bool bAfterDeinit : {false, true}) {
        SCOPED_TRACE(bAfterDeinit ? "after de-initialisation" : "before initialisation");
        if (bAfterDeinit) {
            Start();
            ASSERT_EQ(sim::morZDeinitDriver(), sim::kOk);
        }
        for (const Entry& t : aEntries) {
            std::string zName = t.szName;
            if (zName == "morZInitDriver") continue;   // the one that initialises
            std::memset(g_abAnyArgument, 0, sizeof(g_abAnyArgument));
            auto it = mWithoutDriver.find(zName);
            EXPECT_EQ(t.pfnCall(), it != mWithoutDriver.end() ? it->second : sim::kErrNotInitialized) << zName;
            if (it != mWithoutDriver.end()) continue;
            EXPECT_EQ(std::count(std::begin(g_abAnyArgument), std::end(g_abAnyArgument), 0),
                      static_cast<long>(sizeof(g_abAnyArgument)))
                << zName << " wrote";
        }
    }
}

TEST_F(SimBoardTimeTest, ZeroLengthAccessesWithoutABufferAreNoOps) {
    Start({{"MORZ_SIM_STARTUP_US", "0"}});
    EXPECT_EQ(sim::xChannelIORead(hChannel, 0, 0, 0, nullptr, 10), sim::kOk);
    EXPECT_EQ(sim::xChannelIOWrite(hChannel, 0, 5760, 0, nullptr, 10), sim::kOk);
    for (uint32_t ulCmd : {1u, 2u}) {
        EXPECT_EQ(sim::xChannelControlBlock(hChannel, ulCmd, 0, 0, nullptr), sim::kOk) << ulCmd;
    }
    EXPECT_EQ(sim::xChannelCommonStatusBlock(hChannel, 1, 64, 0, nullptr), sim::kOk);
    EXPECT_EQ(sim::xChannelExtendedStatusBlock(hChannel, 1, 0, 0, nullptr), sim::kOk);
    EXPECT_EQ(sim::xChannelInfo(hChannel, 0, nullptr), sim::kErrInvalidParameter);
}

TEST_F(SimBoardTimeTest, HandleNumbersInUseAreNeverHandedOutAgain) {
    Start();
    // hDriver and hChannel hold serial numbers 1 and 2; the numbers wrap.
    sim::SetNextHandleSerial(0xFFFFFF);
    std::vector<Handle> ahOpen = {hDriver, hChannel};
    for (int i = 0; i < 4; i++) {
        Handle h = nullptr;
        ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &h), sim::kOk);
        Handle hDriver2 = nullptr;
        ASSERT_EQ(sim::xDriverOpen(&hDriver2), sim::kOk);
        for (Handle hOld : ahOpen) {
            EXPECT_NE(h, hOld);
            EXPECT_NE(hDriver2, hOld);
        }
        ahOpen.push_back(h);
        ahOpen.push_back(hDriver2);
    }
}

TEST_F(SimBoardTimeTest, AnUnknownStatusIsDescribedAsUnknownAndTheStatusSaysSo) {
    Start();
    char az[256] = {};
    EXPECT_EQ(sim::xDriverGetErrorDescription(0x12345678, az, sizeof(az)), sim::kErrUnknownErrorCode);
    EXPECT_STREQ(az, "Unknown error code 0x12345678");
    EXPECT_EQ(sim::xDriverGetErrorDescription(sim::kErrAborted, az, sizeof(az)), sim::kOk);
    EXPECT_EQ(sim::xDriverGetErrorDescription(0x12345678, az, 8), sim::kErrBufferTooSmall);
}

// ---- stress: calls, closes and de-initialisation while the bus runs ---------------

// A registration of the stress test: its handle, and whether its close has
// returned (a callback after that is late).
struct StressUser {
    Handle h = nullptr;
    std::atomic<bool> bClosed{false};
    std::atomic<int> nCalls{0};
    std::atomic<int> nLate{0};
};

void CountingCallback(uint32_t ulNotification, uint32_t, void*, void* pvUser) {
    StressUser* pt = static_cast<StressUser*>(pvUser);
    if (pt->bClosed.load()) pt->nLate++;
    pt->nCalls++;
    if (ulNotification == kSync) {
        uint32_t ulValue = 0;
        sim::xChannelSyncState(pt->h, 2, 10, &ulValue);
    }
}

TEST_F(SimBoardTimeTest, StressCallsClosesAndDeinitialisationWhileTheBusRuns) {
    Start({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_CYCLE_US", "500"}, {"MORZ_SIM_STARTUP_US", "0"},
           {"MORZ_SIM_MBX_LATENCY_US", "200"}});
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> ullCalls{0};
    // The callbacks' user pointers live to the end: a close that finds the
    // driver de-initialised cannot tell when the last callback has run.
    std::mutex userLock;
    std::vector<std::unique_ptr<StressUser>> apUsers;
    auto Worker = [&](int iWorker) {
        Packet tPacket{};
        uint8_t ab[64] = {};
        while (!bStop.load()) {
            static char acInit[40];
            Handle hDrv = nullptr;
            if (sim::xDriverOpen(&hDrv) != sim::kOk) {
                sim::morZInitDriver(acInit);
                continue;
            }
            Handle h = nullptr;
            if (sim::xChannelOpen(hDrv, "morZ0", 0, &h) == sim::kOk) {
                StressUser* pUser = nullptr;
                {
                    std::lock_guard<std::mutex> lock(userLock);
                    apUsers.push_back(std::make_unique<StressUser>());
                    pUser = apUsers.back().get();
                    pUser->h = h;
                }
                for (uint32_t ul : {1u, 2u, 3u, 5u, 7u}) sim::xChannelRegisterNotification(h, ul, CountingCallback, pUser);
                for (int i = 0; i < 5; i++) {
                    sim::xChannelPutPacket(h, &tPacket, 5);
                    sim::xChannelIORead(h, 0, 0, sizeof(ab), ab, 5);
                    sim::xChannelIOWrite(h, 0, 0, sizeof(ab), ab, 5);
                    sim::xChannelGetPacket(h, sizeof(tPacket), &tPacket, 5);
                    ullCalls += 4;
                }
                if (iWorker % 2 == 0) sim::xChannelUnregisterNotification(h, 7);
                // Once a close has returned, no callback of the handle comes.
                if (sim::xChannelClose(h) == sim::kOk) pUser->bClosed = true;
            }
            sim::xDriverClose(hDrv);
        }
    };
    std::vector<std::thread> aWorkers;
    for (int i = 0; i < 3; i++) aWorkers.emplace_back(Worker, i);
    for (int iRound = 0; iRound < 30; iRound++) {
        SleepMs(10);
        sim::morZDeinitDriver();
        static char acInit[40];
        sim::morZInitDriver(acInit);
    }
    bStop = true;
    for (std::thread& t : aWorkers) t.join();
    sim::morZDeinitDriver();
    EXPECT_GT(ullCalls.load(), 0u);
    int nCalls = 0, nLate = 0;
    for (const auto& pt : apUsers) {
        nCalls += pt->nCalls.load();
        nLate += pt->nLate.load();
    }
    EXPECT_GT(nCalls, 0) << "callbacks came while the bus ran";
    EXPECT_EQ(nLate, 0) << "callbacks after their handle's close had returned";
}

}  // namespace
