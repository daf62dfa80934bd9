// Resets of the simulated board, the host watchdog entry and the second
// channel, tested in-process through the model's functions. Elapsed times
// are only asserted from below.
#include "sim_model.h"
#include "sim_reset.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::Handle;
using simtest::Clock;
using simtest::MillisSince;
using simtest::Packet;
using simtest::SleepMs;
using simtest::WaitUntil;

using simtest::SetSettings;

// These values are compared with the word at offset 4 of the common status block, which CommState
// reads.
constexpr uint32_t kCommStateStop = 2, kCommStateIdle = 3, kCommStateOperate = 4;
// Bits of the word at offset 0. A channel that is up has both set, and during a reset the whole
// word reads 0.
constexpr uint32_t kCosReady = 0x1, kCosRun = 0x2;
constexpr uint32_t kResetSystem = 1, kResetChannel = 2;
constexpr uint32_t kWatchdogTrigger = 0, kWatchdogSet = 1, kWatchdogRead = 2;
constexpr uint32_t kPd0In = 3;

// Atomic because the driver's thread runs the callback while the test thread reads and zeroes the
// counter. The tests wait for at least one call rather than an exact number, since the bus cycles
// set the pace.
std::atomic<int> g_nPd0In{0};
void CountPd0In(uint32_t, uint32_t, void*, void*) {
    g_nPd0In++;
}
// A second counter, so that an old and a new registration for the same notification on one channel
// can be told apart.
std::atomic<int> g_nOtherPd0In{0};
void CountOtherPd0In(uint32_t, uint32_t, void*, void*) {
    g_nOtherPd0In++;
}

// The board powered on with some settings; the driver, the system device
// and both channels open.
class SimResetTest : public ::testing::Test {
protected:
    // Only the counters are reset here. The driver stays off until the test calls Start, because
    // the settings differ from test to test and have to be in place before the power-on.
    void SetUp() override {
        g_nPd0In = 0;
        g_nOtherPd0In = 0;
    }
    // The order matters: the settings go in before morZInitDriver, and the system device and the
    // channels are opened through hDriver. A test may call Start again after a TearDown, which
    // overwrites all the handles.
    void Start(const std::map<std::string, std::string>& mSettings = {}) {
        SetSettings(mSettings);
        static char acInit[40];
        ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
        ASSERT_EQ(sim::xDriverOpen(&hDriver), sim::kOk);
        ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
        for (uint32_t i = 0; i < 2; i++) ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", i, &ahChannel[i]), sim::kOk);
    }
    // Some tests have already switched the driver off, or called TearDown themselves, when the
    // fixture gets here, so the result of morZDeinitDriver is not checked. The test clock and the
    // settings go back to their defaults so that nothing carries over into the next test.
    void TearDown() override {
        sim::morZDeinitDriver();
        sim::UseTestClock(false);
        SetSettings();
    }

    // Reads one 32-bit word at a byte offset of the common status block. It starts as all ones, so
    // a call that fails without writing cannot pass for a count or state of 0.
    uint32_t CommonWord(uint32_t ulChannel, uint32_t ulOffset) {
        uint32_t ul = 0xFFFFFFFF;
        EXPECT_EQ(sim::xChannelCommonStatusBlock(ahChannel[ulChannel], 1, ulOffset, 4, &ul), sim::kOk);
        return ul;
    }
    uint32_t Cos(uint32_t ulChannel) { return CommonWord(ulChannel, 0); }
    uint32_t CommState(uint32_t ulChannel) { return CommonWord(ulChannel, 4); }
    uint32_t BusCycles(uint32_t ulChannel) { return CommonWord(ulChannel, 24); }
    // The time in milliseconds is the upper half of the word at offset 12: 0x03E8 there gives
    // 1000. The lower half is shifted out.
    uint32_t WatchdogTime(uint32_t ulChannel) { return CommonWord(ulChannel, 12) >> 16; }
    // Only the status counts and the data is thrown away. Tests use a timeout of 5000 to wait
    // until the channel communicates, and 0 to ask whether it does so right now.
    uint32_t Read(uint32_t ulChannel, uint32_t ulTimeout) {
        uint8_t ab[4];
        return sim::xChannelIORead(ahChannel[ulChannel], 0, 0, sizeof(ab), ab, ulTimeout);
    }
    // Command 2 reads the state that command 1 sets to 1. The starting value 99 is neither 0 nor
    // 1, so an unwritten result fails the comparison.
    uint32_t HostState(uint32_t ulChannel) {
        uint32_t ul = 99;
        EXPECT_EQ(sim::xChannelHostState(ahChannel[ulChannel], 2, &ul, 0), sim::kOk);
        return ul;
    }

