// The checking layer between the real program and a driver: against the
// simulated board every check passes and the report is the golden one;
// against the hostile driver each misbehaviour is named by its check and
// the report is the one the program prints without the layer; without a
// usable driver the program prints its load error.
#include "check_report_json.h"
#include "process_runner.h"
#include "report_lines.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The program beside the layer, and the layer's own path.
std::string CheckDemoPath() { return MORZ_CHECK_DEMO_PATH; }
std::string CheckLayerPath() { return MORZ_CHECK_LAYER_PATH; }
std::string HostilePath() { return MORZ_HOSTILE_PATH; }

std::string ProgramName() {
    std::string z = e2e::DemoPath();
    return z.substr(z.find_last_of("/\\") + 1);
}

// What a run through the layer left: the report on standard output, the
// JSON report and the trace.
struct CheckRun {
    e2e::RunResult tResult;
    std::string zReport;
    std::string zTrace;
};

CheckRun RunThroughLayer(const std::string& zDriver, std::map<std::string, std::string> mEnv) {
    std::string zDir = e2e::MakeTempDir();
    mEnv["MORZ_CHECK_DRIVER"] = zDriver;
    mEnv["MORZ_CHECK_REPORT"] = zDir + "/report.json";
    mEnv["MORZ_CHECK_TRACE"] = zDir + "/trace.txt";
    CheckRun tRun;
    tRun.tResult = e2e::RunProgram(CheckDemoPath(), {}, mEnv);
    tRun.zReport = e2e::ReadFile(zDir + "/report.json");
    tRun.zTrace = e2e::ReadFile(zDir + "/trace.txt");
    e2e::RemoveTree(zDir);
    return tRun;
}

using checktest::BrokenGuarantees;
using checktest::CheckCounts;

std::string Joined(const std::vector<std::string>& az) {
    std::string z;
    for (const std::string& s : az) z += (z.empty() ? "" : ", ") + s;
    return z;
}

bool AllDigits(const std::string& z, const char* szAlso = "") {
    return !z.empty() && z.find_first_not_of(std::string("0123456789") + szAlso) == std::string::npos;
}

// Whether a trace's record line keeps the shared grammar: time, thread,
// kind and a body of that kind.
bool IsRecordLine(const std::string& zLine) {
    std::istringstream in(zLine);
    std::string zTime, zThread, zKind, zBody;
    in >> zTime >> zThread >> zKind;
    std::getline(in, zBody);
    bool bThread = zThread == "main" || (zThread.rfind("thread-", 0) == 0 && AllDigits(zThread.substr(7)));
    if (!AllDigits(zTime) || !bThread || zBody.size() < 2 || zBody[0] != ' ') return false;
    zBody = zBody.substr(1);
    // "<dur>us" ends a call's status part and a callback.
    auto EndsInDuration = [](const std::string& z) {
        return z.size() > 2 && z.compare(z.size() - 2, 2, "us") == 0 && AllDigits(z.substr(0, z.size() - 2));
    };
    if (zKind == "call") {
        size_t iStatus = zBody.find(") = 0x");
        if (zBody.find('(') == std::string::npos || iStatus == std::string::npos) return false;
        std::string zRest = zBody.substr(iStatus + 6);
        std::string zDur = zRest.substr(9, zRest.find(' ', 9) == std::string::npos ? std::string::npos
                                                                                    : zRest.find(' ', 9) - 9);
        return zRest.size() > 9 && AllDigits(zRest.substr(0, 8), "ABCDEF") && zRest[8] == ' ' && EndsInDuration(zDur);
    }
    if (zKind == "callback") {
        size_t iClose = zBody.rfind(") ");
        return zBody.rfind("notify(", 0) == 0 && iClose != std::string::npos && EndsInDuration(zBody.substr(iClose + 2));
    }
    if (zKind == "check") {
        size_t iEntry = zBody.find(' ');
        return iEntry != std::string::npos && zBody.find(": ", iEntry) != std::string::npos;
    }
    return false;
}

