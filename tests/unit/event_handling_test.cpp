// The event handling demonstration and its two callbacks against the fake
// driver: the order of calls, every failure road, and callbacks arriving
// from a thread other than the demonstration's.
#include "demos/morz_demos.h"
#include "fixture.h"
#include "records/morz_records.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The number has eight hexadecimal digits, so it looks the same in both places where ErrorLine
// prints it.
constexpr uint32_t kFailure = 0xC0000123;

// This banner ends in "\r\n", unlike the plain line ends of the callbacks' lines, and it is
// compared byte for byte.
const char kBanner[] = "\n--- Event handling demo ---\r\n";

// The status appears twice, first without leading zeros and then padded to eight digits: 0x1 would
// give "0x1" and then "0x00000001".
std::string ErrorLine(uint32_t ulStatus) {
    char az[96];
    std::snprintf(az, sizeof(az), "Error: 0x%X, <fake description of 0x%08X>\n", ulStatus, ulStatus);
    return az;
}

// The number itself travels in the pointer. The result is no address and must not be read through.
void* UserPointer(uintptr_t u) { return reinterpret_cast<void*>(u); }

// The demonstration's own driver calls, without the error descriptions
// that ShowError asks for and the callbacks' sync answers.
std::vector<std::string> DemoCalls() {
    std::vector<std::string> az;
    for (const std::string& z : fake::Driver().azCalls) {
        // Leaving these two out gives one call list for the normal road and for runs with errors
        // or callbacks. Otherwise each reported error, and each answer from another thread, would
        // add entries at places that vary.
        if (z != "xDriverGetErrorDescription" && z != "xChannelSyncState") az.push_back(z);
    }
    return az;
}

// The list has 44 calls: the open, 5 registrations, 2 host-state calls, 10 cycles of 3, 5 removals
// and the close. Several failure tests expect the same list, which shows that their failures cut
// nothing short.
std::vector<std::string> NormalRoadCalls() {
    std::vector<std::string> az = {"xChannelOpen"};
    az.insert(az.end(), 5, "xChannelRegisterNotification");
    az.insert(az.end(), 2, "xChannelHostState");
    for (int i = 0; i < 10; i++) {
        az.insert(az.end(), {"xChannelPutPacket", "xChannelIORead", "xChannelIOWrite"});
    }
    az.insert(az.end(), 5, "xChannelUnregisterNotification");
    az.push_back("xChannelClose");
    return az;
}

// Binds the fake driver but sets no hooks, so each test installs just those whose arguments or
// answers it needs.
class EventHandlingTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        fake::Driver().azCalls.clear();
    }
    // Run the demonstration and return what it printed.
    std::string RunDemo() {
        EventHandlingDemo(fake::kDriverHandle);
        return fake::TakeOutput();
    }
};

// What one registration call passed to the driver, kept so that a test can check it or call the
// callback as the driver would.
struct Registration {
    MORZ_HANDLE hChannel;
    uint32_t ulNotification;
    MORZ_NOTIFY_CALLBACK pfnCallback;
    void* pvUser;
};

