// The checking layer in this process, in front of a small driver of the
// test's own (check_fixture_driver.cpp) that misbehaves one byte or one
// moment at a time: each step breaks exactly the checks it lists, each as
// often as listed, the calls it makes are counted, the report's totals
// match its checks, and what the caller sees is what the driver gave (or
// is shielded from what it should never have seen).
#include "check_report_json.h"
#include "process_runner.h"
#include "set_env.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Handle = void*;

// Looks up an export by name and returns it as a function pointer of type T. The bits are copied
// with memcpy because a cast from void* to a function pointer is only conditionally supported in
// C++. Nothing compares T with the entry's real signature, so each caller must spell it correctly.
// A missing name fails the test but still returns null, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
template <typename T>
T Entry(void* pvLibrary, const char* szName) {
    void* pv = e2e::LibraryEntry(pvLibrary, szName);
    EXPECT_NE(pv, nullptr) << szName;
    T pfn;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

using checktest::CheckCounts;
using checktest::CheckLines;
using checktest::Number;

// Counts across the whole run and is never reset: the steps below expect 1, then 3, then 4, so
// moving or removing one of them changes what the later ones must expect.
int g_nCallbacks = 0;
void CountingCallback(uint32_t, uint32_t, void*, void*) {
    g_nCallbacks++;
}
// For registrations whose callbacks must leave g_nCallbacks alone, so that a count that moves
// shows which function was reached.
void IgnoringCallback(uint32_t, uint32_t, void*, void*) {}

// The report's totals say what its checks say.
void ExpectTotalsMatch(const std::string& zReport) {
    // Both totals count checks, not occurrences: a guarantee with a count of 3 adds one to
    // nBroken, and a check with count 0 adds nothing. Every kind other than "guarantee" goes to
    // nNoted.
    long nBroken = 0;
    long nNoted = 0;
    for (const checktest::CheckLine& t : CheckLines(zReport)) {
        if (t.lCount > 0) (t.zKind == "guarantee" ? nBroken : nNoted)++;
    }
    EXPECT_EQ(Number(zReport, "broken"), nBroken) << zReport;
    EXPECT_EQ(Number(zReport, "noted"), nNoted) << zReport;
}

// Runs a table of steps against one layer and one fixture, both kept loaded throughout. The report
// accumulates, so each step is judged by the difference between the report before it and the
// report after it. Steps share handles, registrations and the callback count, and the later ones
// rely on the state that earlier ones leave behind, so their order matters.
TEST(CheckLayerFixture, EachMisbehaviourBreaksExactlyItsChecks) {
    std::string zDir = e2e::MakeTempDir();
    std::string zReport = zDir + "/report.json";
    // The settings are in place before the layer is opened, so it finds them whenever it reads
    // them. Assigning the last three as well overrides what the surrounding environment may hold.
    SetEnv("MORZ_CHECK_DRIVER", MORZ_CHECK_FIXTURE_PATH);
    SetEnv("MORZ_CHECK_REPORT", zReport);
    SetEnv("MORZ_CHECK_TRACE", "");
    SetEnv("MORZ_CHECK_MUTE", "");
    SetEnv("MORZ_CHECK_ABORT", "");
    void* pvLayer = e2e::OpenLibrary(MORZ_CHECK_LAYER_PATH);
    // The same path that the layer was given as its driver. The test needs both to be one loaded
    // image: the mode set through pfnMode must be the one that the layer's calls meet.
    void* pvFixture = e2e::OpenLibrary(MORZ_CHECK_FIXTURE_PATH);
    ASSERT_NE(pvLayer, nullptr);
    ASSERT_NE(pvFixture, nullptr);

    // The controls come straight from the fixture and bypass the layer, so using them never adds
    // to the report's "calls". The driver entries further down are taken from the layer.
    auto pfnMode = Entry<void (*)(const char*)>(pvFixture, "FixtureMode");
    auto pfnNotify = Entry<void (*)(int)>(pvFixture, "FixtureNotify");
    auto pfnRegistrations = Entry<int (*)()>(pvFixture, "FixtureRegistrations");
    // Used only by the Linux step, hence maybe_unused for the other platforms.
    [[maybe_unused]] auto pfnStarve = Entry<void (*)(int)>(pvFixture, "FixtureStarve");
    auto pfnJoinLate = Entry<void (*)()>(pvFixture, "FixtureJoinLate");
    auto pfnInit = Entry<uint32_t (*)(void*)>(pvLayer, "morZInitDriver");
    auto pfnDeinit = Entry<uint32_t (*)()>(pvLayer, "morZDeinitDriver");
    auto pfnVersion = Entry<uint32_t (*)(char*, uint32_t)>(pvLayer, "morZGetDriverVersion");
    auto pfnDriverOpen = Entry<uint32_t (*)(Handle*)>(pvLayer, "xDriverOpen");
    auto pfnOpen = Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>(pvLayer, "xChannelOpen");
    auto pfnClose = Entry<uint32_t (*)(Handle)>(pvLayer, "xChannelClose");
    auto pfnInfo = Entry<uint32_t (*)(Handle, uint32_t, void*)>(pvLayer, "xChannelInfo");
    auto pfnBusState = Entry<uint32_t (*)(Handle, uint32_t, uint32_t*, uint32_t)>(pvLayer, "xChannelBusState");
    auto pfnGetPacket = Entry<uint32_t (*)(Handle, uint32_t, void*, uint32_t)>(pvLayer, "xChannelGetPacket");
    using PfnIO = uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t);
    auto pfnRead = Entry<PfnIO>(pvLayer, "xChannelIORead");
    auto pfnWrite = Entry<PfnIO>(pvLayer, "xChannelIOWrite");
    auto pfnRegister = Entry<uint32_t (*)(Handle, uint32_t, void (*)(uint32_t, uint32_t, void*, void*), void*)>(
        pvLayer, "xChannelRegisterNotification");
    auto pfnUnregister = Entry<uint32_t (*)(Handle, uint32_t)>(pvLayer, "xChannelUnregisterNotification");
    auto pfnDownload = Entry<uint32_t (*)(Handle, uint32_t, void*, void*, uint32_t, void*, void*, void*)>(
        pvLayer, "xChannelDownload");
    auto pfnUpload =
        Entry<uint32_t (*)(Handle, uint32_t, void*, void*, void*, void*, void*, void*)>(pvLayer, "xChannelUpload");
    auto pfnFindFirst = Entry<uint32_t (*)(Handle, void*, void*, void*)>(pvLayer, "xChannelFindFirstFile");

    // This set-up happens before the first report is taken, so its three calls belong to the
    // baseline and to no step. The fixture's first handle is 0x1000 + 0x1000 = 0x2000, the value
    // that its "driver-handle" mode later hands out for a channel.
    uint8_t abInit[40] = {};
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
    ASSERT_EQ(pfnInit(abInit), 0u);
    ASSERT_EQ(pfnDriverOpen(&hDriver), 0u);
    ASSERT_EQ(pfnOpen(hDriver, "morZ0", 0, &hChannel), 0u);

    struct Step {
        const char* szName;
        const char* szMode;                     // the fixture's misbehaviour
        // Holds notes as well as guarantees, and is compared for equality: a check missing from
        // the report and an extra one both fail the step.
        std::map<std::string, long> mBroken;    // every check it breaks, and how often
        // Returns its number of calls into layer entries, which must be updated whenever a call is
        // added to or removed from the step.
        std::function<int()> fnRun;             // the calls it makes through the layer
    };
    // Reads use 32 of the 40 bytes, which leaves room to see a stray write on either side. The
    // filler 0x11 differs from the 0xEE that the fixture writes, so each byte tells whether it was
    // touched.
    uint8_t abData[40];
    auto Fill = [&abData] { std::memset(abData, 0x11, sizeof(abData)); };
    const Step aSteps[] = {
        {"one byte past the buffer", "overrun1", {{"write-within-size", 1}},
         [&] {
             Fill();
             // The fixture writes 33 bytes of 0xEE here. The caller must get the first 32, while
             // abData[32] keeps its 0x11.
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
             for (size_t i = 0; i < sizeof(abData); i++) EXPECT_EQ(abData[i], i < 32 ? 0xEE : 0x11) << i;
             return 1;
         }},
        {"one byte before the buffer", "underrun1", {{"write-within-size", 1}},
         [&] {
             Fill();
             // The buffer starts four bytes in, so that the byte before it, abData[3], belongs to
             // the array and can be inspected.
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData + 4, 10), 0u);
             EXPECT_EQ(abData[3], 0x11);
             EXPECT_EQ(abData[4], 0xEE);
             return 1;
         }},
        {"a state written as a u64", "wide", {{"write-within-size", 1}},
         [&] {
             // The value is passed on, the caller's next u32 is shielded.
             uint32_t aul[2] = {0, 7};
             // As a little-endian u64, 5 is the words 5 and 0. Passed through unshielded, the
             // write would turn aul[1] from 7 into 0.
             EXPECT_EQ(pfnBusState(hChannel, 1, &aul[0], 10), 0u);
             EXPECT_EQ(aul[0], 5u);
             EXPECT_EQ(aul[1], 7u);
             return 1;
         }},
        {"outputs left unwritten", "unwritten", {{"output-written", 2}},
         [&] {
             Fill();
             uint32_t ulState = 7;
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
             EXPECT_EQ(pfnBusState(hChannel, 1, &ulState, 10), 0u);
             // With nothing written by the driver, the caller's memory must stay as it was: no
             // filler of the layer's own may be copied back as if it were data.
             for (size_t i = 0; i < sizeof(abData); i++) EXPECT_EQ(abData[i], 0x11) << i;
             EXPECT_EQ(ulState, 7u);
             return 2;
         }},
        {"an output too large to copy left unwritten: not known, not broken", "unwritten", {},
         [&] {
             // One byte over 16 MiB. The fixture misbehaves just as in the step before, but the
             // expected map is empty, since the layer cannot tell here whether the output was
             // written.
             std::vector<uint8_t> abLarge(16 * 1024 * 1024 + 1, 0x11);
             EXPECT_EQ(pfnRead(hChannel, 0, 0, static_cast<uint32_t>(abLarge.size()), abLarge.data(), 10), 0u);
             return 1;
         }},
        {"a write 2 ms after the return", "late", {{"write-after-return", 1}},
         [&] {
             // It lands in the layer's quarantined copy: neither the
             // caller's buffer nor the next call's copy sees it.
             Fill();
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
             // The mode is cleared first so that the second read starts no writer of its own. The
             // join then makes sure that the 0x77 has landed before either buffer is examined;
             // without it the checks could pass merely by being early.
             pfnMode("");
             pfnJoinLate();
             uint8_t abNext[32] = {};
             EXPECT_EQ(pfnRead(hChannel, 0, 0, sizeof(abNext), abNext, 10), 0u);
             for (size_t i = 0; i < 32; i++) EXPECT_EQ(abData[i], 0xEE) << i;
             for (size_t i = 0; i < 32; i++) EXPECT_EQ(abNext[i], 0xEE) << i;
             return 2;
         }},
        {"data to write changed", "change-input", {{"input-unchanged", 1}},
         [&] {
             Fill();
             EXPECT_EQ(pfnWrite(hChannel, 0, 0, 8, abData, 10), 0u);
             return 1;
         }},
        {"download data changed", "change-input", {{"input-unchanged", 1}},
         [&] {
             Fill();
             EXPECT_EQ(pfnDownload(hChannel, 3, const_cast<char*>("a.cfg"), abData, 8, nullptr, nullptr, nullptr),
                       0u);
             // The fixture flips the last of the 8 bytes, 0x11 ^ 0xFF = 0xEE. The caller's own
             // byte must not show it.
             EXPECT_EQ(abData[7], 0x11);
             return 1;
         }},
        {"an upload one byte past its buffer", "overrun1", {{"write-within-size", 1}},
         [&] {
             // The file is passed on, the caller's next byte is shielded.
             Fill();
             // In and out: the buffer's capacity before the call, the file's size after it. The
             // fixture writes 9 bytes but reports 8, so abData[8] must keep its filler.
             uint32_t ulSize = 8;
             EXPECT_EQ(pfnUpload(hChannel, 3, const_cast<char*>("a.cfg"), abData, &ulSize, nullptr, nullptr, nullptr),
                       0u);
             EXPECT_EQ(ulSize, 8u);
             EXPECT_EQ(abData[7], 0xEE);
             EXPECT_EQ(abData[8], 0x11);
             return 1;
         }},
        {"a found-file record left unwritten", "unwritten", {{"output-written", 1}},
         [&] {
             Fill();
             EXPECT_EQ(pfnFindFirst(hChannel, abData, nullptr, nullptr), 0u);
             // A written record would begin with a zero byte, so 0x11 here shows that nothing was
             // copied over it.
             EXPECT_EQ(abData[0], 0x11);
             return 1;
         }},
        {"a call that overran its timeout by itself (a note)", "slow", {{"call-timeout", 1}},
         [&] {
             Fill();
             // The fixture sleeps 400 ms against a timeout argument of 10. The call itself still
             // succeeds, and the lateness is recorded as a note.
             EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
             return 1;
         }},