    Handle hDriver = nullptr;
    Handle hSys = nullptr;
    Handle ahChannel[2] = {};
};

// ---- a channel reset ----------------------------------------------------------

void SilentSync(uint32_t, uint32_t, void*, void*) {}

// Every reset of channel 0's firmware clears its sync handshake, on the
// test clock: syncs missed before it are not counted after it, and no sync
// waits for an answer.
TEST_F(SimResetTest, EveryResetClearsTheSyncHandshake) {
    // The handles are passed in as arguments because Start opens new ones for each case.
    struct Case {
        const char* szName;
        std::function<uint32_t(Handle hChannel, Handle hSys)> fnReset;
    };
    const Case aCases[] = {
        {"channel reset", [](Handle h, Handle) { return sim::xChannelReset(h, kResetChannel, 0); }},
        {"board reset through the channel", [](Handle h, Handle) { return sim::xChannelReset(h, kResetSystem, 0); }},
        {"system device reset", [](Handle, Handle hSystem) { return sim::xSysdeviceReset(hSystem, 0); }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // Switched on before Start so that the board lives on the test clock from its power-on,
        // and again for each case because TearDown goes back to the real clock.
        sim::UseTestClock(true);
        Start({{"MORZ_SIM_IO_MODE", "device"}, {"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_CYCLE_US", "1000"},
               {"MORZ_SIM_RESET_US", "1000"}});
        ASSERT_EQ(CommState(0), kCommStateOperate);
        ASSERT_EQ(sim::xChannelRegisterNotification(ahChannel[0], 7, SilentSync, nullptr), sim::kOk);
        // 10000 us at a cycle of 1000 us make ten syncs. One counts as missed only when the next
        // arrives, so nine are counted and the tenth is still waiting for its answer when the
        // reset comes.
        sim::AdvanceTestClock(10 * 1000);
        ASSERT_EQ(CommonWord(0, 28), 9u) << "ten syncs, none answered";
        // Timeout 0: the reset goes on after the call returns.
        EXPECT_EQ(c.fnReset(ahChannel[0], hSys), sim::kErrResetTimeout);
        uint32_t ulMissed = 0;
        // The tenth sync was still waiting before the reset. That nothing is awaited now shows
        // that the handshake is cleared when the reset begins, not when it ends, as the test clock
        // has not moved since.
        EXPECT_EQ(sim::xChannelSyncState(ahChannel[0], 2, 0, &ulMissed), sim::kErrNoSyncAwaited);
        // Exactly MORZ_SIM_RESET_US, so the firmware is up again and the count can be read in its
        // new state.
        sim::AdvanceTestClock(1000);
        EXPECT_EQ(CommonWord(0, 28), 0u);
        // Called by hand so that the next case powers on a fresh board. The fixture calls it once
        // more after the last case, or after an ASSERT that left the loop early.
        TearDown();
    }
}

// Each value that the reset should restore is first moved away from its power-on state: the host
// is made ready, the watchdog time is set to 250 and the cycle counter runs. Without that, the
// checks after the reset would also pass if it did nothing.
TEST_F(SimResetTest, AChannelResetRestartsThatChannelAsAtPowerOnAndKeepsHandlesAndRegistrations) {
    Start({{"MORZ_SIM_RESET_US", "100000"}, {"MORZ_SIM_STARTUP_US", "200000"}, {"MORZ_SIM_CYCLE_US", "2000"}});
    Handle h = ahChannel[0];
    // Waits out the start-up time of 200 ms, so that the channel is communicating before it is
    // reset.
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    ASSERT_EQ(sim::xChannelHostState(h, 1, nullptr, 0), sim::kOk);
    uint32_t ulMs = 250;
    ASSERT_EQ(sim::xChannelWatchdog(h, kWatchdogSet, &ulMs), sim::kOk);
    ASSERT_EQ(sim::xChannelRegisterNotification(h, kPd0In, CountPd0In, nullptr), sim::kOk);
    SleepMs(20);
    ASSERT_GT(BusCycles(0), 0u);
    uint32_t ulOtherCycles = BusCycles(1);

    // Taken before the call, so the measured time covers the whole reset of 100 ms.
    auto t = Clock::now();
    ASSERT_EQ(sim::xChannelReset(h, kResetChannel, 5000), sim::kOk);
    EXPECT_GE(MillisSince(t), 100) << "the call returns once the firmware is up again";
    // Up again in its power-on state: starting, counters from 0, the host
    // not ready, the configured watchdog time.
    EXPECT_EQ(CommState(0), kCommStateIdle);
    // The mask leaves other bits of the word out of the comparison.
    EXPECT_EQ(Cos(0) & (kCosReady | kCosRun), kCosReady | kCosRun);
    // This and the checks around it rely on the 200 ms start-up that follows the reset. Once it is
    // over, the channel operates and the cycles count up from 0 again.
    EXPECT_EQ(BusCycles(0), 0u);
    EXPECT_EQ(HostState(0), 0u);
    EXPECT_EQ(WatchdogTime(0), 1000u);
    EXPECT_EQ(Read(0, 0), sim::kErrChannelNoCommunication);
    // The other channel ran on.
    EXPECT_EQ(CommState(1), kCommStateOperate);
    EXPECT_GT(BusCycles(1), ulOtherCycles);

    // The communication restarts after the start-up time; the handle and
    // its registration still work.
    t = Clock::now();
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    // The start-up takes 200 ms, but it began when the reset ended, and the checks above have used
    // up some of it before the clock was read. The bound of 150 leaves 50 ms for them.
    EXPECT_GE(MillisSince(t), 150);
    EXPECT_EQ(CommState(0), kCommStateOperate);
    SleepMs(10);
    // Zeroed after the restart, so the wait below is met only by a callback delivered since then,
    // through the registration made before the reset.
    g_nPd0In = 0;
    ASSERT_EQ(Read(0, 0), sim::kOk);
    EXPECT_TRUE(WaitUntil([] { return g_nPd0In.load() >= 1; }));
    EXPECT_EQ(sim::xChannelUnregisterNotification(h, kPd0In), sim::kOk);
}

// The reset lasts 300 ms, which is the window for the checks made while the channel is down.
// Start-up and mailbox latency are 0, so what holds the channel and its answer back is the reset
// itself.
TEST_F(SimResetTest, DuringAResetTheChannelIsStoppedNotReadyAndItsMailboxServesNothing) {
    Start({{"MORZ_SIM_RESET_US", "300000"}, {"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_MBX_LATENCY_US", "0"}});
    Handle h = ahChannel[0];
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    Packet tPacket{};
    // A confirmation waits in the receive mailbox; the reset drops it.
    ASSERT_EQ(sim::xChannelPutPacket(h, &tPacket, 0), sim::kOk);
    // The timeout limits only the wait of this call. The reset it started goes on, and the lines
    // below look at the channel in the middle of it.
    EXPECT_EQ(sim::xChannelReset(h, kResetChannel, 0), sim::kErrResetTimeout) << "timeout 0: not up at once";
    EXPECT_EQ(CommState(0), kCommStateStop);
    EXPECT_EQ(Cos(0), 0u) << "neither ready nor running";
    EXPECT_EQ(sim::xChannelGetPacket(h, sizeof(tPacket), &tPacket, 0), sim::kErrReceiveTimeout);
    // A request put now waits for the firmware, which answers it once up.
    tPacket.id = 42;
    ASSERT_EQ(sim::xChannelPutPacket(h, &tPacket, 0), sim::kOk);
    // These 50 ms end well inside the 300 ms reset, so an answer here would mean that the firmware
    // served the mailbox while it was down. The next call waits long enough to see it come up.
    EXPECT_EQ(sim::xChannelGetPacket(h, sizeof(tPacket), &tPacket, 50), sim::kErrReceiveTimeout);
    ASSERT_EQ(sim::xChannelGetPacket(h, sizeof(tPacket), &tPacket, 5000), sim::kOk);
    // The packet dropped by the reset had id 0, so 42 proves that this is the answer to the
    // request put during the reset.
    EXPECT_EQ(tPacket.id, 42u);
    EXPECT_EQ(CommState(0), kCommStateOperate);
}

// Every call waiting on the channel ends at once with the aborted status;
// the reset's own call waits for the firmware.
TEST_F(SimResetTest, AResetWakesEveryCallWaitingOnItsChannelAtOnce) {
    // Without auto-start the bus stays off, so the reads have nothing to end them but a reset or
    // their own timeout.
    Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_RESET_US", "50000"}});
    Handle h = ahChannel[0];
    Packet tGet{};
    uint8_t abRead[4], abOther[4];
    // Each call blocks on a thread of its own. The buffers are declared before the futures because
    // the calls write through references to them, and a future from std::async waits for its call
    // when it is destroyed.
    auto fRead = std::async(std::launch::async, [&] { return sim::xChannelIORead(h, 0, 0, 4, abRead, 30000); });
    auto fGet = std::async(std::launch::async, [&] { return sim::xChannelGetPacket(h, sizeof(tGet), &tGet, 30000); });
    Handle hOther = ahChannel[1];
    auto fOther = std::async(std::launch::async, [&] { return sim::xChannelIORead(hOther, 0, 0, 4, abOther, 400); });
    // The reset may start only when all three calls are really waiting. One that arrived after it
    // would not be woken and would run into its 30 second timeout.
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 3; }));
    auto t = Clock::now();
    ASSERT_EQ(sim::xChannelReset(h, kResetChannel, 5000), sim::kOk);
    EXPECT_EQ(fRead.get(), sim::kErrAborted);
    EXPECT_EQ(fGet.get(), sim::kErrAborted);
    // The calls were given 30000 ms, so ending below 20000 means that the reset woke them and not
    // their timeouts. The wide margin allows for a slow machine.
    EXPECT_LT(MillisSince(t), 20000);
    // A call on the other channel waits out its own timeout.
    EXPECT_EQ(fOther.get(), sim::kErrChannelNoCommunication);
    // Without auto-start the bus stays off after the reset.
    EXPECT_EQ(CommState(0), kCommStateStop);
}