TEST_F(EventHandlingTest, NormalRoadCallsInOrderWithTheirArguments) {
    std::vector<Registration> atRegs;
    std::vector<std::string> azArgs;
    MORZ_HANDLE hSyncChannel = nullptr;
    fake::DriverHooks& h = fake::Driver().hooks;
    h.xChannelOpen = [](MORZ_HANDLE hDriver, const char* szBoard, uint32_t ulChannel, MORZ_HANDLE* ph) {
        EXPECT_EQ(hDriver, fake::kDriverHandle);
        EXPECT_STREQ(szBoard, "morZ0");
        EXPECT_EQ(ulChannel, 0u);
        *ph = fake::kChannelHandle;
        return 0u;
    };
    h.xChannelRegisterNotification = [&](MORZ_HANDLE hCh, uint32_t ulN, MORZ_NOTIFY_CALLBACK pfn, void* pv) {
        atRegs.push_back({hCh, ulN, pfn, pv});
        // The sync registration passes a pointer to a handle rather than a number. Reading it
        // during the call shows that the opened channel is already stored there when the driver
        // learns of the pointer.
        if (ulN == MORZ_NOTIFY_SYNC) hSyncChannel = *static_cast<MORZ_HANDLE*>(pv);
        return 0u;
    };
    h.xChannelHostState = [&](MORZ_HANDLE hCh, uint32_t ulCmd, uint32_t* pul, uint32_t ulTimeout) {
        EXPECT_EQ(hCh, fake::kChannelHandle);
        std::ostringstream s;
        // The text notes whether a state pointer was passed, so the expected list can tell a call
        // with a variable from one with null.
        s << "host " << ulCmd << " " << (pul == nullptr ? "null" : "state") << " " << ulTimeout;
        if (pul != nullptr) {
            EXPECT_EQ(*pul, 0u);
            *pul = 0xFFFFFFFF;  // a state the demonstration must not print
        }
        azArgs.push_back(s.str());
        return 0u;
    };
    h.xChannelPutPacket = [&](MORZ_HANDLE hCh, MailboxPacket* pt, uint32_t ulTimeout) {
        EXPECT_EQ(hCh, fake::kChannelHandle);
        const uint8_t* pb = reinterpret_cast<const uint8_t*>(pt);
        // Compares the whole packet, header and data, and does so in each cycle because the hook
        // runs for each send.
        EXPECT_EQ(std::vector<uint8_t>(pb, pb + sizeof(MailboxPacket)), std::vector<uint8_t>(sizeof(MailboxPacket), 0));
        azArgs.push_back("put " + std::to_string(ulTimeout));
        std::memset(pt, 0xA5, sizeof(*pt));  // the next cycle must zero it again
        return 0u;
    };
    auto io = [&](const char* szName) {
        // szName is captured by value because the parameter is gone once io returns, while the
        // hook is called later. azArgs outlives the run, so a reference is enough.
        return [&azArgs, szName](MORZ_HANDLE hCh, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLen, void* pv, uint32_t ulTimeout) {
            EXPECT_EQ(hCh, fake::kChannelHandle);
            EXPECT_NE(pv, nullptr);
            std::ostringstream s;
            s << szName << " " << ulArea << " " << ulOffset << " " << ulLen << " " << ulTimeout;
            azArgs.push_back(s.str());
            return 0u;
        };
    };
    h.xChannelIORead = io("read");
    h.xChannelIOWrite = io("write");
    std::vector<uint32_t> aulUnregistered;
    h.xChannelUnregisterNotification = [&](MORZ_HANDLE hCh, uint32_t ulN) {
        EXPECT_EQ(hCh, fake::kChannelHandle);
        aulUnregistered.push_back(ulN);
        return 0u;
    };
    h.xChannelClose = [](MORZ_HANDLE hCh) {
        EXPECT_EQ(hCh, fake::kChannelHandle);
        return kFailure;  // discarded
    };

    // The banner alone must appear: neither the state written by the hook nor the failing close
    // may print a thing.
    EXPECT_EQ(RunDemo(), kBanner);
    EXPECT_EQ(DemoCalls(), NormalRoadCalls());

    // Has to stop the test on a wrong count, since the lines below index the first five entries.
    ASSERT_EQ(atRegs.size(), 5u);
    // Number 4 is not registered. The four events carry their own number as user pointer; the sync
    // entry is checked apart because its pointer leads to the channel handle.
    const uint32_t aulNumbers[] = {1, 2, 3, 5};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(atRegs[i].hChannel, fake::kChannelHandle);
        EXPECT_EQ(atRegs[i].ulNotification, aulNumbers[i]);
        EXPECT_EQ(atRegs[i].pfnCallback, &EventCallback);
        EXPECT_EQ(atRegs[i].pvUser, UserPointer(aulNumbers[i]));
    }
    EXPECT_EQ(atRegs[4].ulNotification, MORZ_NOTIFY_SYNC);
    EXPECT_EQ(atRegs[4].pfnCallback, &SyncCallback);
    EXPECT_EQ(hSyncChannel, fake::kChannelHandle);
    // The removals follow the order of the registrations, with sync, number 7, last.
    EXPECT_EQ(aulUnregistered, (std::vector<uint32_t>{1, 2, 3, 5, 7}));

    // Both host-state calls come before the traffic: first command 2 with a variable and no
    // waiting time, then command 1 with null and 2000. The cycles add 30 entries to these 2.
    std::vector<std::string> azExpected = {"host 2 state 0", "host 1 null 2000"};
    for (int i = 0; i < 10; i++) {
        azExpected.insert(azExpected.end(), {"put 10", "read 0 0 1596 10", "write 0 0 1596 10"});
    }
    EXPECT_EQ(azArgs, azExpected);
}

