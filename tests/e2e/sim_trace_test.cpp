// The simulated board's trace of a whole run of the program: every line in
// the shared format, the calls with what the board wrote back, the
// firmware's own events and the callbacks on the firmware's thread.
#include "process_runner.h"
#include "report_lines.h"
#include "set_env.h"
#include "trace_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

// "<time> <thread> <kind> <body>" with a kind that the simulator writes.
bool IsRecordLine(const std::string& zLine) {
    std::istringstream in(zLine);
    std::string zTime, zThread, zKind, zBody;
    if (!(in >> zTime >> zThread >> zKind >> zBody)) return false;
    if (zTime.find_first_not_of("0123456789") != std::string::npos) return false;
    bool bThread = zThread == "main" || zThread == "driver" ||
                   (zThread.rfind("thread-", 0) == 0 && zThread.size() > 7 &&
                    zThread.find_first_not_of("0123456789", 7) == std::string::npos);
    return bThread && (zKind == "call" || zKind == "callback" || zKind == "board");
}

TEST(SimTrace, ANormalRunIsTracedInTheSharedFormat) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zTrace = zDir + "/trace";
    e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {}, {{"MORZ_SIM_FAULTS", ""}, {"MORZ_SIM_TRACE", zTrace}});
    ASSERT_EQ(r.iExitCode, 0);
    std::string zText = e2e::ReadFile(zTrace);

    // Every line: the header, or "<time> <thread> <kind> <body>".
    std::istringstream in(zText);
    std::string zLine;
    std::vector<std::string> azBoard, azCallbacks;
    size_t nLines = 0;
    while (std::getline(in, zLine)) {
        if (nLines++ == 0) {
            EXPECT_EQ(zLine.rfind("# morz-trace 1 sim pid=", 0), 0u) << zLine;
            continue;
        }
        ASSERT_TRUE(IsRecordLine(zLine)) << zLine;
        if (zLine.find(" board ") != std::string::npos) azBoard.push_back(zLine);
        if (zLine.find(" callback ") != std::string::npos) azCallbacks.push_back(zLine);
    }

    // The calls come from the main thread, the sync answers from the
    // callback on the firmware's thread; with their outputs.
    std::vector<trace::Call> aCalls = trace::Parse(zText);
    ASSERT_FALSE(aCalls.empty());
    bool bChannelHandle = false, bPacketHeader = false, bState = false;
    for (const trace::Call& t : aCalls) {
        EXPECT_EQ(t.zThread, t.zEntry == "xChannelSyncState" ? "driver" : "main") << t.zEntry;
        if (t.zEntry == "xChannelOpen") bChannelHandle = t.zOutputs.rfind("hChannel=0x", 0) == 0;
        if (t.zEntry == "xChannelGetPacket") bPacketHeader = t.zOutputs.find("sta=0xC0000004, cmd=1") != std::string::npos;
        if (t.zEntry == "xChannelHostState" && t.zOutputs == "state=1") bState = true;
    }
    EXPECT_TRUE(bChannelHandle);
    EXPECT_TRUE(bPacketHeader);
    EXPECT_TRUE(bState);

    // The firmware's events and the callbacks, on its own thread.
    auto HasBoard = [&](const std::string& zWhat) {
        for (const std::string& z : azBoard) {
            if (z.find(zWhat) != std::string::npos) return true;
        }
        return false;
    };
    for (const char* sz : {"driver board power-on ", "driver board state channel=0 from=stopped to=starting",
                           "driver board state channel=0 from=starting to=running", "driver board confirmation ",
                           "driver board notify channel=0 notification=7", "driver board power-off"}) {
        EXPECT_TRUE(HasBoard(sz)) << sz;
    }
    ASSERT_FALSE(azCallbacks.empty());
    for (const std::string& z : azCallbacks) EXPECT_NE(z.find(" driver callback notify("), std::string::npos) << z;
    e2e::RemoveTree(zDir);
}