// ---- board resets -------------------------------------------------------------

// A board reset cuts every wait on the board, a put into a full send
// mailbox among them: the emptied mailbox is not the one it waited for.
TEST_F(SimResetTest, ABoardResetWakesEveryCallWaitingOnTheBoard) {
    Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_RESET_US", "50000"}, {"MORZ_SIM_MBX_DEPTH", "0"},
           {"MORZ_SIM_MBX_LATENCY_US", "0"}});
    Packet tPut{}, tGet{}, tSysGet{};
    // One answer in the receive mailbox, one request left in the send mailbox.
    ASSERT_EQ(sim::xChannelPutPacket(ahChannel[0], &tPut, 0), sim::kOk);
    ASSERT_EQ(sim::xChannelPutPacket(ahChannel[0], &tPut, 0), sim::kOk);
    uint8_t abRead[4];
    // Nobody fetches the answer on channel 0, so the second request keeps the send mailbox
    // occupied and this third put has to wait.
    auto fPut = std::async(std::launch::async, [&] { return sim::xChannelPutPacket(ahChannel[0], &tPut, 30000); });
    auto fRead = std::async(std::launch::async, [&] { return sim::xChannelIORead(ahChannel[0], 0, 0, 4, abRead, 30000); });
    // This get waits on channel 1 on purpose. On channel 0 it would take the answer lying there,
    // the request behind it could move on, and the put above would succeed instead of waiting.
    auto fGet = std::async(std::launch::async,
                           [&] { return sim::xChannelGetPacket(ahChannel[1], sizeof(tGet), &tGet, 30000); });
    auto fSysGet = std::async(std::launch::async,
                              [&] { return sim::xSysdeviceGetPacket(hSys, sizeof(tSysGet), &tSysGet, 30000); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 4; }));
    ASSERT_EQ(sim::xSysdeviceReset(hSys, 5000), sim::kOk);
    EXPECT_EQ(fPut.get(), sim::kErrAborted);
    EXPECT_EQ(fRead.get(), sim::kErrAborted);
    EXPECT_EQ(fGet.get(), sim::kErrAborted);
    EXPECT_EQ(fSysGet.get(), sim::kErrAborted);
    // The mailbox is empty and works: the next put goes in at once.
    EXPECT_EQ(sim::xChannelPutPacket(ahChannel[0], &tPut, 0), sim::kOk);
}