// Every line of a trace in the shared grammar, ended by LF alone (on
// Windows too).
void ExpectTraceGrammar(const std::string& zTrace) {
    EXPECT_EQ(zTrace.find('\r'), std::string::npos);
    std::istringstream in(zTrace);
    std::string zLine;
    ASSERT_TRUE(std::getline(in, zLine));
    EXPECT_TRUE(zLine.rfind("# morz-trace 1 check pid=", 0) == 0 && AllDigits(zLine.substr(25))) << zLine;
    while (std::getline(in, zLine)) {
        EXPECT_TRUE(IsRecordLine(zLine)) << zLine;
    }
}

TEST(CheckLayer, SimulatedBoardPassesEveryCheckWithTheGoldenReport) {
    CheckRun tRun = RunThroughLayer(e2e::SimPath(), {{"MORZ_SIM_FAULTS", ""}, {"MORZ_SIM_TRACE", ""}});
    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    EXPECT_EQ(e2e::SanitizerReport(tRun.tResult.zError), "");
    std::string zGolden = e2e::ReadFile(std::string(MORZ_SOURCE_DIR) + "/tests/golden/normal_road.txt");
    std::string zActual = e2e::DropCallbackLines(tRun.tResult.zOutput);
    EXPECT_TRUE(e2e::DropCallbackLines(zGolden) == zActual) << e2e::DiffTexts(zGolden, zActual);

    std::map<std::string, long> mCounts = CheckCounts(tRun.zReport);
    EXPECT_EQ(mCounts.size(), 19u) << tRun.zReport;
    for (const auto& [zName, lCount] : mCounts) EXPECT_EQ(lCount, 0) << zName;
    EXPECT_NE(tRun.zReport.find("\"when\": \"at morZDeinitDriver\""), std::string::npos) << tRun.zReport;

    ExpectTraceGrammar(tRun.zTrace);
    for (const char* sz : {" main call morZInitDriver(", " main call xChannelRegisterNotification(",
                           " callback notify(7, ", " call xChannelSyncState(", " main call morZDeinitDriver() = "}) {
        EXPECT_NE(tRun.zTrace.find(sz), std::string::npos) << sz;
    }
}

// Without a driver it can load, the layer answers as a missing driver: the
// program prints its load error, and nothing is checked or summed up.
TEST(CheckLayer, WithoutAUsableDriverTheProgramPrintsItsLoadError) {
    const std::string kzLoadError = "Error initializing driver\nError: 0x800B0031, <>\n";
    struct Case {
        const char* szCase;
        std::string zDriver;
        const char* szSaid;   // what the layer says on standard error
    };
    const Case aCases[] = {
        {"unset", "", "morz-check: MORZ_CHECK_DRIVER is not set"},
        {"no such file", e2e::SimPath() + ".missing", "morz-check: cannot load the driver "},
        {"a driver that lacks an entry", e2e::SimMissingExportPath(), " lacks the entry xChannelSyncState"},
        // Calling the data would crash the program; without the layer the
        // program takes it for a missing entry too.
        {"a driver that exports an entry as data", MORZ_HOSTILE_DATA_EXPORT_PATH,
         " lacks the entry xDriverOpen (exported, but not as code)"},
        {"the layer itself", CheckLayerPath(), "MORZ_CHECK_DRIVER names the checking layer itself"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szCase);
        CheckRun tRun = RunThroughLayer(c.zDriver, {});
        EXPECT_EQ(tRun.tResult.iExitCode, 0);
        EXPECT_EQ(tRun.tResult.zOutput, kzLoadError);
        EXPECT_NE(tRun.tResult.zError.find(c.szSaid), std::string::npos) << tRun.tResult.zError;
        EXPECT_EQ(tRun.zReport, "");
    }
}