#if defined(__linux__)
        {"a call late because its thread waited for a processor", "starve", {},
         [&] {
             // From a thread of the lowest priority, beside three busy
             // threads on its processor: the call's 400 ms are nearly all
             // the scheduler's.
             std::thread([&] {
                 // On Linux the nice value belongs to the thread. A thread of its own is used
                 // because an ordinary process generally cannot raise its priority again; this one
                 // ends with the step and leaves the test's main thread unaffected.
                 setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
                 // Must be called on the reading thread, since it pins its caller to one
                 // processor. The matching pfnStarve(0) must come from the same thread, because it
                 // gives its caller the earlier affinity back and joins the busy threads. The read
                 // takes the same 400 ms as in "slow", yet no check may fire.
                 pfnStarve(1);
                 Fill();
                 EXPECT_EQ(pfnRead(hChannel, 0, 0, 32, abData, 10), 0u);
                 pfnStarve(0);
             }).join();
             return 1;
         }},
        {"calls from threads that end leave no file open", "", {},
         [&] {
             auto OpenFiles = [] {
                 // Listing the directory opens a descriptor of its own, but it does so in both
                 // counts and so cancels out.
                 return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                      std::filesystem::directory_iterator());
             };
             auto nBefore = OpenFiles();
             for (int i = 0; i < 16; i++) {
                 std::thread([&] {
                     uint8_t abOwn[32];
                     EXPECT_EQ(pfnRead(hChannel, 0, 0, sizeof(abOwn), abOwn, 10), 0u);
                 }).join();
             }
             // Each thread has been joined by now, so one descriptor left behind per thread would
             // show as 16 more. Fewer than before is acceptable.
             EXPECT_LE(OpenFiles(), nBefore);
             return 16;
         }},
