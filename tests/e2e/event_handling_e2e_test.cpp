// The event handling demonstration against the simulated board, and the
// simulator's notification thread driven through its exports.
#include "process_runner.h"
#include "sim_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The demonstration prints nothing else of its own: with the callback lines taken out, its section
// must equal this banner exactly, carriage return included.
const std::string kEventBanner = "\n--- Event handling demo ---\r\n";
const std::string kNextBanner = "\n--- ";  // the next demonstration's banner begins so

const std::set<std::string> kCallbackLines = {
    "EventCallback(): MORZ_NOTIFY_RX_MBX_FULL",
    "EventCallback(): MORZ_NOTIFY_TX_MBX_EMPTY",
    "EventCallback(): MORZ_NOTIFY_PD0_IN",
    "EventCallback(): MORZ_NOTIFY_PD0_OUT",
    "SyncCallback()",
};

// Tests the prefix alone, so a line that starts like a callback but ends garbled is still
// collected, and the exact comparison with kCallbackLines then rejects it.
bool IsCallbackLine(const std::string& zLine) {
    return zLine.rfind("EventCallback(", 0) == 0 || zLine.rfind("SyncCallback(", 0) == 0;
}

// The event demonstration's part of a run, split into its own text and the
// callback lines, which may fall anywhere in it.
struct EventSection {
    // When false, the other fields are empty too, zOutside included, so check it before them.
    bool bFound = false;
    std::string zOwn;                    // the section without callback lines
    std::vector<std::string> azCallbacks;
    std::string zOutside;                // the rest of the report
};

// Cuts the section from its banner up to the next one, or to the end of the output, then sorts it
// line by line. A line torn at its start matches no callback prefix and stays in zOwn, where the
// comparison with the banner shows it.
EventSection SplitEventSection(const std::string& zOutput) {
    EventSection t;
    size_t iStart = zOutput.find(kEventBanner);
    if (iStart == std::string::npos) return t;
    // The search starts past the event banner because that banner itself begins with kNextBanner;
    // from iStart it would match at once and leave an empty section.
    size_t iEnd = zOutput.find(kNextBanner, iStart + kEventBanner.size());
    if (iEnd == std::string::npos) iEnd = zOutput.size();
    t.bFound = true;
    t.zOutside = zOutput.substr(0, iStart) + zOutput.substr(iEnd);
    std::string zSection = zOutput.substr(iStart, iEnd - iStart);
    size_t i = 0;
    while (i < zSection.size()) {
        size_t iEol = zSection.find('\n', i);
        size_t nLine = iEol == std::string::npos ? zSection.size() - i : iEol - i;
        std::string zLine = zSection.substr(i, nLine);
        // A last line without a newline counts as own text even if it begins like a callback, so
        // output cut off in mid-line is noticed.
        if (iEol != std::string::npos && IsCallbackLine(zLine)) {
            t.azCallbacks.push_back(zLine);
        } else {
            t.zOwn += zSection.substr(i, iEol == std::string::npos ? nLine : nLine + 1);
        }
        // Steps over the newline as well: "SyncCallback()" has 14 characters, so i moves on by 15.
        // After an unterminated last line i lands one past the size, which ends the loop.
        i += nLine + 1;
    }
    return t;
}

TEST(EventHandlingEndToEnd, OwnLinesInOrderAndTheCallbackLinesAppear) {
    e2e::RunResult r = e2e::RunProgram(e2e::DemoPath());
    ASSERT_EQ(r.iExitCode, 0) << r.zOutput;
    EventSection t = SplitEventSection(r.zOutput);
    ASSERT_TRUE(t.bFound) << r.zOutput;

    EXPECT_EQ(e2e::DiffTexts(kEventBanner, t.zOwn), "");
    // The set drops repeats, so how often a callback fires doesn't matter, but each of the five
    // must appear at least once.
    std::set<std::string> aSeen(t.azCallbacks.begin(), t.azCallbacks.end());
    EXPECT_EQ(aSeen, kCallbackLines);
    EXPECT_EQ(t.zOutside.find("Callback("), std::string::npos) << "a callback outside its registrations";
}

