// Helpers of the simulated board's in-process tests: its settings in the
// environment, waits that only guard against a failure (never a measured
// time), a mailbox packet, and the board powered on with channel 0 open.
#pragma once

#include "set_env.h"
#include "sim_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace simtest {

using ::SetEnv;
using Clock = std::chrono::steady_clock;

inline int64_t MillisSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline void SleepMs(int n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

// A failure guard for waits on the firmware thread, never a measured time.
template <typename TDone>
bool WaitUntil(TDone bDone) {
    auto tDeadline = Clock::now() + std::chrono::seconds(20);
    while (!bDone()) {
        if (Clock::now() > tDeadline) return false;
        SleepMs(1);
    }
    return true;
}

// Run fn on a thread of its own and wait for it within the failure guard.
// A call that hangs cannot be taken back: the test program then reports
// it and ends, so that a hang fails within the test's own bound.
template <typename TFn>
void RunBounded(TFn fn) {
    std::atomic<bool> bDone{false};
    std::thread t([&] {
        fn();
        bDone = true;
    });
    if (!WaitUntil([&] { return bDone.load(); })) {
        std::fprintf(stderr, "%s: a call hangs; ending the test program\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::_Exit(1);
    }
    t.join();
}

// Every test of the board fails within its own bound: one that is still
// running after it (a firmware that spins holding the board lock blocks
// every call of the test for ever) is named on standard error and ends
// the test program, instead of hanging until the runner's time limit.
// The watcher keeps its state in objects that are never destroyed, since
// it runs until the program ends.
constexpr int kTestBoundSeconds = 120;
inline std::atomic<int64_t> g_llTestStartMs{0};
inline char g_azTestName[256];

inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

class TestBound : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& t) override {
        std::snprintf(g_azTestName, sizeof(g_azTestName), "%s.%s", t.test_suite_name(), t.name());
        g_llTestStartMs = SteadyMs();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { g_llTestStartMs = 0; }
};
inline const bool g_bTestBound = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestBound);
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int64_t llStart = g_llTestStartMs.load();
            if (llStart != 0 && SteadyMs() - llStart > int64_t{kTestBoundSeconds} * 1000) {
                std::fprintf(stderr, "%s: still running after %d s; ending the test program\n", g_azTestName,
                             kTestBoundSeconds);
                std::_Exit(1);
            }
        }
    }).detach();
    return true;
}();

// Header words of a mailbox packet; the data area follows.
struct Packet {
    uint32_t dest, src, destId, srcId, len, id, sta, cmd, ext, rout;
    uint8_t data[1556];
};

// The board's settings that the tests use, read at each power-on.
const char* const kaszSettings[] = {"MORZ_SIM_CYCLE_US",       "MORZ_SIM_STARTUP_US",        "MORZ_SIM_AUTOSTART",
                                    "MORZ_SIM_WATCHDOG_MS",    "MORZ_SIM_MBX_LATENCY_US",    "MORZ_SIM_MBX_DEPTH",
                                    "MORZ_SIM_SYSDEV_LATENCY_US", "MORZ_SIM_IO_MODE",        "MORZ_SIM_RESET_US"};

// Every setting back to its default, then those given.
inline void SetSettings(const std::map<std::string, std::string>& mSettings = {}) {
    for (const char* sz : kaszSettings) SetEnv(sz, "");
    for (const auto& t : mSettings) SetEnv(t.first, t.second);
}

// The board powered on with some settings (the others at their
// defaults), the driver and channel 0 of "morZ0" open; powered off after
// the test.
class PoweredBoard : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::string>& mSettings = {}) {
        SetSettings(mSettings);
        static char acInit[40];
        tPowerOn = Clock::now();
        ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
        ASSERT_EQ(sim::xDriverOpen(&hDriver), sim::kOk);
        ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hChannel), sim::kOk);
    }
    // The same on the test clock: board time stands still at 0 until the
    // test advances it (Advance), and every timer due by then has run when
    // Advance returns.
    void StartOnTestClock(const std::map<std::string, std::string>& mSettings = {}) {
        sim::UseTestClock(true);
        Start(mSettings);
    }
    static void Advance(int64_t llUs) { sim::AdvanceTestClock(llUs); }
    void TearDown() override {
        sim::morZDeinitDriver();
        sim::UseTestClock(false);
        SetSettings();
    }

    // A u32 of the common status block.
    uint32_t CommonWord(uint32_t ulOffset) {
        uint32_t ul = 0xFFFFFFFF;
        EXPECT_EQ(sim::xChannelCommonStatusBlock(hChannel, 1, ulOffset, 4, &ul), sim::kOk);
        return ul;
    }
    uint32_t CommState() { return CommonWord(4); }
    uint32_t BusCycles() { return CommonWord(24); }
    uint32_t Read(uint32_t ulTimeout) {
        uint8_t ab[4];
        return sim::xChannelIORead(hChannel, 0, 0, sizeof(ab), ab, ulTimeout);
    }

    Clock::time_point tPowerOn;
    sim::Handle hDriver = nullptr;
    sim::Handle hChannel = nullptr;
};
using SimBoardTest = PoweredBoard;

}  // namespace simtest
