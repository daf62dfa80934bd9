// The simulated driver library called directly: resets and the host
// watchdog time leave their lines in the board's trace.
#include "process_runner.h"
#include "set_env.h"
#include "sim_library.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using Handle = void*;
using e2e::SetEnv;

// Cleared before and after the run, so that neither inherited values nor this test's own reach
// another run. The fault setting is only ever cleared here.
const char* const kaszSettings[] = {"MORZ_SIM_TRACE", "MORZ_SIM_RESET_US", "MORZ_SIM_STARTUP_US", "MORZ_SIM_FAULTS"};

TEST(SimResetTrace, ResetsAndTheWatchdogTimeAreBoardEventsOfTheTrace) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zTrace = zDir + "/trace";
    for (const char* sz : kaszSettings) SetEnv(sz, "");
    // The settings are in place before the library is loaded below.
    SetEnv("MORZ_SIM_TRACE", zTrace);
    SetEnv("MORZ_SIM_RESET_US", "2000");
    SetEnv("MORZ_SIM_STARTUP_US", "0");
    {
        // The inner block ends this object's life before the trace is read.
        e2e::SimLibrary tLib;
        ASSERT_TRUE(tLib.Loaded());
        auto morZInitDriver = tLib.Entry<uint32_t (*)(void*)>("morZInitDriver");
        auto morZDeinitDriver = tLib.Entry<uint32_t (*)()>("morZDeinitDriver");
        auto xDriverOpen = tLib.Entry<uint32_t (*)(Handle*)>("xDriverOpen");
        auto xDriverRestartDevice = tLib.Entry<uint32_t (*)(Handle, const char*, void*)>("xDriverRestartDevice");
        auto xSysdeviceOpen = tLib.Entry<uint32_t (*)(Handle, const char*, Handle*)>("xSysdeviceOpen");
        auto xSysdeviceBootstart = tLib.Entry<uint32_t (*)(Handle, uint32_t)>("xSysdeviceBootstart");
        auto xChannelOpen = tLib.Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>("xChannelOpen");
        auto xChannelReset = tLib.Entry<uint32_t (*)(Handle, uint32_t, uint32_t)>("xChannelReset");
        auto xChannelWatchdog = tLib.Entry<uint32_t (*)(Handle, uint32_t, uint32_t*)>("xChannelWatchdog");

        static uint8_t abInit[40];
        Handle hDriver = nullptr, hSys = nullptr, hChannel = nullptr;
        ASSERT_EQ(morZInitDriver(abInit), 0u);
        ASSERT_EQ(xDriverOpen(&hDriver), 0u);
        ASSERT_EQ(xSysdeviceOpen(hDriver, "morZ0", &hSys), 0u);
        // Only channel 1 is opened, yet a state line for channel 0 is expected too: the board-wide
        // resets must stop both channels.
        ASSERT_EQ(xChannelOpen(hDriver, "morZ0", 1, &hChannel), 0u);
        // The same handles go on being used after each reset, matching the handles=kept that the
        // trace must show.
        EXPECT_EQ(xChannelReset(hChannel, 2, 1000), 0u);
        EXPECT_EQ(xSysdeviceBootstart(hSys, 1000), 0u);
        // The restart names the board by its alias, and the trace must quote the name as the
        // caller passed it.
        EXPECT_EQ(xDriverRestartDevice(hDriver, "PressLine1", nullptr), 0u);
        uint32_t ulMs = 300;
        EXPECT_EQ(xChannelWatchdog(hChannel, 1, &ulMs), 0u);
        // Cleared so that the 300 of the first command cannot be left over in the variable when
        // the second one runs.
        ulMs = 0;
        EXPECT_EQ(xChannelWatchdog(hChannel, 2, &ulMs), 0u);
        EXPECT_EQ(morZDeinitDriver(), 0u);
    }
    for (const char* sz : kaszSettings) SetEnv(sz, "");

    std::string zText = e2e::ReadFile(zTrace);
    // Each piece is searched for on its own, so order and repetition are not checked. The time at
    // the start of a line varies and is left out. A closing newline pins the end of the line:
    // "ms=300\n" does not match a line ending in ms=3000.
    for (const char* sz : {
             " driver board reset kind=channel cause=host handles=kept channel=1\n",
             " driver board state channel=1 from=running to=stopped\n",
             " driver board reset-done kind=channel channel=1\n",
             " driver board state channel=1 from=stopped to=starting\n",
             " driver board reset kind=bootstart cause=host handles=kept\n",
             " driver board state channel=0 from=running to=stopped\n",
             " driver board reset-done kind=bootstart\n",
             " driver board reset kind=restart cause=host handles=kept\n",
             " driver board reset-done kind=restart\n",
             " driver board watchdog-time channel=1 ms=300\n",
             ", 2, 1000) = 0x00000000 ",
             ", \"PressLine1\", NULL) = 0x00000000 ",
             " -> ms=300\n",
         }) {
        // The whole trace is printed on a failure, because the folder that holds it is removed
        // below.
        EXPECT_NE(zText.find(sz), std::string::npos) << sz << "\n" << zText;
    }
    e2e::RemoveTree(zDir);
}

}  // namespace