// A bring-up that fails ends the run without morZDeinitDriver: the summary
// is written when the failure passes through the layer, and once more at
// exit where the process runs its exit handlers (Windows).
TEST(CheckLayer, FailedBringUpWritesTheSummaryAtTheFailure) {
    for (const char* szEntry : {"morZInitDriver", "xDriverOpen"}) {
        SCOPED_TRACE(szEntry);
        std::map<std::string, std::string> mEnv = {{"MORZ_SIM_FAULTS", std::string(szEntry) + "=0x800C0002"}};
        CheckRun tRun = RunThroughLayer(e2e::SimPath(), mEnv);
        EXPECT_EQ(tRun.tResult.iExitCode, 0);
        std::string zWhen = checktest::Field(tRun.zReport, "when");
        EXPECT_TRUE(zWhen == std::string("after ") + szEntry + " failed" || zWhen == "at exit") << tRun.zReport;
        EXPECT_EQ(Joined(BrokenGuarantees(tRun.zReport)), "");
    }
}

// A driver that crashes the process: the run through the layer ends as the
// run without it does (the same signal, or the sanitizer's exit), and the
// layer's summary and JSON report are written on the way.
TEST(CheckLayer, ACrashStillLeavesTheSummaryAndTheReport) {
    std::string zDir = e2e::MakeTempDir();
    e2e::CopyFile(e2e::DemoPath(), zDir + "/" + ProgramName());
    e2e::CopyFile(HostilePath(), zDir + "/morZRTX64Drv.rtdll");
    std::map<std::string, std::string> mEnv = {{"MORZ_HOSTILE_CRASH", "xChannelIORead"},
                                               {"MORZ_HOSTILE_TEXT", "nonul"}};
    e2e::RunResult tDirect = e2e::RunProgram(zDir + "/" + ProgramName(), {}, mEnv);
    CheckRun tRun = RunThroughLayer(HostilePath(), mEnv);
    e2e::RemoveTree(zDir);
    EXPECT_NE(tDirect.iExitCode, 0);
    EXPECT_EQ(tRun.tResult.iExitCode, tDirect.iExitCode);
    EXPECT_EQ(tRun.tResult.iSignal, tDirect.iSignal);
    // The program's report up to the crash (Wine's debugger then dumps
    // the registers, which differ).
    auto ReportUpToTheCrash = [](const std::string& z) {
        return e2e::DropCallbackLines(z.substr(0, z.find("Unhandled exception:")));
    };
    EXPECT_EQ(ReportUpToTheCrash(tRun.tResult.zOutput), ReportUpToTheCrash(tDirect.zOutput));
    EXPECT_NE(tRun.tResult.zError.find("morz-check: summary at a fatal "), std::string::npos) << tRun.tResult.zError;
    EXPECT_NE(tRun.tResult.zError.find("BROKEN  text-terminated"), std::string::npos) << tRun.tResult.zError;
    EXPECT_EQ(checktest::Field(tRun.zReport, "when").rfind("at a fatal ", 0), 0u) << tRun.zReport;
    EXPECT_EQ(Joined(BrokenGuarantees(tRun.zReport)), "text-terminated");
}

// The controls: a muted check is neither counted nor said; with
// MORZ_CHECK_ABORT=1 the first broken guarantee stops the process with
// abort() once the reports are written.
TEST(CheckLayer, MuteAndAbortAtTheFirstBrokenGuarantee) {
    CheckRun tMuted = RunThroughLayer(HostilePath(), {{"MORZ_HOSTILE_TEXT", "nonul"},
                                                      {"MORZ_HOSTILE_HANDLE", "on-failure"},
                                                      {"MORZ_CHECK_MUTE", "text-terminated,text-control-bytes"}});
    EXPECT_EQ(tMuted.tResult.iExitCode, 0);
    EXPECT_EQ(Joined(BrokenGuarantees(tMuted.zReport)), "failed-open-untouched") << tMuted.zReport;
    EXPECT_EQ(tMuted.tResult.zError.find("morz-check: text-terminated "), std::string::npos) << tMuted.tResult.zError;
    EXPECT_NE(tMuted.tResult.zError.find("  muted   text-terminated"), std::string::npos) << tMuted.tResult.zError;
    EXPECT_NE(tMuted.zReport.find("\"name\": \"text-terminated\", \"kind\": \"guarantee\", \"meaning\": "),
              std::string::npos);

    CheckRun tAborted = RunThroughLayer(HostilePath(), {{"MORZ_HOSTILE_TEXT", "nonul"}, {"MORZ_CHECK_ABORT", "1"}});
    EXPECT_NE(tAborted.tResult.iExitCode, 0);
    EXPECT_NE(tAborted.tResult.zError.find("summary at the first broken guarantee (MORZ_CHECK_ABORT=1)"),
              std::string::npos)
        << tAborted.tResult.zError;
    // The version is the program's first driver text: nothing of the
    // report follows it.
    EXPECT_EQ(tAborted.tResult.zOutput.find("State = "), std::string::npos) << tAborted.tResult.zOutput;
    EXPECT_EQ(Joined(BrokenGuarantees(tAborted.zReport)), "text-terminated");
    EXPECT_EQ(tAborted.tResult.zError.find("summary at a fatal"), std::string::npos) << tAborted.tResult.zError;
}

