// Faults that are states of the board, in-process: each one fired at a
// board time or at an entry's call, and the board's reaction as the host
// sees it through the channel's entries. Calls that must count for a fault
// go through the exported entries, which fire the faults; the others call
// the model directly.
#include "sim_faults.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

extern "C" {
uint32_t xChannelGetPacket(void* hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout);
uint32_t xChannelIORead(void* hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                        uint32_t ulTimeout);
}

namespace {

using namespace simtest;

constexpr uint32_t kCommStateOffline = 1, kCommStateOperate = 4;
constexpr uint32_t kCommCosError = 0x10;

class SimStateFaultTest : public SimBoardTest {
protected:
    void StartWith(const std::string& zFaults, const std::map<std::string, std::string>& mSettings = {}) {
        sim::SetFaults(zFaults);
        Start(mSettings);
    }
    void TearDown() override {
        SimBoardTest::TearDown();
        sim::SetFaults("");
    }
    uint32_t Put(uint32_t ulId, uint32_t ulCmd) {
        Packet t{};
        t.id = ulId;
        t.cmd = ulCmd;
        return sim::xChannelPutPacket(hChannel, &t, 10);
    }
    uint32_t Get(uint32_t ulTimeout, Packet* pt) {
        return sim::xChannelGetPacket(hChannel, sizeof(*pt), pt, ulTimeout);
    }
};

// The faults timed from power-on run on the test clock: the test's calls
// come at the board times it chooses, however loaded the machine.
TEST_F(SimStateFaultTest, ADroppedBusStopsTheDataUntilItRecoversAndStartsUpAgain) {
    sim::UseTestClock(true);
    StartWith("bus-drop@100ms=recover:200ms", {{"MORZ_SIM_STARTUP_US", "20000"}});
    Advance(20000);
    EXPECT_EQ(Read(0), sim::kOk);
    Advance(79999);
    EXPECT_EQ(CommState(), kCommStateOperate) << "just before the drop";
    Advance(1);
    EXPECT_EQ(CommState(), kCommStateOffline);
    EXPECT_EQ(CommonWord(8), sim::kCommErrorBusDrop);
    EXPECT_NE(CommonWord(0) & kCommCosError, 0u);
    EXPECT_EQ(Read(0), sim::kErrChannelBusDown);
    // The host declaring itself ready ends a watchdog error, not this one.
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    EXPECT_EQ(Read(0), sim::kErrChannelBusDown);
    // Recovery after 200 ms, then the start-up time: data flows again.
    Advance(200000 + 19999);
    EXPECT_EQ(Read(0), sim::kErrChannelNoCommunication) << "still starting up";
    Advance(1);
    EXPECT_EQ(Read(0), sim::kOk);
    EXPECT_EQ(CommState(), kCommStateOperate);
    EXPECT_EQ(CommonWord(8), 0u);
    EXPECT_EQ(CommonWord(36), 1u) << "one communication error";
}

TEST_F(SimStateFaultTest, ABusThatNeverRecoversFailsEveryWaitForData) {
    StartWith("bus-drop@xChannelIORead#2=never", {{"MORZ_SIM_STARTUP_US", "0"}});
    uint8_t ab[4];
    EXPECT_EQ(::xChannelIORead(hChannel, 0, 0, 4, ab, 1000), sim::kOk);
    auto t = Clock::now();
    EXPECT_EQ(::xChannelIORead(hChannel, 0, 0, 4, ab, 200), sim::kErrChannelBusDown);
    EXPECT_GE(MillisSince(t), 200);
    uint32_t ulState = 0;
    EXPECT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 100), sim::kErrChannelHostNotReady);
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    EXPECT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 100), sim::kErrChannelBusDown);
    EXPECT_EQ(CommState(), kCommStateOffline);
}

TEST_F(SimStateFaultTest, AStatusErrorShowsInTheCommonStatusBlockUntilCleared) {
    StartWith("status-error@50ms=0xC0000123, status-error@250ms=0", {{"MORZ_SIM_STARTUP_US", "0"}});
    ASSERT_TRUE(WaitUntil([&] { return CommonWord(8) == 0xC0000123u; }));
    EXPECT_GE(MillisSince(tPowerOn), 50);
    EXPECT_NE(CommonWord(0) & kCommCosError, 0u);
    // The communication goes on.
    EXPECT_EQ(CommState(), kCommStateOperate);
    EXPECT_EQ(Read(0), sim::kOk);
    ASSERT_TRUE(WaitUntil([&] { return CommonWord(8) == 0; }));
    EXPECT_GE(MillisSince(tPowerOn), 250);
    EXPECT_EQ(CommonWord(0) & kCommCosError, 0u);
}

