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
#include <regex>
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

// A line read from a file, without the carriage return that a Windows
// text file ends it with.
bool GetLine(std::istream& in, std::string& zLine) {
    if (!std::getline(in, zLine)) return false;
    if (!zLine.empty() && zLine.back() == '\r') zLine.pop_back();
    return true;
}

// Every record line of a trace in the shared grammar: time, thread, kind.
void ExpectTraceGrammar(const std::string& zTrace) {
    std::istringstream in(zTrace);
    std::string zLine;
    ASSERT_TRUE(GetLine(in, zLine));
    EXPECT_TRUE(std::regex_match(zLine, std::regex("# morz-trace 1 check pid=[0-9]+"))) << zLine;
    std::regex reRecord("[0-9]+ (main|thread-[0-9]+) (call [A-Za-z]+\\(.*\\) = 0x[0-9A-F]{8} [0-9]+us( -> .+)?|"
                        "callback notify\\([0-9]+, [0-9]+, (NULL|0x[0-9a-f]+), (NULL|0x[0-9a-f]+)\\) [0-9]+us|"
                        "check [a-z-]+ [A-Za-z]+: .+)");
    while (GetLine(in, zLine)) {
        EXPECT_TRUE(std::regex_match(zLine, reRecord)) << zLine;
    }
}

TEST(CheckLayer, SimulatedBoardPassesEveryCheckWithTheGoldenReport) {
    CheckRun tRun = RunThroughLayer(e2e::SimPath(), {{"MORZ_SIM_FAULTS", ""}, {"MORZ_SIM_TRACE", ""}});
    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    std::string zGolden = e2e::ReadFile(std::string(MORZ_SOURCE_DIR) + "/tests/golden/normal_road.txt");
    std::string zActual = e2e::DropCallbackLines(tRun.tResult.zOutput);
    EXPECT_TRUE(e2e::DropCallbackLines(zGolden) == zActual) << e2e::DiffTexts(zGolden, zActual);

    std::map<std::string, long> mCounts = CheckCounts(tRun.zReport);
    EXPECT_EQ(mCounts.size(), 16u) << tRun.zReport;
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
    const std::pair<const char*, std::string> aCases[] = {
        {"unset", ""},
        {"no such file", e2e::SimPath() + ".missing"},
        {"a driver that lacks an entry", e2e::SimMissingExportPath()},
        {"the layer itself", CheckLayerPath()},
    };
    for (const auto& [szCase, zDriver] : aCases) {
        SCOPED_TRACE(szCase);
        CheckRun tRun = RunThroughLayer(zDriver, {});
        EXPECT_EQ(tRun.tResult.iExitCode, 0);
        EXPECT_EQ(tRun.tResult.zOutput, kzLoadError);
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
        std::smatch match;
        ASSERT_TRUE(std::regex_search(tRun.zReport, match, std::regex("\"when\": \"([^\"]*)\""))) << tRun.zReport;
        EXPECT_TRUE(match[1] == std::string("after ") + szEntry + " failed" || match[1] == "at exit") << match[1];
        EXPECT_EQ(Joined(BrokenGuarantees(tRun.zReport)), "");
    }
}

// ---- Against the hostile driver -------------------------------------------

struct Misbehaviour {
    const char* szName;                           // the test's name
    std::map<std::string, std::string> mEnv;      // what the hostile driver is told
    const char* szCheck;                          // the check that names it; "" for none
};

void PrintTo(const Misbehaviour& t, std::ostream* pOut) { *pOut << t.szName; }

