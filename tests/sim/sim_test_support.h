// Helpers of the simulated board's in-process tests: its settings in the
// environment, waits that only guard against a failure (never a measured
// time) and a mailbox packet.
#pragma once

#include "../support/set_env.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace simtest {

using Clock = std::chrono::steady_clock;
using e2e::SetEnv;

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

}  // namespace simtest