#endif
        {"a packet that fills its data area exactly", "full-packet", {},
         [&] {
             uint8_t abPacket[1596] = {};
             // The boundary case: 40 header bytes + 1556 data bytes = 1596, exactly the buffer. A
             // length check that is off by one would show up as an unexpected entry.
             EXPECT_EQ(pfnGetPacket(hChannel, sizeof(abPacket), abPacket, 10), 0u);
             return 1;
         }},
        {"a control byte in the version (a note)", "control-text", {{"text-control-bytes", 1}},
         [&] {
             char azVersion[32] = {};
             EXPECT_EQ(pfnVersion(azVersion, sizeof(azVersion)), 0u);
             // The text reaches the caller unchanged: the layer notes the control byte and does
             // not replace it.
             EXPECT_STREQ(azVersion, "V1\x01");
             return 1;
         }},
        {"a driver handle passed as a channel handle", "", {{"handle-live", 1}},
         [&] {
             Fill();
             pfnRead(hDriver, 0, 0, 32, abData, 10);
             return 1;
         }},
        {"channel handles equal to the open driver handle", "driver-handle", {{"handle-unique", 2}},
         [&] {
             // Each duplicate is named; the correct calls around them are not.
             Handle ahDuplicate[2] = {};
             Handle hOther = nullptr;
             EXPECT_EQ(pfnOpen(hDriver, "morZ0", 0, &ahDuplicate[0]), 0u);
             EXPECT_EQ(ahDuplicate[0], hDriver);
             // Closing the duplicate must end the channel only. The same value is still the open
             // driver handle, and the opens that follow depend on it.
             EXPECT_EQ(pfnClose(ahDuplicate[0]), 0u);
             // Normal mode for one open, so that hOther gets a fresh handle and proves that a
             // correct open between two duplicates is not reported.
             pfnMode("");
             EXPECT_EQ(pfnOpen(hDriver, "morZ0", 0, &hOther), 0u);
             pfnMode("driver-handle");
             EXPECT_EQ(pfnOpen(hDriver, "morZ0", 0, &ahDuplicate[1]), 0u);
             Fill();
             EXPECT_EQ(pfnRead(ahDuplicate[1], 0, 0, 32, abData, 10), 0u);
             EXPECT_EQ(pfnClose(ahDuplicate[1]), 0u);
             EXPECT_EQ(pfnClose(hOther), 0u);
             return 7;
         }},
        {"a late callback through a registration long ended", "", {{"callback-registered", 1}},
         [&] {
             // A registration kept in force while 63 others come and go,
             // so that every one of the layer's 64 callbacks has been
             // used; it ends last. The next registration takes the
             // callback of the one that ended longest ago, not its, so a
             // late callback through it is still seen as late.
             Handle h = hChannel;
             // The number of registrations so far is the index the next one will get. The fixture
             // only appends and ignores unregistering, so the index stays good for a late
             // callback.
             int iKept = pfnRegistrations();
             EXPECT_EQ(pfnRegister(h, 1, &IgnoringCallback, &h), 0u);
             for (int i = 0; i < 63; i++) {
                 EXPECT_EQ(pfnRegister(h, 2, &IgnoringCallback, &h), 0u);
                 EXPECT_EQ(pfnUnregister(h, 2), 0u);
             }
             EXPECT_EQ(pfnUnregister(h, 1), 0u);
             EXPECT_EQ(pfnRegister(h, 1, &IgnoringCallback, &h), 0u);
             // The registration made just above is in force with the same number, 1. Had it taken
             // the kept one's callback, this late call would pass for a valid one and the expected
             // count of 1 would be missed.
             pfnNotify(iKept);
             EXPECT_EQ(pfnUnregister(h, 1), 0u);
             return 2 + 63 * 2 + 2;
         }},
        {"a handle used after its close", "", {{"handle-live", 1}},
         [&] {
             uint8_t abInfo[164] = {};
             // From here on hChannel is dead; the steps below open channels of their own.
             pfnClose(hChannel);
             pfnInfo(hChannel, sizeof(abInfo), abInfo);
             return 2;
         }},
        {"a callback after morZDeinitDriver", "", {{"callback-after-deinit", 1}},
         [&] {
             Handle h = nullptr;
             pfnOpen(hDriver, "morZ0", 0, &h);
             pfnRegister(h, 3, &CountingCallback, nullptr);
             EXPECT_EQ(pfnDeinit(), 0u);
             pfnNotify(-1);
             // The layer reports the callback but still delivers it, so the count goes from 0 to
             // 1. The driver is left de-initialised, which the next step starts from.
             EXPECT_EQ(g_nCallbacks, 1);
             return 3;
         }},
        {"an initialise again: callbacks are due, but for one through a registration from before the de-init", "",
         {{"callback-after-deinit", 1}},
         [&] {
             // Relies on running directly after the previous step: the last registration so far is
             // the counting one made there, before the de-init.
             int iBefore = pfnRegistrations() - 1;
             Handle hNewDriver = nullptr;
             Handle h = nullptr;
             EXPECT_EQ(pfnInit(abInit), 0u);
             EXPECT_EQ(pfnDriverOpen(&hNewDriver), 0u);
             EXPECT_EQ(pfnOpen(hNewDriver, "morZ0", 0, &h), 0u);
             EXPECT_EQ(pfnRegister(h, 3, &CountingCallback, nullptr), 0u);
             pfnNotify(-1);
             pfnNotify(iBefore);
             // Both callbacks arrive, 1 + 2 = 3, although only the old one is reported.
             EXPECT_EQ(g_nCallbacks, 3);
             return 4;
         }},
        {"a late callback through a callback another registration took", "", {{"callback-registered", 1}},
         [&] {
             // Registered and ended; then 64 others come and go, one of
             // which takes its callback. The late callback goes to its own
             // function (counting) with its own user pointer and number.
             Handle hNewDriver = nullptr;
             Handle h = nullptr;
             EXPECT_EQ(pfnDriverOpen(&hNewDriver), 0u);
             EXPECT_EQ(pfnOpen(hNewDriver, "morZ0", 0, &h), 0u);
             int iEnded = pfnRegistrations();
             EXPECT_EQ(pfnRegister(h, 4, &CountingCallback, &hNewDriver), 0u);
             EXPECT_EQ(pfnUnregister(h, 4), 0u);
             for (int i = 0; i < 64; i++) {
                 EXPECT_EQ(pfnRegister(h, 5, &IgnoringCallback, &h), 0u);
                 EXPECT_EQ(pfnUnregister(h, 5), 0u);
             }
             pfnNotify(iEnded);
             // The count goes from 3 to 4 only if the original function was called. Delivery to
             // the registration that now holds the callback would reach IgnoringCallback and leave
             // it at 3.
             EXPECT_EQ(g_nCallbacks, 4);
             return 2 + 2 + 64 * 2;
         }},
    };
    // The report as it stands: a refused xDriverOpen has the layer write
    // its summary (the program ends its run after one), and counts as one
    // call.
    auto Report = [&] {
        pfnMode("refuse-open");
        Handle h = nullptr;
        pfnDriverOpen(&h);
        // Back to normal at once, since a mode left at "refuse-open" would make the next step's
        // xDriverOpen fail.
        pfnMode("");
        return e2e::ReadFile(zReport);
    };
    std::string zBefore = Report();
    for (const Step& t : aSteps) {
        SCOPED_TRACE(t.szName);
        std::map<std::string, long> mBefore = CheckCounts(zBefore);
        pfnMode(t.szMode);
        int nCalls = t.fnRun();
        // Steps may change the mode themselves, so it is set before and cleared after each one,
        // whatever they did.
        pfnMode("");
        std::string zAfter = Report();
        std::map<std::string, long> mDelta;
        for (const auto& [zName, lCount] : CheckCounts(zAfter)) {
            // A name absent from the earlier report reads as 0 through operator[], so a check seen
            // for the first time counts in full. Unchanged checks are left out: one going from 1
            // to 2 gives 1, one staying at 2 gives no entry.
            if (lCount != mBefore[zName]) mDelta[zName] = lCount - mBefore[zName];
        }
        EXPECT_EQ(mDelta, t.mBroken) << zAfter;
        ExpectTotalsMatch(zAfter);
        // The extra one is the refused open inside Report. A step that returns 2 must therefore
        // raise "calls" by 3.
        EXPECT_EQ(Number(zAfter, "calls") - Number(zBefore, "calls"), nCalls + 1);
        zBefore = zAfter;
    }
    e2e::RemoveTree(zDir);
}