// ---- Against misbehaving drivers ------------------------------------------

struct Misbehaviour {
    const char* szName;                           // the test's name
    std::map<std::string, std::string> mEnv;      // what the driver is told
    std::set<std::string> setBroken;              // every check it breaks
    // The driver would corrupt the program's memory: through the layer the
    // report is the one of the same driver behaving (no MORZ_ variables).
    bool bShielded = false;
    bool bSim = false;                            // the simulated board, not the hostile driver
    // The report depends on when the driver's own thread runs (a reset the
    // board makes from within a callback lands before or among the
    // program's last calls), so two runs without the layer differ too: only
    // the checks and the ending are compared.
    bool bReportTimed = false;
};

void PrintTo(const Misbehaviour& t, std::ostream* pOut) { *pOut << t.szName; }

class CheckedDriver : public ::testing::TestWithParam<Misbehaviour> {
protected:
    // The program beside the hostile driver, for the run without the layer.
    static void SetUpTestSuite() {
        s_zDir = e2e::MakeTempDir();
        e2e::CopyFile(e2e::DemoPath(), s_zDir + "/" + ProgramName());
        e2e::CopyFile(HostilePath(), s_zDir + "/morZRTX64Drv.rtdll");
    }
    static void TearDownTestSuite() { e2e::RemoveTree(s_zDir); }
    static std::string s_zDir;
};
std::string CheckedDriver::s_zDir;

// The report without what the callbacks print: their lines, and the sync
// callback's error, which may land within another line (the program's
// callbacks print at moments of the driver's choosing).
std::string DropCallbackText(const std::string& zOutput) {
    std::string z = zOutput;
    const std::string kzSyncError = "Error signaling the Sync, lRet = 0x";
    for (size_t i = z.find(kzSyncError); i != std::string::npos; i = z.find(kzSyncError, i)) {
        size_t iEnd = z.find('\n', i);
        z.erase(i, iEnd == std::string::npos ? std::string::npos : iEnd + 1 - i);
    }
    return e2e::DropCallbackLines(z);
}

// The checks a report names as broken; a timing note only when the row
// expects it (the machine's load may bring one about).
std::set<std::string> ReportedBroken(const std::string& zReport, const std::set<std::string>& setExpected) {
    std::set<std::string> set;
    for (const std::string& z : checktest::BrokenChecks(zReport)) {
        if (z != "call-timeout" || setExpected.count(z) > 0) set.insert(z);
    }
    return set;
}

