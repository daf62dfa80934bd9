// Helpers shared by the simulator's in-process tests: its settings in the
// environment, and a guarded wait for the firmware thread.
#pragma once

#include "set_env.h"
#include "sim_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace simtest {

using ::SetEnv;

// The board's settings; empty means the default.
const char* const kaszSettings[] = {"MORZ_SIM_CYCLE_US",     "MORZ_SIM_STARTUP_US",     "MORZ_SIM_AUTOSTART",
                                    "MORZ_SIM_WATCHDOG_MS",  "MORZ_SIM_MBX_LATENCY_US", "MORZ_SIM_MBX_DEPTH",
                                    "MORZ_SIM_SYSDEV_LATENCY_US", "MORZ_SIM_IO_MODE",
                                    "MORZ_SIM_RESET_US"};

inline void ClearSettings() {
    for (const char* sz : kaszSettings) SetEnv(sz, "");
}

using Clock = std::chrono::steady_clock;

inline int64_t MillisSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline void SleepMs(int n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}

// Header words of a mailbox packet; the data area follows.
struct Packet {
    uint32_t dest, src, destId, srcId, len, id, sta, cmd, ext, rout;
    uint8_t data[1556];
};

// A failure guard for waits on the firmware thread, never a measured time.
template <typename TDone>
bool WaitUntil(TDone bDone) {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bDone()) {
        if (std::chrono::steady_clock::now() > tDeadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The board powered on with some settings (the others at their
// defaults), the driver and channel 0 of "morZ0" open; powered off after
// the test.
class PoweredBoard : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::string>& mSettings = {}) {
        ClearSettings();
        for (const auto& t : mSettings) SetEnv(t.first, t.second);
        static char acInit[40];
        ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
        ASSERT_EQ(sim::xDriverOpen(&hDriver), sim::kOk);
        ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hChannel), sim::kOk);
    }
    void TearDown() override {
        sim::morZDeinitDriver();
        ClearSettings();
    }

    // A u32 of the common status block.
    uint32_t CommonWord(uint32_t ulOffset) {
        uint32_t ul = 0xFFFFFFFF;
        EXPECT_EQ(sim::xChannelCommonStatusBlock(hChannel, 1, ulOffset, 4, &ul), sim::kOk);
        return ul;
    }

    sim::Handle hDriver = nullptr;
    sim::Handle hChannel = nullptr;
};

}  // namespace simtest