// All ways to reset the board are held to the same result. The handles are opened once and used in
// every round, so the test also shows that they outlive each of these resets.
TEST_F(SimResetTest, EveryBoardResetRestartsBothChannelsAndTheSystemMailbox) {
    Start({{"MORZ_SIM_RESET_US", "60000"}, {"MORZ_SIM_STARTUP_US", "100000"}, {"MORZ_SIM_SYSDEV_LATENCY_US", "0"}});
    struct Case {
        const char* szWhat;
        std::function<uint32_t()> fnReset;
    };
    // The two restarts take no timeout, yet the elapsed time is checked for them as well: they too
    // return only when the board is up again.
    const Case aCases[] = {
        {"system reset", [&] { return sim::xSysdeviceReset(hSys, 5000); }},
        {"boot start", [&] { return sim::xSysdeviceBootstart(hSys, 5000); }},
        {"system reset through a channel", [&] { return sim::xChannelReset(ahChannel[1], kResetSystem, 5000); }},
        {"restart by name", [&] { return sim::xDriverRestartDevice(hDriver, "morZ0", nullptr); }},
        {"restart by alias", [&] { return sim::xDriverRestartDevice(hDriver, "PressLine1", nullptr); }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        // Waits until both channels communicate, also after the previous round's reset. Idle and 0
        // cycles are then a change made by this round's reset.
        for (uint32_t i = 0; i < 2; i++) ASSERT_EQ(Read(i, 5000), sim::kOk);
        Packet tPacket{};
        tPacket.cmd = 0x1E;
        // Left unfetched on purpose: with a latency of 0 its confirmation lies in the system
        // mailbox, where the reset has to drop it.
        ASSERT_EQ(sim::xSysdevicePutPacket(hSys, &tPacket, 0), sim::kOk);
        auto t = Clock::now();
        ASSERT_EQ(c.fnReset(), sim::kOk);
        EXPECT_GE(MillisSince(t), 60);
        for (uint32_t i = 0; i < 2; i++) {
            // Seen within the 100 ms of start-up that follow the reset, before the channels
            // operate again and count cycles.
            EXPECT_EQ(CommState(i), kCommStateIdle) << i;
            EXPECT_EQ(BusCycles(i), 0u) << i;
        }
        // Started at 9 so that values the call did not write cannot pass for the 0 and 1 expected.
        uint32_t ulRecv = 9, ulSend = 9;
        ASSERT_EQ(sim::xSysdeviceGetMBXState(hSys, &ulRecv, &ulSend), sim::kOk);
        EXPECT_EQ(ulRecv, 0u) << "the confirmation was dropped";
        EXPECT_EQ(ulSend, 1u);
        // The system device answers again.
        ASSERT_EQ(sim::xSysdevicePutPacket(hSys, &tPacket, 0), sim::kOk);
        // Nothing was fetched into tPacket so far, so the request put again was still 0x1E, and
        // its confirmation carries that command plus one, 0x1F.
        ASSERT_EQ(sim::xSysdeviceGetPacket(hSys, sizeof(tPacket), &tPacket, 1000), sim::kOk);
        EXPECT_EQ(tPacket.cmd, 0x1Fu);
    }
}

TEST_F(SimResetTest, ResetEntriesRefuseWhatTheirContractExcludes) {
    Start({{"MORZ_SIM_RESET_US", "0"}});
    // A second handle on channel 0, opened and closed again, so that there is a stale handle while
    // ahChannel[0] stays valid for the other cases.
    Handle hClosed = nullptr;
    ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hClosed), sim::kOk);
    ASSERT_EQ(sim::xChannelClose(hClosed), sim::kOk);
    struct Case {
        const char* szWhat;
        uint32_t ulStatus;
        uint32_t ulExpected;
    };
    // The calls are made while the table is being built, from top to bottom, and the loop below
    // only compares what they returned. A case added here therefore runs after those above it and
    // sees what they did to the board.
    const Case aCases[] = {
        {"channel: mode 0", sim::xChannelReset(ahChannel[0], 0, 100), sim::kErrChannelCommand},
        {"channel: mode 3", sim::xChannelReset(ahChannel[0], 3, 100), sim::kErrChannelCommand},
        {"channel: closed handle", sim::xChannelReset(hClosed, kResetChannel, 100), sim::kErrInvalidHandle},
        {"channel: null handle", sim::xChannelReset(nullptr, kResetChannel, 100), sim::kErrInvalidHandle},
        {"channel: a system device handle", sim::xChannelReset(hSys, kResetChannel, 100), sim::kErrInvalidHandle},
        {"system: a channel handle", sim::xSysdeviceReset(ahChannel[0], 100), sim::kErrInvalidHandle},
        {"boot start: null handle", sim::xSysdeviceBootstart(nullptr, 100), sim::kErrInvalidHandle},
        {"restart: no board name", sim::xDriverRestartDevice(hDriver, nullptr, nullptr), sim::kErrInvalidParameter},
        {"restart: unknown board", sim::xDriverRestartDevice(hDriver, "morZ1", nullptr), sim::kErrUnknownBoard},
        {"restart: empty name", sim::xDriverRestartDevice(hDriver, "", nullptr), sim::kErrUnknownBoard},
        {"restart: a channel handle", sim::xDriverRestartDevice(ahChannel[0], "morZ0", nullptr),
         sim::kErrInvalidHandle},
        {"watchdog: unknown command", sim::xChannelWatchdog(ahChannel[0], 3, nullptr), sim::kErrChannelCommand},
        {"watchdog: set without a value", sim::xChannelWatchdog(ahChannel[0], kWatchdogSet, nullptr),
         sim::kErrInvalidParameter},
        {"watchdog: read without a place", sim::xChannelWatchdog(ahChannel[0], kWatchdogRead, nullptr),
         sim::kErrInvalidParameter},
        {"watchdog: closed handle", sim::xChannelWatchdog(hClosed, kWatchdogTrigger, nullptr), sim::kErrInvalidHandle},
    };
    for (const Case& c : aCases) EXPECT_EQ(c.ulStatus, c.ulExpected) << c.szWhat;
    // The time is kept in 16 bits of the status word, so 65535 is the most it can show and 65536
    // is the first value out of range.
    uint32_t ulMs = 65536;
    EXPECT_EQ(sim::xChannelWatchdog(ahChannel[0], kWatchdogSet, &ulMs), sim::kErrWatchdogTimeRange);
    EXPECT_EQ(WatchdogTime(0), 1000u) << "a refused time changes nothing";

    // Not initialised: every entry says so first.
    ASSERT_EQ(sim::morZDeinitDriver(), sim::kOk);
    // The handles come from before the power-off. The status shows that the missing initialisation
    // is reported ahead of the state of the handle.
    EXPECT_EQ(sim::xChannelReset(ahChannel[0], kResetChannel, 100), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xSysdeviceReset(hSys, 100), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xSysdeviceBootstart(hSys, 100), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xDriverRestartDevice(hDriver, "morZ0", nullptr), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelWatchdog(ahChannel[0], kWatchdogTrigger, nullptr), sim::kErrNotInitialized);
}