// A trace that cannot be written costs the run nothing but one line on
// standard error: the report is the one of a run without a trace.
TEST(SimTrace, APathThatCannotBeOpenedIsReportedOnceAndTheReportStaysTheSame) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zTrace = zDir + "/no-such-folder/trace";
    e2e::RunResult tPlain = e2e::RunProgram(e2e::DemoPath(), {}, {{"MORZ_SIM_FAULTS", ""}});
    e2e::RunResult tTraced =
        e2e::RunProgram(e2e::DemoPath(), {}, {{"MORZ_SIM_FAULTS", ""}, {"MORZ_SIM_TRACE", zTrace}});
    EXPECT_EQ(tTraced.iExitCode, 0);
    EXPECT_EQ(std::count(tTraced.zError.begin(), tTraced.zError.end(), '\n'), 1) << tTraced.zError;
    EXPECT_NE(tTraced.zError.find("cannot open the trace file " + zTrace), std::string::npos) << tTraced.zError;
    std::string zDiff = e2e::DiffTexts(e2e::DropCallbackLines(tPlain.zOutput), e2e::DropCallbackLines(tTraced.zOutput));
    EXPECT_TRUE(zDiff.empty()) << zDiff;
    e2e::RemoveTree(zDir);
}

// The board's own lines reach the trace while the firmware thread is held
// inside a callback: the calls that make them write them, and nothing piles
// up for the firmware thread to write later.
std::atomic<bool> g_bHeld{false};
std::atomic<bool> g_bHold{true};

void HoldingCallback(uint32_t, uint32_t, void*, void*) {
    g_bHeld = true;
    while (g_bHold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SimTrace, BoardLinesDoNotWaitForAFirmwareThreadInsideACallback) {
    using Handle = void*;
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zTrace = zDir + "/trace";
    SetEnv("MORZ_SIM_TRACE", zTrace);
    SetEnv("MORZ_SIM_MBX_LATENCY_US", "0");
    void* pvLib = e2e::OpenLibrary(e2e::SimPath());
    ASSERT_NE(pvLib, nullptr);
    static uint8_t abInit[40];
    Handle hDriver = nullptr, hChannel = nullptr;
    ASSERT_EQ(e2e::LibraryEntryAs<uint32_t (*)(void*)>(pvLib, "morZInitDriver")(abInit), 0u);
    ASSERT_EQ(e2e::LibraryEntryAs<uint32_t (*)(Handle*)>(pvLib, "xDriverOpen")(&hDriver), 0u);
    ASSERT_EQ(e2e::LibraryEntryAs<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>(pvLib, "xChannelOpen")(hDriver, "morZ0", 0,
                                                                                                  &hChannel),
              0u);
    using Callback = void (*)(uint32_t, uint32_t, void*, void*);
    ASSERT_EQ(e2e::LibraryEntryAs<uint32_t (*)(Handle, uint32_t, Callback, void*)>(pvLib, "xChannelRegisterNotification")(
                  hChannel, 7, HoldingCallback, nullptr),
              0u);
    // A write raises the sync event: the firmware thread is held in its callback.
    uint8_t ab[4] = {};
    auto pfnWrite = e2e::LibraryEntryAs<uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t)>(pvLib, "xChannelIOWrite");
    ASSERT_EQ(pfnWrite(hChannel, 0, 0, 4, ab, 1000), 0u);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_bHeld.load() && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_bHeld.load());

    constexpr int kPairs = 500;
    auto pfnPut = e2e::LibraryEntryAs<uint32_t (*)(Handle, void*, uint32_t)>(pvLib, "xChannelPutPacket");
    auto pfnGet = e2e::LibraryEntryAs<uint32_t (*)(Handle, uint32_t, void*, uint32_t)>(pvLib, "xChannelGetPacket");
    std::vector<uint8_t> abPacket(1596, 0);
    for (int i = 0; i < kPairs; i++) {
        ASSERT_EQ(pfnPut(hChannel, abPacket.data(), 1000), 0u);
        ASSERT_EQ(pfnGet(hChannel, static_cast<uint32_t>(abPacket.size()), abPacket.data(), 1000), 0u);
    }
    std::string zText = e2e::ReadFile(zTrace);
    size_t nConfirmations = 0;
    for (size_t i = zText.find(" driver board confirmation "); i != std::string::npos;
         i = zText.find(" driver board confirmation ", i + 1)) {
        nConfirmations++;
    }
    EXPECT_GE(nConfirmations, static_cast<size_t>(kPairs)) << "written while the firmware thread is held";

    g_bHold = false;
    EXPECT_EQ(e2e::LibraryEntryAs<uint32_t (*)()>(pvLib, "morZDeinitDriver")(), 0u);
    e2e::CloseLibrary(pvLib);
    SetEnv("MORZ_SIM_TRACE", "");
    SetEnv("MORZ_SIM_MBX_LATENCY_US", "");
    e2e::RemoveTree(zDir);
}

}  // namespace