TEST_P(CheckedDriver, BreaksExactlyItsChecksAndTheReportIsUnchanged) {
    const Misbehaviour& t = GetParam();
    std::map<std::string, std::string> mDirectEnv = t.bShielded ? std::map<std::string, std::string>() : t.mEnv;
    std::string zProgram = t.bSim ? e2e::DemoPath() : s_zDir + "/" + ProgramName();
    // The two runs side by side: each waits out the program's pauses.
    auto futDirect = std::async(std::launch::async, [&] { return e2e::RunProgram(zProgram, {}, mDirectEnv); });
    CheckRun tRun = RunThroughLayer(t.bSim ? e2e::SimPath() : HostilePath(), t.mEnv);
    e2e::RunResult tDirect = futDirect.get();

    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    EXPECT_EQ(tDirect.iExitCode, 0);
    EXPECT_EQ(e2e::SanitizerReport(tRun.tResult.zError), "");
    std::string zDirect = DropCallbackText(tDirect.zOutput);
    std::string zThrough = DropCallbackText(tRun.tResult.zOutput);
    if (!t.bReportTimed) {
        EXPECT_TRUE(zDirect == zThrough) << e2e::DiffTexts(zDirect, zThrough);
    }

    ASSERT_FALSE(CheckCounts(tRun.zReport).empty()) << "no report";
    EXPECT_EQ(ReportedBroken(tRun.zReport, t.setBroken), t.setBroken) << tRun.zReport;
    for (const std::string& zCheck : t.setBroken) {
        EXPECT_NE(tRun.zTrace.find(" check " + zCheck + " "), std::string::npos) << zCheck;
        // Said once on standard error, however often it broke.
        std::string zFirst = "\nmorz-check: " + zCheck + " ";
        size_t iFirst = ("\n" + tRun.tResult.zError).find(zFirst);
        EXPECT_NE(iFirst, std::string::npos) << tRun.tResult.zError;
        EXPECT_EQ(("\n" + tRun.tResult.zError).find(zFirst, iFirst + 1), std::string::npos) << tRun.tResult.zError;
    }
}

// The hostile driver's own thread calls back once a millisecond unless a
// row says otherwise. Rows that break nothing are roads the contract
// allows. Rows about callbacks made while the registrations are in force
// slow the writes down, which stretches the event demonstration's cycles
// to about 100 ms: callbacks then come during them on a loaded machine too.
const std::pair<std::string, std::string> kSlowWrites = {"MORZ_HOSTILE_SLOW", "xChannelIOWrite=10"};
// The late accesses race with the program on purpose.
const std::pair<std::string, std::string> kTsanLate = {
    "TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 suppressions=" MORZ_SOURCE_DIR
                    "/tests/check/tsan_late_access.supp"};