TEST_F(EventHandlingTest, FailedOpenPrintsTheErrorAndClosesNothing) {
    fake::FailCall("xChannelOpen", kFailure);
    EXPECT_EQ(RunDemo(), kBanner + ErrorLine(kFailure));
    // The log holds the open alone, so no registration, removal or close is tried without a
    // channel.
    EXPECT_EQ(DemoCalls(), std::vector<std::string>{"xChannelOpen"});
}

TEST_F(EventHandlingTest, FailedRegistrationSkipsToTheCloseAndRemovesNothing) {
    // The third registration is MORZ_NOTIFY_PD0_IN.
    fake::FailCall("xChannelRegisterNotification", kFailure, 3);
    std::vector<uint32_t> aulTried;
    fake::Driver().hooks.xChannelRegisterNotification = [&](MORZ_HANDLE, uint32_t ulN, MORZ_NOTIFY_CALLBACK, void*) {
        aulTried.push_back(ulN);
        return 0u;
    };
    EXPECT_EQ(RunDemo(), kBanner + ErrorLine(kFailure));
    // The registrations stop at the third, and the close follows at once. The two that succeeded
    // get no unregister call either.
    EXPECT_EQ(DemoCalls(), (std::vector<std::string>{"xChannelOpen", "xChannelRegisterNotification",
                                                     "xChannelRegisterNotification", "xChannelRegisterNotification",
                                                     "xChannelClose"}));
    EXPECT_EQ(aulTried, (std::vector<uint32_t>{1, 2}));  // the third failed before its hook
}

TEST_F(EventHandlingTest, FailedHostStateCallsAreReportedAndTheTrafficRuns) {
    struct Case {
        size_t nth;        // which host-state call fails; 0: both
        int nErrorLines;
    };
    // With nth 0 both calls fail and two error lines are due, which also shows that the first
    // failure doesn't skip the second call.
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{0, 2}}) {
        SCOPED_TRACE(c.nth);
        // Drops the failure set by the case before. The log is cleared afterwards, so that
        // DemoCalls sees this run only.
        fake::ResetDriver();
        fake::Driver().azCalls.clear();
        fake::FailCall("xChannelHostState", kFailure, c.nth);
        std::string zExpected = kBanner;
        for (int i = 0; i < c.nErrorLines; i++) zExpected += ErrorLine(kFailure);
        EXPECT_EQ(RunDemo(), zExpected);
        EXPECT_EQ(DemoCalls(), NormalRoadCalls());
    }
}

TEST_F(EventHandlingTest, FailingTrafficPrintsNothingAndStillRunsTenCycles) {
    // The 0 makes each call of the entry fail, not just one, so all 30 traffic calls of the run
    // return an error.
    fake::FailCall("xChannelPutPacket", kFailure, 0);
    fake::FailCall("xChannelIORead", 0x800A0011, 0);
    fake::FailCall("xChannelIOWrite", kFailure, 0);
    EXPECT_EQ(RunDemo(), kBanner);
    EXPECT_EQ(DemoCalls(), NormalRoadCalls());
}