TEST(EventHandlingEndToEnd, RepeatedRunsShowNoTornLineAndNoLateCallback) {
    // The runs spend their time in the program's fixed pauses, so they run
    // side by side: twenty runs take about as long as one.
    constexpr int kRuns = 20;
    std::vector<std::future<e2e::RunResult>> aRuns;
    for (int iRun = 0; iRun < kRuns; iRun++) {
        // The explicit async policy matters: a deferred run would start only at its get(), putting
        // the runs one after another.
        aRuns.push_back(std::async(std::launch::async, [] { return e2e::RunProgram(e2e::DemoPath()); }));
    }
    for (int iRun = 0; iRun < kRuns; iRun++) {
        SCOPED_TRACE(iRun);
        e2e::RunResult r = aRuns[static_cast<size_t>(iRun)].get();
        ASSERT_EQ(r.iExitCode, 0) << r.zOutput;
        EventSection t = SplitEventSection(r.zOutput);
        ASSERT_TRUE(t.bFound) << r.zOutput;
        ASSERT_EQ(e2e::DiffTexts(kEventBanner, t.zOwn), "");
        for (const std::string& zLine : t.azCallbacks) {
            // Only the form of each line is checked here; a run need not show all five.
            EXPECT_EQ(kCallbackLines.count(zLine), 1u) << "torn line: " << zLine;
        }
        ASSERT_EQ(t.zOutside.find("Callback("), std::string::npos) << r.zOutput;
    }
}

using Handle = void*;
using Callback = void (*)(uint32_t, uint32_t, void*, void*);

// A registration's own record: the callback counts calls and the calls
// made while the registration was not in force.
struct InForce {
    // Atomic because the test thread changes it while the simulator's notification thread may be
    // reading it through the callback.
    std::atomic<bool> bInForce{false};
    std::atomic<int> nCalls{0};
    std::atomic<int> nLate{0};
    std::atomic<uint32_t> ulSyncFailures{0};
    Handle hChannel = nullptr;
    uint32_t (*pfnSync)(Handle, uint32_t, uint32_t, uint32_t*) = nullptr;
};

void CheckingCallback(uint32_t ulNotification, uint32_t, void*, void* pvUser) {
    InForce* pt = static_cast<InForce*>(pvUser);
    // Read first, so that a call counts as late by the state at its start, not by what changes
    // while it runs.
    if (!pt->bInForce.load()) pt->nLate++;
    if (ulNotification == 7) {
        uint32_t ulValue = 0;
        // Calls back into the driver from inside a notification. A failure is only counted here
        // and checked once all rounds are over.
        if (pt->pfnSync(pt->hChannel, 2, 10, &ulValue) != 0) pt->ulSyncFailures++;
    }
    pt->nCalls++;
}