// A reset ends a file transfer of its board that is running: the channel's
// own, and the system device's by a board reset.
TEST_F(SimResetTest, AResetEndsARunningFileTransfer) {
    Start({{"MORZ_SIM_MBX_LATENCY_US", "20000"}, {"MORZ_SIM_RESET_US", "1000"}});
    constexpr uint32_t kModeFile = 3;
    std::vector<uint8_t> ab(40000, 0x5A);   // 26 chunks: about half a second
    char szName[] = "big.bin";
    auto fChannel = std::async(std::launch::async, [&] {
        return sim::xChannelDownload(ahChannel[1], kModeFile, szName, ab.data(), static_cast<uint32_t>(ab.size()),
                                     nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));   // the transfer has begun
    ASSERT_EQ(sim::xChannelReset(ahChannel[1], kResetChannel, 5000), sim::kOk);
    // Bounds the wait, since get alone would block without limit if the reset did not end the
    // transfer.
    ASSERT_EQ(fChannel.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fChannel.get(), sim::kErrAborted);

    auto fSystem = std::async(std::launch::async, [&] {
        return sim::xSysdeviceDownload(hSys, 0xFFFFFFFF, kModeFile, szName, ab.data(),
                                       static_cast<uint32_t>(ab.size()), nullptr, nullptr, nullptr);
    });
    // The first transfer has returned, so the one waiting call counted here is the system
    // device's.
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    ASSERT_EQ(sim::xSysdeviceReset(hSys, 5000), sim::kOk);
    ASSERT_EQ(fSystem.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fSystem.get(), sim::kErrAborted);
}

// A reset that waits is ended by the close of its handle or the power-off.
TEST_F(SimResetTest, AWaitingResetEndsWithItsHandlesCloseOrThePowerOff) {
    // The reset takes 30 seconds and the calls would wait for 60, so an early end can only come
    // from the close or the power-off.
    Start({{"MORZ_SIM_RESET_US", "30000000"}});
    auto fChannel = std::async(std::launch::async, [&] { return sim::xChannelReset(ahChannel[0], kResetChannel, 60000); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    ASSERT_EQ(sim::xChannelClose(ahChannel[0]), sim::kOk);
    EXPECT_EQ(fChannel.get(), sim::kErrAborted);
    auto fBoard = std::async(std::launch::async, [&] { return sim::xSysdeviceReset(hSys, 60000); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    ASSERT_EQ(sim::morZDeinitDriver(), sim::kOk);
    EXPECT_EQ(fBoard.get(), sim::kErrAborted);
}

// ---- a reset that the board makes by itself -----------------------------------

TEST_F(SimResetTest, ABoardThatResetsAChannelByItselfInvalidatesItsHandlesUntilClosed) {
    // A reset that a caller asks for keeps the handles working. One that the board makes by itself
    // leaves them answering kErrHandleReset until they are closed, and the test needs the model's
    // own functions to bring it about.
    Start({{"MORZ_SIM_RESET_US", "20000"}, {"MORZ_SIM_STARTUP_US", "0"}});
    Handle h = ahChannel[0];
    ASSERT_EQ(sim::xChannelRegisterNotification(h, kPd0In, CountPd0In, nullptr), sim::kOk);
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    {
        // The model's function is called with the board's mutex held. The braces release it before
        // the exported calls that follow.
        sim::BoardLock lk(sim::BoardMutex());
        sim::StartChannelReset(0, 0, sim::BoardNow(), true);
    }
    uint32_t ul = 0;
    uint8_t ab[4];
    EXPECT_EQ(sim::xChannelIORead(h, 0, 0, 4, ab, 0), sim::kErrHandleReset);
    EXPECT_EQ(sim::xChannelHostState(h, 2, &ul, 0), sim::kErrHandleReset);
    EXPECT_EQ(sim::xChannelUnregisterNotification(h, kPd0In), sim::kErrHandleReset);
    // Even a reset through the old handle is refused, so the caller cannot revive it this way and
    // has to open a new one.
    EXPECT_EQ(sim::xChannelReset(h, kResetChannel, 100), sim::kErrHandleReset);
    EXPECT_EQ(Read(1, 0), sim::kOk) << "the other channel's handle is untouched";
    // A new handle works after the start-up; the old registration is
    // silent while the new one hears the same notification.
    ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &ahChannel[0]), sim::kOk);
    // The same notification with another callback. h still holds the old handle, whose
    // registration was not removed because the unregistration above was refused.
    ASSERT_EQ(sim::xChannelRegisterNotification(ahChannel[0], kPd0In, CountOtherPd0In, nullptr), sim::kOk);
    // Callbacks from before the reset may have been counted, so both counters start again here.
    g_nPd0In = 0;
    g_nOtherPd0In = 0;
    EXPECT_EQ(Read(0, 5000), sim::kOk);
    // Waiting for the new callback first gives the next check its meaning: a notification did go
    // out on the channel, and the old registration did not hear it.
    ASSERT_TRUE(WaitUntil([] { return g_nOtherPd0In.load() >= 1; }));
    EXPECT_EQ(g_nPd0In.load(), 0);
    // The old handle's close succeeds, once.
    EXPECT_EQ(sim::xChannelClose(h), sim::kOk);
    EXPECT_EQ(sim::xChannelClose(h), sim::kErrInvalidHandle);

    // A board reset by itself: the system device's handle too.
    {
        sim::BoardLock lk(sim::BoardMutex());
        // The same for the whole board, which takes in the system device's handle. As with the
        // channel, it can still be closed, and a newly opened one works, here through the alias.
        sim::StartBoardReset(0, sim::ResetKind::kSystem, sim::BoardNow(), true);
    }
    uint32_t ulRecv = 0, ulSend = 0;
    EXPECT_EQ(sim::xSysdeviceGetMBXState(hSys, &ulRecv, &ulSend), sim::kErrHandleReset);
    EXPECT_EQ(sim::xSysdeviceClose(hSys), sim::kOk);
    ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "PressLine1", &hSys), sim::kOk);
    EXPECT_EQ(sim::xSysdeviceGetMBXState(hSys, &ulRecv, &ulSend), sim::kOk);
}

// ---- the host watchdog entry -------------------------------------------------

TEST_F(SimResetTest, TheWatchdogTimeThatIsSetIsTheOneThatExpires) {
    Start({{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_WATCHDOG_MS", "5000"}});
    Handle h = ahChannel[0];
    uint32_t ulMs = 0;
    ASSERT_EQ(sim::xChannelWatchdog(h, kWatchdogRead, &ulMs), sim::kOk);
    EXPECT_EQ(ulMs, 5000u);
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    ASSERT_EQ(sim::xChannelHostState(h, 1, nullptr, 0), sim::kOk);
    ulMs = 100;
    ASSERT_EQ(sim::xChannelWatchdog(h, kWatchdogSet, &ulMs), sim::kOk);
    EXPECT_EQ(WatchdogTime(0), 100u);
    EXPECT_EQ(WatchdogTime(1), 5000u) << "each channel has its own";

    // Triggers keep it from expiring, with no I/O at all.
    uint32_t ulTriggers = 0, ulBefore = CommonWord(0, 20);
    // Six rounds of 30 ms make at least 180 ms, more than the 100 ms set, so the channel would
    // have stopped without the triggers. The word at offset 20 counts them, which is why it grows
    // by 6.
    for (int i = 0; i < 6; i++) {
        SleepMs(30);
        ASSERT_EQ(sim::xChannelWatchdog(h, kWatchdogTrigger, &ulTriggers), sim::kOk);
    }
    EXPECT_EQ(ulTriggers, ulBefore + 6);
    EXPECT_EQ(CommState(0), kCommStateOperate);

    // Left alone it expires after the time set; a late trigger says so.
    SleepMs(250);
    // The 250 ms without a trigger are well past the 100 ms set, but far below the configured
    // 5000, so it is the new time that expired.
    EXPECT_EQ(Read(0, 0), sim::kErrChannelWatchdog);
    EXPECT_EQ(sim::xChannelWatchdog(h, kWatchdogTrigger, nullptr), sim::kErrChannelWatchdog);
    EXPECT_EQ(CommonWord(0, 8), sim::kCommErrorWatchdog);

    // 0 switches it off: ready again, and nothing expires.
    ulMs = 0;
    // Setting the time comes before the host state and the read: with the watchdog off, the
    // channel can be brought back and left alone.
    ASSERT_EQ(sim::xChannelWatchdog(h, kWatchdogSet, &ulMs), sim::kOk);
    ASSERT_EQ(sim::xChannelHostState(h, 1, nullptr, 0), sim::kOk);
    ASSERT_EQ(Read(0, 5000), sim::kOk);
    SleepMs(250);
    // The same pause of 250 ms that made the watchdog expire above now passes without effect.
    EXPECT_EQ(Read(0, 0), sim::kOk);
    EXPECT_EQ(CommState(0), kCommStateOperate);
}

// ---- the second channel and the alias ------------------------------------------

TEST_F(SimResetTest, ChannelOneIsASecondChannelOfItsOwn) {
    Start({{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_MBX_LATENCY_US", "0"}});
    // The two patterns differ in every byte, so data that leaked from one channel into the other
    // would show.
    uint8_t abOut[8] = {1, 2, 3, 4, 5, 6, 7, 8}, abOther[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(sim::xChannelIOWrite(ahChannel[0], 0, 0, 8, abOut, 5000), sim::kOk);
    ASSERT_EQ(sim::xChannelIOWrite(ahChannel[1], 0, 0, 8, abOther, 5000), sim::kOk);
    // Gives the peers time to send the outputs back as inputs. The reads after it use timeout 0
    // and take what is there.
    SleepMs(30);
    uint8_t abIn[8] = {};
    ASSERT_EQ(sim::xChannelIORead(ahChannel[1], 0, 0, 8, abIn, 0), sim::kOk);
    EXPECT_EQ(std::memcmp(abIn, abOther, 8), 0) << "each channel's peer echoes its own outputs";
    // abIn still holds the nines of channel 1, so a read that left the buffer unchanged would fail
    // the comparison.
    ASSERT_EQ(sim::xChannelIORead(ahChannel[0], 0, 0, 8, abIn, 0), sim::kOk);
    EXPECT_EQ(std::memcmp(abIn, abOut, 8), 0);

    // Its own mailbox, host state and information.
    Packet tPacket{};
    tPacket.id = 5;
    ASSERT_EQ(sim::xChannelPutPacket(ahChannel[1], &tPacket, 0), sim::kOk);
    // The packet went in on channel 1 with a latency of 0, so 20 ms are enough to show that its
    // answer does not turn up on channel 0.
    EXPECT_EQ(sim::xChannelGetPacket(ahChannel[0], sizeof(tPacket), &tPacket, 20), sim::kErrReceiveTimeout);
    ASSERT_EQ(sim::xChannelGetPacket(ahChannel[1], sizeof(tPacket), &tPacket, 1000), sim::kOk);
    EXPECT_EQ(tPacket.id, 5u);
    ASSERT_EQ(sim::xChannelHostState(ahChannel[1], 1, nullptr, 0), sim::kOk);
    // Only channel 1 was made ready, so channel 0 still reports 0.
    EXPECT_EQ(HostState(0), 0u);
    uint8_t abInfo[164] = {};
    ASSERT_EQ(sim::xChannelInfo(ahChannel[1], sizeof(abInfo), abInfo), sim::kOk);
    EXPECT_STREQ(reinterpret_cast<char*>(abInfo + 49), "morZ Cyclic Device");

    // The alias opens the same board: its channel shares the state.
    Handle hAlias = nullptr;
    ASSERT_EQ(sim::xChannelOpen(hDriver, "PressLine1", 1, &hAlias), sim::kOk);
    uint32_t ulState = 99;
    // The 1 was set through ahChannel[1], so reading it back here shows that both names lead to
    // the same channel.
    ASSERT_EQ(sim::xChannelHostState(hAlias, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 1u);
    EXPECT_EQ(sim::xChannelClose(hAlias), sim::kOk);
    // The alias has to match as a whole, and a shortened one is an unknown board.
    EXPECT_EQ(sim::xChannelOpen(hDriver, "PressLine", 1, &hAlias), sim::kErrUnknownBoard);
    // The channels are numbered 0 and 1, which makes 2 the first number refused.
    EXPECT_EQ(sim::xChannelOpen(hDriver, "morZ0", 2, &hAlias), sim::kErrInvalidChannel);
}

}  // namespace