class CheckedHostileDriver : public ::testing::TestWithParam<Misbehaviour> {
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
std::string CheckedHostileDriver::s_zDir;

TEST_P(CheckedHostileDriver, IsNamedByItsCheckAndTheReportIsUnchanged) {
    const Misbehaviour& t = GetParam();
    // The two runs side by side: each waits out the program's pauses.
    auto futDirect = std::async(std::launch::async, [&] {
        return e2e::RunProgram(s_zDir + "/" + ProgramName(), {}, t.mEnv);
    });
    CheckRun tRun = RunThroughLayer(HostilePath(), t.mEnv);
    e2e::RunResult tDirect = futDirect.get();

    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    EXPECT_EQ(tDirect.iExitCode, 0);
    std::string zDirect = e2e::DropCallbackLines(tDirect.zOutput);
    std::string zThrough = e2e::DropCallbackLines(tRun.tResult.zOutput);
    EXPECT_TRUE(zDirect == zThrough) << e2e::DiffTexts(zDirect, zThrough);

    std::map<std::string, long> mCounts = CheckCounts(tRun.zReport);
    ASSERT_FALSE(mCounts.empty()) << "no report";
    if (t.szCheck[0] == '\0') {
        EXPECT_EQ(Joined(BrokenGuarantees(tRun.zReport)), "") << tRun.zReport;
    } else {
        EXPECT_GT(mCounts[t.szCheck], 0) << tRun.zReport;
        EXPECT_NE(tRun.zTrace.find(std::string(" check ") + t.szCheck + " "), std::string::npos);
    }
}

// The hostile driver's own thread calls back once a millisecond unless a
// row says otherwise. Rows with no check are roads the contract allows.
// Rows about callbacks made while the registrations are in force slow the
// writes down, which stretches the event demonstration's cycles to about
// 100 ms: callbacks then come during them on a loaded machine too.
const std::pair<std::string, std::string> kSlowWrites = {"MORZ_HOSTILE_SLOW", "xChannelIOWrite=10"};
const Misbehaviour kaMisbehaviours[] = {
    {"Default", {}, ""},
    {"CallbackEarly", {{"MORZ_HOSTILE_CALLBACK_EARLY", "1"}}, ""},
    {"CallbackNested", {{"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, ""},
    {"TextWithoutNul", {{"MORZ_HOSTILE_TEXT", "nonul"}}, "text-terminated"},
    {"TextWithControlBytes", {{"MORZ_HOSTILE_TEXT", "control"}}, "text-control-bytes"},
    {"TextForgingALine", {{"MORZ_HOSTILE_TEXT", "forge"}}, "text-control-bytes"},
    {"PacketLengthAllOnes", {{"MORZ_HOSTILE_VALUES", "max"}}, "packet-length"},
    {"OpenWritesNoHandle", {{"MORZ_HOSTILE_HANDLE", "unwritten"}}, "open-handle-written"},
    {"OpenWritesNullHandle", {{"MORZ_HOSTILE_HANDLE", "null"}}, "open-handle-written"},
    {"FailedOpenWritesAHandle", {{"MORZ_HOSTILE_HANDLE", "on-failure"}}, "failed-open-untouched"},
    {"StatusNotDescribed", {{"MORZ_HOSTILE_DESCRIPTION", "none"}}, "status-described"},
    {"StatusDescribedEmpty", {{"MORZ_HOSTILE_DESCRIPTION", "empty"}}, "status-described"},
    {"CallbackAfterUnregistration", {{"MORZ_HOSTILE_CALLBACK_STALE", "1"}}, "callback-registered"},
    // A callback taken 60 ms before it is made: the unregistrations fall
    // while one is in flight.
    {"CallbackInFlightPastUnregistration", {{"MORZ_HOSTILE_CALLBACK_INFLIGHT_MS", "60"}, kSlowWrites},
     "callback-registered"},
    {"CallbackNumberUnknown", {{"MORZ_HOSTILE_NOTIFY", "unknown"}, kSlowWrites}, "callback-number"},
    {"CallbackUserPointerNull", {{"MORZ_HOSTILE_USER", "null"}, kSlowWrites}, "callback-user-pointer"},
    {"SyncRefusedInCallback", {{"MORZ_HOSTILE_REFUSE", "xChannelSyncState"}, kSlowWrites}, "sync-from-callback"},
    {"CallOverrunsItsTimeout", {{"MORZ_HOSTILE_SLOW", "xSysdeviceGetPacket=400"}}, "call-timeout"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CheckedHostileDriver, ::testing::ValuesIn(kaMisbehaviours),
                         [](const ::testing::TestParamInfo<Misbehaviour>& info) { return info.param.szName; });

}  // namespace