TEST(SimulatorStress, RegisterTrafficUnregisterAndCloseManyTimes) {
    e2e::SimLibrary tLib;
    ASSERT_TRUE(tLib.Loaded()) << e2e::SimPath();
    auto pfnInit = tLib.Entry<uint32_t (*)(void*)>("morZInitDriver");
    auto pfnDeinit = tLib.Entry<uint32_t (*)()>("morZDeinitDriver");
    auto pfnDriverOpen = tLib.Entry<uint32_t (*)(Handle*)>("xDriverOpen");
    auto pfnDriverClose = tLib.Entry<uint32_t (*)(Handle)>("xDriverClose");
    auto pfnOpen = tLib.Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>("xChannelOpen");
    auto pfnClose = tLib.Entry<uint32_t (*)(Handle)>("xChannelClose");
    auto pfnPut = tLib.Entry<uint32_t (*)(Handle, void*, uint32_t)>("xChannelPutPacket");
    auto pfnGet = tLib.Entry<uint32_t (*)(Handle, uint32_t, void*, uint32_t)>("xChannelGetPacket");
    auto pfnRead = tLib.Entry<uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t)>("xChannelIORead");
    auto pfnWrite = tLib.Entry<uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t)>("xChannelIOWrite");
    auto pfnRegister = tLib.Entry<uint32_t (*)(Handle, uint32_t, Callback, void*)>("xChannelRegisterNotification");
    auto pfnUnregister = tLib.Entry<uint32_t (*)(Handle, uint32_t)>("xChannelUnregisterNotification");
    auto pfnSync = tLib.Entry<uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t*)>("xChannelSyncState");

    uint32_t aulInit[10] = {1, 15, 500};
    ASSERT_EQ(pfnInit(aulInit), 0u);
    Handle hDriver = nullptr;
    ASSERT_EQ(pfnDriverOpen(&hDriver), 0u);
    const uint32_t aulNumbers[] = {1, 2, 3, 5, 7};
    std::vector<std::unique_ptr<InForce>> apAll;  // kept to the end: a late call finds its record
    uint8_t abPacket[1596];
    for (int iRound = 0; iRound < 200; iRound++) {
        Handle hChannel = nullptr;
        ASSERT_EQ(pfnOpen(hDriver, "morZ0", 0, &hChannel), 0u);
        std::vector<InForce*> apRound;
        for (uint32_t ulN : aulNumbers) {
            apAll.push_back(std::make_unique<InForce>());
            InForce* pt = apAll.back().get();
            pt->hChannel = hChannel;
            pt->pfnSync = pfnSync;
            // Set before registering, since a notification may arrive before pfnRegister returns
            // and would otherwise count as late.
            pt->bInForce = true;
            ASSERT_EQ(pfnRegister(hChannel, ulN, CheckingCallback, pt), 0u);
            apRound.push_back(pt);
        }
        for (int iCycle = 0; iCycle < 3; iCycle++) {
            std::memset(abPacket, 0, sizeof(abPacket));
            // The four calls only make traffic for the notifications; their statuses are ignored,
            // so a refused call doesn't end the test.
            pfnPut(hChannel, abPacket, 10);
            pfnRead(hChannel, 0, 0, sizeof(abPacket), abPacket, 10);
            pfnWrite(hChannel, 0, 0, sizeof(abPacket), abPacket, 10);
            pfnGet(hChannel, sizeof(abPacket), abPacket, 0);
        }
        // Odd rounds close the handle with two registrations in force.
        bool bByClose = iRound % 2 == 1;
        // An even round unregisters all five numbers; an odd one stops at i = 3, leaving 5 and 7
        // for pfnClose to end.
        for (size_t i = 0; i < 5 && !(bByClose && i >= 3); i++) {
            ASSERT_EQ(pfnUnregister(hChannel, aulNumbers[i]), 0u);
            // Cleared only after pfnUnregister has returned, so a callback still running during
            // that call isn't taken for a late one.
            apRound[i]->bInForce = false;
        }
        pfnClose(hChannel);
        // For the registrations ended by the close, the flag drops only now; for the others this
        // changes nothing.
        for (InForce* pt : apRound) pt->bInForce = false;
    }
    EXPECT_EQ(pfnDriverClose(hDriver), 0u);
    EXPECT_EQ(pfnDeinit(), 0u);

    // Summed after the driver is closed and de-initialised, so late calls from any of the 200
    // rounds, 1000 records in all, are included.
    int nCalls = 0;
    int nLate = 0;
    uint32_t ulSyncFailures = 0;
    for (const auto& pt : apAll) {
        nCalls += pt->nCalls.load();
        nLate += pt->nLate.load();
        ulSyncFailures += pt->ulSyncFailures.load();
    }
    EXPECT_EQ(nLate, 0);
    // Without this, a simulator that never notified would pass the two zero checks.
    EXPECT_GT(nCalls, 0);
    EXPECT_EQ(ulSyncFailures, 0u);
}

}  // namespace
