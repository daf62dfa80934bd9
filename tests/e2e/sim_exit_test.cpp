// An application that ends, or unloads the simulated driver, without
// de-initialising it: the board is running (both channels cycling, callbacks
// being delivered, a trace being written) and the process must still end
// cleanly. Each case runs in a child process of its own.
#include "process_runner.h"
#include "set_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

namespace {

using Handle = void*;
using Callback = void (*)(uint32_t, uint32_t, void*, void*);

constexpr uint32_t kNotifySync = 7;
constexpr uint32_t kNotifyPd0In = 3;

std::atomic<int> g_nCallbacks{0};
std::atomic<bool> g_bInCallback{false};
std::atomic<bool> g_bHoldCallback{false};

void CountingCallback(uint32_t, uint32_t, void*, void*) {
    g_nCallbacks++;
}

// Stays inside the callback while the test holds it.
void HoldingCallback(uint32_t, uint32_t, void*, void*) {
    g_bInCallback = true;
    while (g_bHoldCallback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_bInCallback = false;
}

// Load the driver, initialise it, open both channels and register a
// callback on each, and wait until callbacks flow. Returns the library.
void* StartBoard(Callback pfnCallback) {
    void* pvLib = e2e::OpenLibrary(e2e::SimPath());
    if (pvLib == nullptr) std::_Exit(10);
    static uint8_t abInit[40];
    Handle hDriver = nullptr;
    if (e2e::LibraryEntryAs<uint32_t (*)(void*)>(pvLib, "morZInitDriver")(abInit) != 0) std::_Exit(11);
    if (e2e::LibraryEntryAs<uint32_t (*)(Handle*)>(pvLib, "xDriverOpen")(&hDriver) != 0) std::_Exit(12);
    auto pfnOpen = e2e::LibraryEntryAs<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>(pvLib, "xChannelOpen");
    auto pfnRegister = e2e::LibraryEntryAs<uint32_t (*)(Handle, uint32_t, Callback, void*)>(pvLib, "xChannelRegisterNotification");
    for (uint32_t ulChannel = 0; ulChannel < 2; ulChannel++) {
        Handle hChannel = nullptr;
        if (pfnOpen(hDriver, "morZ0", ulChannel, &hChannel) != 0) std::_Exit(13);
        if (pfnRegister(hChannel, kNotifySync, pfnCallback, nullptr) != 0) std::_Exit(14);
        if (pfnRegister(hChannel, kNotifyPd0In, pfnCallback, nullptr) != 0) std::_Exit(14);
    }
    return pvLib;
}

// Ends the process from inside the callback, on the driver's thread.
void ExitingCallback(uint32_t, uint32_t, void*, void*) {
    std::exit(0);
}

void WaitFor(const std::atomic<bool>& b) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!b.load()) {
        if (std::chrono::steady_clock::now() > tEnd) std::_Exit(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void WaitForCallbacks(int n) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_nCallbacks.load() < n) {
        if (std::chrono::steady_clock::now() > tEnd) std::_Exit(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// How the application ends.
enum class Ending { kExit, kUnloadThenExit, kUnloadFromThreadInCallback, kExitFromCallback };

void RunAndEnd(Ending e) {
    if (e == Ending::kExitFromCallback) {
        StartBoard(ExitingCallback);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(20);  // no callback came
    }
    if (e == Ending::kUnloadFromThreadInCallback) {
        g_bHoldCallback = true;
        void* pvLib = StartBoard(HoldingCallback);
        WaitFor(g_bInCallback);
        // Another thread unloads the library while the callback runs; the
        // callback is let go a little later.
        std::thread tUnload([pvLib] { e2e::CloseLibrary(pvLib); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_bHoldCallback = false;
        tUnload.join();
        std::exit(0);
    }
    void* pvLib = StartBoard(CountingCallback);
    WaitForCallbacks(20);
    if (e == Ending::kUnloadThenExit) e2e::CloseLibrary(pvLib);
    std::exit(0);
}

struct EndCase {
    const char* szName;
    Ending eEnding;
    const char* szIoMode;
};

void PrintTo(const EndCase& t, std::ostream* pOut) {
    *pOut << t.szName;
}

class SimExitTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SimExitTest, EndsCleanlyWithoutDeinit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndCase& t = GetParam();
    std::string zTrace = e2e::MakeTempDir();
    SetEnv("MORZ_SIM_IO_MODE", t.szIoMode);
    SetEnv("MORZ_SIM_CYCLE_US", "1000");
    SetEnv("MORZ_SIM_TRACE", zTrace + "/trace.txt");
    EXPECT_EXIT(RunAndEnd(t.eEnding), ::testing::ExitedWithCode(0), "") << t.szName;
    SetEnv("MORZ_SIM_IO_MODE", "");
    SetEnv("MORZ_SIM_CYCLE_US", "");
    SetEnv("MORZ_SIM_TRACE", "");
    e2e::RemoveTree(zTrace);
}

INSTANTIATE_TEST_SUITE_P(Endings, SimExitTest,
                         ::testing::Values(EndCase{"exit", Ending::kExit, "device"},
                                           EndCase{"unload, then exit", Ending::kUnloadThenExit, "device"},
                                           EndCase{"unload from a thread while a callback runs",
                                                   Ending::kUnloadFromThreadInCallback, "device"},
                                           EndCase{"exit from inside a callback", Ending::kExitFromCallback, "device"}),
                         [](const ::testing::TestParamInfo<EndCase>& t) {
                             return std::to_string(t.index);
                         });

}  // namespace