TEST_F(EventHandlingTest, EachFailedUnregistrationPrintsItsMessageWithoutLineEnd) {
    // The names stand in the order of the removals, so index i gives both the name in the message
    // and, as i + 1, the call that fails.
    const char* const azNames[] = {"RX_MBX_FULL", "TX_MBX_EMPTY", "PD0_IN", "PD0_OUT", "SYNC"};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(azNames[i]);
        fake::ResetDriver();
        fake::Driver().azCalls.clear();
        // Each case has its own status, from 0x800C00AB up to 0x800C00AF, so a message that
        // printed some other status would be caught. These digits print in lower case, unlike
        // those of ErrorLine.
        fake::FailCall("xChannelUnregisterNotification", 0x800C00AB + static_cast<uint32_t>(i), i + 1);
        char azExpected[128];
        std::snprintf(azExpected, sizeof(azExpected), "Error in Unregister MORZ_NOTIFY_%s event, Error = 0x%08x",
                      azNames[i], 0x800C00AB + static_cast<unsigned>(i));
        EXPECT_EQ(RunDemo(), std::string(kBanner) + azExpected);
        // The full list shows that a failed removal stops neither the later removals nor the
        // close.
        EXPECT_EQ(DemoCalls(), NormalRoadCalls());
    }
}

TEST_F(EventHandlingTest, TwoFailedUnregistrationsShareOneLine) {
    fake::Driver().hooks.xChannelUnregisterNotification = [](MORZ_HANDLE, uint32_t ulN) {
        // The two statuses test the format as well: 0x1 must be padded to eight digits and
        // 0xABCDEF12 must come out in lower case.
        return ulN == MORZ_NOTIFY_PD0_IN ? 0x1u : ulN == MORZ_NOTIFY_PD0_OUT ? 0xABCDEF12u : 0u;
    };
    EXPECT_EQ(RunDemo(), std::string(kBanner) +
                             "Error in Unregister MORZ_NOTIFY_PD0_IN event, Error = 0x00000001"
                             "Error in Unregister MORZ_NOTIFY_PD0_OUT event, Error = 0xabcdef12");
    EXPECT_EQ(DemoCalls(), NormalRoadCalls());
}

TEST_F(EventHandlingTest, EventCallbackNamesEveryNumber) {
    struct Case {
        uint32_t ulNotification;
        uintptr_t uUser;
        const char* szLine;
    };
    // The number decides the name, not the user pointer: 4 and 6 come with pointer 5 and still get
    // their own names. Number 7, the sync event, is unknown to this callback. Only the low 32 bits
    // of the pointer print, so 0x123456789ABCDEF0 shows as 0x9abcdef0. The wide constants need a
    // 64-bit uintptr_t, as the braces reject a value that doesn't fit.
    const Case acases[] = {
        {1, 1, "EventCallback(): MORZ_NOTIFY_RX_MBX_FULL\n"},
        {2, 2, "EventCallback(): MORZ_NOTIFY_TX_MBX_EMPTY\n"},
        {3, 3, "EventCallback(): MORZ_NOTIFY_PD0_IN\n"},
        {4, 5, "EventCallback(): MORZ_NOTIFY_PD1_IN\n"},
        {5, 5, "EventCallback(): MORZ_NOTIFY_PD0_OUT\n"},
        {6, 5, "EventCallback(): MORZ_NOTIFY_PD1_OUT\n"},
        {7, 5, "EventCallback(): UNKNOWN Event, Event number 7, pvUser 0x00000005 \n"},
        {0, 0, "EventCallback(): UNKNOWN Event, Event number 0, pvUser 0x00000000 \n"},
        {0xFFFFFFFF, uintptr_t{0x123456789ABCDEF0}, "EventCallback(): UNKNOWN Event, Event number 4294967295, pvUser 0x9abcdef0 \n"},
        {8, uintptr_t{0xFFFFFFFF00000010}, "EventCallback(): UNKNOWN Event, Event number 8, pvUser 0x00000010 \n"},
    };
    for (const Case& c : acases) {
        // The length and the data pointer are junk. They must not change the line, and the pointer
        // leads to no data that could be read.
        EventCallback(c.ulNotification, 0xDEAD, UserPointer(0xBAD), UserPointer(c.uUser));
        EXPECT_EQ(fake::TakeOutput(), c.szLine);
    }
    // This callback only prints; a driver call made from it would show up in the log.
    EXPECT_TRUE(fake::Driver().azCalls.empty());
}