// The simulated board's file transfer and memory windows through the
// layer: every guarantee kept, and the caller gets what the board gave.
TEST(CheckLayerFixture, SimulatedBoardFilesAndWindowsKeepEveryGuarantee) {
    std::string zDir = e2e::MakeTempDir();
    std::string zReport = zDir + "/report.json";
    SetEnv("MORZ_CHECK_DRIVER", MORZ_SIM_PATH);
    SetEnv("MORZ_CHECK_REPORT", zReport);
    SetEnv("MORZ_CHECK_TRACE", "");
    SetEnv("MORZ_CHECK_MUTE", "");
    SetEnv("MORZ_CHECK_ABORT", "");
    SetEnv("MORZ_SIM_MBX_LATENCY_US", "0");
    void* pvLayer = e2e::OpenLibrary(MORZ_CHECK_LAYER_PATH);
    ASSERT_NE(pvLayer, nullptr);
    auto pfnInit = Entry<uint32_t (*)(void*)>(pvLayer, "morZInitDriver");
    auto pfnDeinit = Entry<uint32_t (*)()>(pvLayer, "morZDeinitDriver");
    auto pfnDriverOpen = Entry<uint32_t (*)(Handle*)>(pvLayer, "xDriverOpen");
    auto pfnOpen = Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>(pvLayer, "xChannelOpen");
    auto pfnClose = Entry<uint32_t (*)(Handle)>(pvLayer, "xChannelClose");
    auto pfnDriverClose = Entry<uint32_t (*)(Handle)>(pvLayer, "xDriverClose");
    auto pfnDownload = Entry<uint32_t (*)(Handle, uint32_t, void*, void*, uint32_t, void*, void*, void*)>(
        pvLayer, "xChannelDownload");
    auto pfnUpload =
        Entry<uint32_t (*)(Handle, uint32_t, void*, void*, void*, void*, void*, void*)>(pvLayer, "xChannelUpload");
    auto pfnFindFirst = Entry<uint32_t (*)(Handle, void*, void*, void*)>(pvLayer, "xChannelFindFirstFile");
    auto pfnFindNext = Entry<uint32_t (*)(Handle, void*, void*, void*)>(pvLayer, "xChannelFindNextFile");
    auto pfnWindow = Entry<uint32_t (*)(Handle, uint32_t, uint32_t, void*)>(pvLayer, "xDriverMemoryPointer");
    auto pfnImage = Entry<uint32_t (*)(Handle, uint32_t, void*)>(pvLayer, "xChannelPLCMemoryPtr");
    auto pfnWatchdog = Entry<uint32_t (*)(Handle, uint32_t, uint32_t*)>(pvLayer, "xChannelWatchdog");

    static uint8_t abInit[40] = {};
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
    ASSERT_EQ(pfnInit(abInit), 0u);
    ASSERT_EQ(pfnDriverOpen(&hDriver), 0u);
    ASSERT_EQ(pfnOpen(hDriver, "morZ0", 0, &hChannel), 0u);

    // A file of two chunks down and up again.
    std::vector<uint8_t> abFile(3000);
    // The pattern repeats only every 256 bytes, so a chunk that is lost, or shifted by anything
    // but a multiple of 256, fails the comparison below.
    for (size_t i = 0; i < abFile.size(); i++) abFile[i] = static_cast<uint8_t>(i * 7);
    char acName[] = "data.bin";
    EXPECT_EQ(pfnDownload(hChannel, 3, acName, abFile.data(), 3000, nullptr, nullptr, nullptr), 0u);
    std::vector<uint8_t> abBack(4000, 0x11);
    // The buffer's capacity, 1000 bytes more than the file needs. The call must lower it to 3000
    // and leave abBack[3000] untouched.
    uint32_t ulSize = 4000;
    EXPECT_EQ(pfnUpload(hChannel, 3, acName, abBack.data(), &ulSize, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ulSize, 3000u);
    EXPECT_TRUE(std::equal(abFile.begin(), abFile.end(), abBack.begin()));
    EXPECT_EQ(abBack[3000], 0x11);
    // Every file of the channel's area, the new one among them.
    uint8_t abEntry[28] = {};
    bool bFound = false;
    uint32_t ulStatus = pfnFindFirst(hChannel, abEntry, nullptr, nullptr);
    // The search ends with the first non-zero status. The bound of 16 keeps a listing that never
    // ends from hanging the test, and the check after the loop then fails because the status is
    // still 0.
    for (int i = 0; ulStatus == 0 && i < 16; i++) {
        // The file's name starts at byte 4 of the 28-byte record.
        bFound = bFound || std::strcmp(reinterpret_cast<const char*>(abEntry + 4), acName) == 0;
        ulStatus = pfnFindNext(hChannel, abEntry, nullptr, nullptr);
    }
    EXPECT_NE(ulStatus, 0u);
    EXPECT_TRUE(bFound);

    // A window on the dual-port memory and the input image, each mapped
    // and unmapped.
    uint8_t abWindow[16 + sizeof(void*)] = {};
    // The length goes in at offset 4 and the mapped address comes back at offset 8. The 1 maps and
    // the 2 unmaps, and the same record is passed to both.
    uint32_t ulLength = 64;
    std::memcpy(abWindow + 4, &ulLength, sizeof(ulLength));
    ASSERT_EQ(pfnWindow(hDriver, 0, 1, abWindow), 0u);
    void* pvWindow = nullptr;
    std::memcpy(&pvWindow, abWindow + 8, sizeof(pvWindow));
    EXPECT_NE(pvWindow, nullptr);
    EXPECT_EQ(pfnWindow(hDriver, 0, 2, abWindow), 0u);
    uint8_t abImage[16 + sizeof(void*)] = {};
    uint32_t ulDirection = 1;
    std::memcpy(abImage + 4, &ulDirection, sizeof(ulDirection));
    ASSERT_EQ(pfnImage(hChannel, 1, abImage), 0u);
    EXPECT_EQ(pfnImage(hChannel, 2, abImage), 0u);

    // The watchdog's time set (the board reads the caller's value) and
    // read back.
    uint32_t ulWatchdogMs = 500;
    EXPECT_EQ(pfnWatchdog(hChannel, 1, &ulWatchdogMs), 0u);
    EXPECT_EQ(ulWatchdogMs, 500u);
    // Cleared so that the 500 below can only have come from the read-back, not from the value left
    // by the set.
    ulWatchdogMs = 0;
    EXPECT_EQ(pfnWatchdog(hChannel, 2, &ulWatchdogMs), 0u);
    EXPECT_EQ(ulWatchdogMs, 500u);

    // Channel, driver, then de-init, the reverse of the opening order. The report is read only
    // afterwards, so it covers these calls too.
    EXPECT_EQ(pfnClose(hChannel), 0u);
    EXPECT_EQ(pfnDriverClose(hDriver), 0u);
    EXPECT_EQ(pfnDeinit(), 0u);
    std::string zJson = e2e::ReadFile(zReport);
    EXPECT_TRUE(checktest::BrokenGuarantees(zJson).empty()) << zJson;
    // Keeps the line above from passing on an empty report: a full run makes at least 16 calls.
    EXPECT_GT(Number(zJson, "calls"), 10) << zJson;
}

}  // namespace