const Misbehaviour kaMisbehaviours[] = {
    {"Default", {}, {}},
    {"CallbackEarly", {{"MORZ_HOSTILE_CALLBACK_EARLY", "1"}}, {}},
    // Failed calls, each status described: the layer asks about the ones
    // the program does not.
    {"RefusedCalls", {{"MORZ_HOSTILE_REFUSE", "xSysdeviceInfo,xChannelInfo=0xC0DE0042"}}, {}},
    {"CallbackNested", {{"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, {}},
    {"TextWithoutNul", {{"MORZ_HOSTILE_TEXT", "nonul"}}, {"text-terminated"}},
    {"TextWithControlBytes", {{"MORZ_HOSTILE_TEXT", "control"}}, {"text-control-bytes"}},
    {"TextForgingALine", {{"MORZ_HOSTILE_TEXT", "forge"}}, {"text-control-bytes"}},
    {"ValuesAllOnes", {{"MORZ_HOSTILE_VALUES", "max"}}, {"packet-length"}},
    // The program then passes the null handle back: the driver's doing.
    {"OpenWritesNoHandle", {{"MORZ_HOSTILE_HANDLE", "unwritten"}}, {"open-handle-written"}},
    {"OpenWritesNullHandle", {{"MORZ_HOSTILE_HANDLE", "null"}}, {"open-handle-written"}},
    {"FailedOpenWritesAHandle", {{"MORZ_HOSTILE_HANDLE", "on-failure"}}, {"failed-open-untouched"}},
    // A channel handle equal to the open driver handle: named at each
    // open, and no later call of the program blamed for it.
    {"ChannelHandleEqualsDriverHandle", {{"MORZ_HOSTILE_HANDLE", "duplicate"}}, {"handle-unique"}},
    {"StatusNotDescribed", {{"MORZ_HOSTILE_DESCRIPTION", "none"}}, {"status-described"}},
    {"StatusDescribedEmpty", {{"MORZ_HOSTILE_DESCRIPTION", "empty"}}, {"status-described"}},
    // The descriptions too: the program's zero-filled buffer stays empty.
    {"OutputsNotWritten", {{"MORZ_HOSTILE_UNWRITTEN", "1"}}, {"output-written", "status-described"}},
    {"OutputsWrittenAsU64", {{"MORZ_HOSTILE_WIDE", "1"}}, {"write-within-size"}, true},
    {"WriteAfterReturn", {{"MORZ_HOSTILE_LATE_WRITE_MS", "2"}, kTsanLate}, {"write-after-return"}, true},
    // Named, and the driver still reads the program's own bytes: the
    // board echoes them, and the report shows them as without the layer.
    {"ReadAfterReturn", {{"MORZ_HOSTILE_LATE_READ", "1"}}, {"read-after-return"}},
    // The driver changes its copy: the program's packet and data stay.
    {"InputsChanged", {{"MORZ_HOSTILE_CHANGE_INPUT", "1"}}, {"input-unchanged"}, true},
    {"CallbackAfterUnregistration", {{"MORZ_HOSTILE_CALLBACK_STALE", "1"}}, {"callback-registered"}},
    // A callback taken 60 ms before it is made: the unregistrations fall
    // while one is in flight. The program's xChannelSyncState from a late
    // callback is the driver's doing: its handle is not held against it.
    {"CallbackInFlightPastUnregistration", {{"MORZ_HOSTILE_CALLBACK_INFLIGHT_MS", "60"}, kSlowWrites},
     {"callback-registered"}},
    {"CallbackNumberUnknown", {{"MORZ_HOSTILE_NOTIFY", "unknown"}, kSlowWrites}, {"callback-number"}},
    {"CallbackUserPointerNull", {{"MORZ_HOSTILE_USER", "null"}, kSlowWrites}, {"callback-user-pointer"}},
    {"CallbackUserPointerJunk", {{"MORZ_HOSTILE_USER", "junk"}, kSlowWrites}, {"callback-user-pointer"}},
    {"CallbackUserPointerSwapped", {{"MORZ_HOSTILE_USER", "swap"}, kSlowWrites}, {"callback-user-pointer"}},
    {"SyncRefusedInCallback", {{"MORZ_HOSTILE_REFUSE", "xChannelSyncState"}, kSlowWrites}, {"sync-from-callback"}},
    {"CallOverrunsItsTimeout", {{"MORZ_HOSTILE_SLOW", "xSysdeviceGetPacket=400"}}, {"call-timeout"}},
    // The board resets the channel by itself: the driver rightly refuses
    // the callback's xChannelSyncState, and every later call through the
    // handle, with the same status. Which of the program's last calls come
    // after the reset depends on when the board's thread makes the third
    // sync callback.
    {"SimChannelResetByTheBoard",
     {{"MORZ_SIM_FAULTS", "channel-reset@xChannelSyncState#3"}, {"MORZ_SIM_TRACE", ""}},
     {},
     false,
     true,
     true},
    // The simulated board's other faults (those whose report does not
    // depend on the machine's speed): the driver answers as a real one
    // would, and keeps every guarantee.
    {"SimCallFaults",
     {{"MORZ_SIM_FAULTS", "xChannelIORead@3=0x800C0003, xChannelGetPacket@1=0x800C0014/after:30ms"},
      {"MORZ_SIM_TRACE", ""}},
     {},
     false,
     true},
    {"SimStateFaults",
     {{"MORZ_SIM_FAULTS", "status-error@xChannelInfo#1=0xC0000123, late-confirm@xChannelPutPacket#1=after:2s, "
                          "wrong-confirm@xSysdeviceGetPacket#1"},
      {"MORZ_SIM_TRACE", ""}},
     {},
     false,
     true},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckedDriver, ::testing::ValuesIn(kaMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.szName; });

}  // namespace
