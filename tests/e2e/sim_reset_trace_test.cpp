// The simulated driver library called directly: resets and the host
// watchdog time leave their lines in the board's trace.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Handle = void*;

void SetEnv(const char* szName, const std::string& zValue) {
#if defined(_WIN32)
    _putenv_s(szName, zValue.c_str());
#else
    setenv(szName, zValue.c_str(), 1);
#endif
}

template <typename TFn>
void Bind(void* pvLib, const char* szName, TFn* ppfn) {
    void* pv = e2e::LibraryEntry(pvLib, szName);
    ASSERT_NE(pv, nullptr) << szName;
    std::memcpy(ppfn, &pv, sizeof(pv));
}

const char* const kaszSettings[] = {"MORZ_SIM_TRACE", "MORZ_SIM_RESET_US", "MORZ_SIM_STARTUP_US", "MORZ_SIM_FAULTS"};

TEST(SimResetTrace, ResetsAndTheWatchdogTimeAreBoardEventsOfTheTrace) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zTrace = zDir + "/trace";
    for (const char* sz : kaszSettings) SetEnv(sz, "");
    SetEnv("MORZ_SIM_TRACE", zTrace);
    SetEnv("MORZ_SIM_RESET_US", "2000");
    SetEnv("MORZ_SIM_STARTUP_US", "0");
    void* pvLib = e2e::OpenLibrary(e2e::SimPath());
    ASSERT_NE(pvLib, nullptr);

    uint32_t (*morZInitDriver)(void*) = nullptr;
    uint32_t (*morZDeinitDriver)() = nullptr;
    uint32_t (*xDriverOpen)(Handle*) = nullptr;
    uint32_t (*xDriverRestartDevice)(Handle, const char*, void*) = nullptr;
    uint32_t (*xSysdeviceOpen)(Handle, const char*, Handle*) = nullptr;
    uint32_t (*xSysdeviceBootstart)(Handle, uint32_t) = nullptr;
    uint32_t (*xChannelOpen)(Handle, const char*, uint32_t, Handle*) = nullptr;
    uint32_t (*xChannelReset)(Handle, uint32_t, uint32_t) = nullptr;
    uint32_t (*xChannelWatchdog)(Handle, uint32_t, uint32_t*) = nullptr;
    Bind(pvLib, "morZInitDriver", &morZInitDriver);
    Bind(pvLib, "morZDeinitDriver", &morZDeinitDriver);
    Bind(pvLib, "xDriverOpen", &xDriverOpen);
    Bind(pvLib, "xDriverRestartDevice", &xDriverRestartDevice);
    Bind(pvLib, "xSysdeviceOpen", &xSysdeviceOpen);
    Bind(pvLib, "xSysdeviceBootstart", &xSysdeviceBootstart);
    Bind(pvLib, "xChannelOpen", &xChannelOpen);
    Bind(pvLib, "xChannelReset", &xChannelReset);
    Bind(pvLib, "xChannelWatchdog", &xChannelWatchdog);

    static uint8_t abInit[40];
    Handle hDriver = nullptr, hSys = nullptr, hChannel = nullptr;
    ASSERT_EQ(morZInitDriver(abInit), 0u);
    ASSERT_EQ(xDriverOpen(&hDriver), 0u);
    ASSERT_EQ(xSysdeviceOpen(hDriver, "morZ0", &hSys), 0u);
    ASSERT_EQ(xChannelOpen(hDriver, "morZ0", 1, &hChannel), 0u);
    EXPECT_EQ(xChannelReset(hChannel, 2, 1000), 0u);
    EXPECT_EQ(xSysdeviceBootstart(hSys, 1000), 0u);
    EXPECT_EQ(xDriverRestartDevice(hDriver, "PressLine1", nullptr), 0u);
    uint32_t ulMs = 300;
    EXPECT_EQ(xChannelWatchdog(hChannel, 1, &ulMs), 0u);
    ulMs = 0;
    EXPECT_EQ(xChannelWatchdog(hChannel, 2, &ulMs), 0u);
    EXPECT_EQ(morZDeinitDriver(), 0u);
    e2e::CloseLibrary(pvLib);
    for (const char* sz : kaszSettings) SetEnv(sz, "");

    std::string zText = e2e::ReadFile(zTrace);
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
        EXPECT_NE(zText.find(sz), std::string::npos) << sz << "\n" << zText;
    }
    e2e::RemoveTree(zDir);
}

}  // namespace