// The user pointer of the sync registration, as a run of the demonstration
// hands it to the driver (the channel handle being hChannel).
void* SyncUserPointer(MORZ_HANDLE hChannel) {
    void* pvSync = nullptr;
    fake::DriverHooks& h = fake::Driver().hooks;
    h.xChannelOpen = [hChannel](MORZ_HANDLE, const char*, uint32_t, MORZ_HANDLE* ph) {
        *ph = hChannel;
        return 0u;
    };
    h.xChannelRegisterNotification = [&](MORZ_HANDLE, uint32_t ulN, MORZ_NOTIFY_CALLBACK, void* pv) {
        if (ulN == MORZ_NOTIFY_SYNC) pvSync = pv;
        return 0u;
    };
    // A full run is needed because the pointer is the demonstration's own and can't be made up
    // here. The callers use it after the run has ended, so what it points to has to outlive that
    // run.
    EventHandlingDemo(fake::kDriverHandle);
    fake::TakeOutput();
    // The registration hook holds a reference to the local pvSync, so it must be removed before
    // this function returns.
    h.xChannelOpen = nullptr;
    h.xChannelRegisterNotification = nullptr;
    return pvSync;
}

TEST_F(EventHandlingTest, SyncCallbackSignalsThroughItsUserPointer) {
    // Differs from the fake's usual channel handle, so a callback that signalled on any other
    // channel would be noticed.
    MORZ_HANDLE hChannel = UserPointer(0x4D5A00000042);
    void* pvSync = SyncUserPointer(hChannel);
    ASSERT_NE(pvSync, nullptr);
    std::vector<std::string> azArgs;
    fake::Driver().hooks.xChannelSyncState = [&](MORZ_HANDLE h, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pul) {
        EXPECT_EQ(h, hChannel);
        EXPECT_EQ(ulCmd, SYNC_CMD_SIGNAL);
        EXPECT_EQ(ulTimeout, 10u);
        EXPECT_NE(pul, nullptr);
        // The hook leaves 0x77 in the variable, so the second callback passes this check only if
        // the variable is set to 0 again for each call.
        EXPECT_EQ(*pul, 0u);
        *pul = 0x77;
        return fake::Driver().mStatus["xChannelSyncState"];
    };
    SyncCallback(MORZ_NOTIFY_SYNC, 0, nullptr, pvSync);
    EXPECT_EQ(fake::TakeOutput(), "SyncCallback()\n");
    SyncCallback(MORZ_NOTIFY_SYNC, 0, nullptr, pvSync);
    EXPECT_EQ(fake::TakeOutput(), "SyncCallback()\n");
    EXPECT_EQ(fake::CallCount("xChannelSyncState"), 2u);

    fake::Driver().mStatus["xChannelSyncState"] = 0x800C0074;
    SyncCallback(MORZ_NOTIFY_SYNC, 0, nullptr, pvSync);
    // The callback's own line comes first in any case. The error follows on a second line, with
    // the status in lower-case digits.
    EXPECT_EQ(fake::TakeOutput(), "SyncCallback()\nError signaling the Sync, lRet = 0x800c0074\n");

    fake::UnbindFakeDriver();  // an unbound entry is a failure like any other
    SyncCallback(MORZ_NOTIFY_SYNC, 0, nullptr, pvSync);
    EXPECT_EQ(fake::TakeOutput(), "SyncCallback()\nError signaling the Sync, lRet = 0x800a0011\n");
}