TEST_F(SimStateFaultTest, AnExpiredWatchdogStopsTheDataUntilTheHostIsReadyAgain) {
    sim::UseTestClock(true);
    StartWith("watchdog-expire@100ms", {{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_WATCHDOG_MS", "60000"}});
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    EXPECT_EQ(Read(0), sim::kOk);
    Advance(99999);
    EXPECT_EQ(CommState(), kCommStateOperate);
    Advance(1);
    EXPECT_EQ(CommState(), kCommStateOffline);
    EXPECT_EQ(CommonWord(8), sim::kCommErrorWatchdog);
    EXPECT_EQ(Read(0), sim::kErrChannelWatchdog);
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    EXPECT_EQ(Read(0), sim::kOk);
    EXPECT_EQ(CommonWord(8), 0u);
}

TEST_F(SimStateFaultTest, ALateConfirmationMissesItsGetAndWaitsForTheNext) {
    StartWith("late-confirm@0ms=after:300ms");
    auto t = Clock::now();
    ASSERT_EQ(Put(7, 0x10), sim::kOk);
    Packet tAnswer{};
    EXPECT_EQ(Get(20, &tAnswer), sim::kErrReceiveTimeout);
    ASSERT_EQ(Get(5000, &tAnswer), sim::kOk);
    EXPECT_GE(MillisSince(t), 300);
    EXPECT_EQ(tAnswer.id, 7u);
    // Only the next answer was late.
    ASSERT_EQ(Put(8, 0x10), sim::kOk);
    ASSERT_EQ(Get(1000, &tAnswer), sim::kOk);
    EXPECT_EQ(tAnswer.id, 8u);
}

TEST_F(SimStateFaultTest, AMismatchedConfirmationNamesAnotherRequest) {
    StartWith("wrong-confirm@0ms");
    Packet tAnswer{};
    ASSERT_EQ(Put(7, 0x10), sim::kOk);
    ASSERT_EQ(Get(1000, &tAnswer), sim::kOk);
    EXPECT_EQ(tAnswer.id, 8u);
    EXPECT_EQ(tAnswer.cmd, 0x13u);
    ASSERT_EQ(Put(7, 0x10), sim::kOk);
    ASSERT_EQ(Get(1000, &tAnswer), sim::kOk);
    EXPECT_EQ(tAnswer.id, 7u);
    EXPECT_EQ(tAnswer.cmd, 0x11u);
}

// The board resets the channel by itself: the handles through it are
// invalid until closed, a call waiting through one ends, and a new handle
// finds the channel started up again.
TEST_F(SimStateFaultTest, AChannelResetInvalidatesItsHandlesAndTheChannelStartsAgain) {
    sim::UseTestClock(true);
    StartWith("channel-reset@200ms, xChannelGetPacket@1=0x800C0014/after:60s",
              {{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_RESET_US", "100000"}});
    EXPECT_EQ(Read(0), sim::kOk);
    Packet tAnswer{};
    sim::Handle h = hChannel;
    auto fGet = std::async(std::launch::async,
                           [h, &tAnswer] { return ::xChannelGetPacket(h, sizeof(tAnswer), &tAnswer, 0); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    Advance(200000);
    ASSERT_EQ(fGet.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the reset did not end the wait";
    EXPECT_EQ(fGet.get(), sim::kErrAborted);
    EXPECT_EQ(Read(0), sim::kErrHandleReset);
    EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk);
    ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hChannel), sim::kOk);
    EXPECT_EQ(Read(0), sim::kErrChannelNoCommunication) << "the firmware is not up yet";
    Advance(100000);
    EXPECT_EQ(Read(0), sim::kOk);
    EXPECT_EQ(CommState(), kCommStateOperate);
}

// An injected status with a delay: the call waits on the board, and a
// close or de-initialisation ends that wait as it ends any other.
TEST_F(SimStateFaultTest, ADelayedInjectedStatusWaitsAndIsWokenLikeAnyWait) {
    StartWith("xChannelGetPacket@1=0x800C0014/after:200ms, xChannelGetPacket@2=0x800C0014/after:60s,"
              "xChannelGetPacket@3=0x800C0014/after:60s");
    Packet tAnswer{};
    auto t = Clock::now();
    EXPECT_EQ(::xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 0), sim::kErrReceiveTimeout);
    EXPECT_GE(MillisSince(t), 200);

    t = Clock::now();
    auto tClosed = std::async(std::launch::async,
                              [&] { return ::xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 0); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    EXPECT_EQ(sim::xChannelClose(hChannel), sim::kOk);
    EXPECT_EQ(tClosed.get(), sim::kErrAborted);
    EXPECT_LT(MillisSince(t), 15000) << "the close did not end the wait";

    ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hChannel), sim::kOk);
    t = Clock::now();
    auto tDeinit = std::async(std::launch::async,
                              [&] { return ::xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 0); });
    ASSERT_TRUE(WaitUntil([] { return sim::WaitingCalls() == 1; }));
    EXPECT_EQ(sim::morZDeinitDriver(), sim::kOk);
    EXPECT_EQ(tDeinit.get(), sim::kErrAborted);
    EXPECT_LT(MillisSince(t), 15000) << "de-initialisation did not end the wait";
}

}  // namespace