// A driver that breaks its word and hands back another user pointer (null,
// junk, another registration's, or one that points at a handle): the line
// is printed, no channel is made up and nothing is called.
TEST_F(EventHandlingTest, SyncCallbackWithAnotherUserPointerCallsNothing) {
    // Holds the value of a real channel handle but lies at another address. The callback must
    // therefore tell its pointer by the address, and not by what it finds there; reading through
    // the junk pointers could crash.
    MORZ_HANDLE hElsewhere = fake::kChannelHandle;
    for (void* pv : {static_cast<void*>(nullptr), UserPointer(0xDEADBEEFDEADBEEF), UserPointer(MORZ_NOTIFY_RX_MBX_FULL),
                     static_cast<void*>(&hElsewhere)}) {
        SyncCallback(MORZ_NOTIFY_SYNC, 0, nullptr, pv);
        EXPECT_EQ(fake::TakeOutput(), "SyncCallback()\n");
    }
    EXPECT_EQ(fake::CallCount("xChannelSyncState"), 0u);
}

// A stand-in for the driver's own thread: from the last registration until
// the first unregistration it calls every registered callback, round after
// round, concurrently with the demonstration's traffic calls.
TEST_F(EventHandlingTest, CallbacksFromAnotherThreadWhileTheTrafficRuns) {
    std::mutex lock;
    std::vector<Registration> atRegs;
    std::atomic<bool> bStop{false};
    std::atomic<int> nRounds{0};
    std::thread tDriver;
    fake::DriverHooks& h = fake::Driver().hooks;
    h.xChannelRegisterNotification = [&](MORZ_HANDLE hCh, uint32_t ulN, MORZ_NOTIFY_CALLBACK pfn, void* pv) {
        std::lock_guard<std::mutex> guard(lock);
        atRegs.push_back({hCh, ulN, pfn, pv});
        if (ulN == MORZ_NOTIFY_SYNC) {
            // Started by the sync registration, which comes last, so the list is complete. The
            // thread gets its own copy of it and needs no lock to walk it. Callbacks can arrive
            // even before this registration has returned.
            tDriver = std::thread([&, aRegs = atRegs] {
                // Checking the stop flag only at the end gives at least one round, and each round
                // that starts is finished before it is counted.
                do {
                    for (const Registration& t : aRegs) t.pfnCallback(t.ulNotification, 0, nullptr, t.pvUser);
                    nRounds++;
                } while (!bStop.load());
            });
        }
        return 0u;
    };
    h.xChannelUnregisterNotification = [&](MORZ_HANDLE, uint32_t ulN) {
        // The first removal ends the thread. Waiting for it here means that no callback runs
        // during the later removals or the close, and that the thread is finished before the
        // locals it refers to go out of scope.
        if (ulN == MORZ_NOTIFY_RX_MBX_FULL) {
            bStop.store(true);
            tDriver.join();
        }
        return 0u;
    };
    std::atomic<int> nSync{0};
    h.xChannelSyncState = [&](MORZ_HANDLE hCh, uint32_t, uint32_t, uint32_t*) {
        EXPECT_EQ(hCh, fake::kChannelHandle);
        nSync++;
        return 0u;
    };

    std::string zOutput = RunDemo();
    ASSERT_GE(nRounds.load(), 1);
    // Each round holds one sync callback, and each of those must signal exactly once, however many
    // rounds the timing allowed.
    EXPECT_EQ(nSync.load(), nRounds.load());
    // The size of the array counts the ending NUL, which the output doesn't have, so one is taken
    // off.
    ASSERT_EQ(zOutput.compare(0, sizeof(kBanner) - 1, kBanner), 0);
    const std::string zRound =
        "EventCallback(): MORZ_NOTIFY_RX_MBX_FULL\n"
        "EventCallback(): MORZ_NOTIFY_TX_MBX_EMPTY\n"
        "EventCallback(): MORZ_NOTIFY_PD0_IN\n"
        "EventCallback(): MORZ_NOTIFY_PD0_OUT\n"
        "SyncCallback()\n";
    // The number of rounds differs from run to run, so the expected text is built from the count:
    // two rounds give the banner and ten lines. A line torn apart, lost or out of order would
    // break the comparison.
    std::string zExpected = kBanner;
    for (int i = 0; i < nRounds.load(); i++) zExpected += zRound;
    EXPECT_EQ(zOutput, zExpected);
    EXPECT_EQ(DemoCalls(), NormalRoadCalls());
}

}  // namespace
