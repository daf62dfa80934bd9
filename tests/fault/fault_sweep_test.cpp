// The fault sweep: the whole series in-process against the real simulated
// driver, once normally to trace its calls, then once per call site with
// that one call failing. Each run is a forked child, so that the simulator
// reads its environment afresh and no case can disturb another; pauses are
// recorded, not waited.
#include "sim_platform.h"
#include "trace_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The status that an injected failure returns.
constexpr const char* kszFaultStatus = "0x800C0003";

// A child that runs longer than this is taken as hung.
constexpr unsigned kChildTimeoutSeconds = 60;

struct CaseResult {
    int iExitCode = -1;   // the child's exit code, -1 if it did not exit
    int iSignal = 0;      // the signal that ended it, if any
    std::string zStderr;
    std::string zReport;  // what the program printed
    std::string zTrace;   // the simulator's trace as written
    std::vector<trace::Call> aCalls;
};

std::string ReadAll(const std::string& zPath) {
    std::ifstream in(zPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Run the whole series in a forked child with the simulator's fault list
// (empty: none); the child exits 0 when the run ended with ExitProcess(0).
CaseResult RunCase(const std::string& zFaults) {
    char azDir[] = "/tmp/morz-sweep-XXXXXX";
    CaseResult r;
    if (mkdtemp(azDir) == nullptr) return r;
    std::string zTrace = std::string(azDir) + "/trace";
    std::string zErr = std::string(azDir) + "/stderr";
    std::string zReport = std::string(azDir) + "/report";

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("MORZ_SIM_TRACE", zTrace.c_str(), 1);
        if (zFaults.empty()) {
            unsetenv("MORZ_SIM_FAULTS");
        } else {
            setenv("MORZ_SIM_FAULTS", zFaults.c_str(), 1);
        }
        int fd = open(zErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        alarm(kChildTimeoutSeconds);
        uint32_t ulExit = simhost::RunMain();
        std::ofstream(zReport, std::ios::binary) << simhost::Host().zOutput;
        std::fflush(nullptr);
        _exit(ulExit == 0 ? 0 : 3);
    }
    int iStatus = 0;
    if (pid > 0 && waitpid(pid, &iStatus, 0) == pid) {
        if (WIFEXITED(iStatus)) r.iExitCode = WEXITSTATUS(iStatus);
        if (WIFSIGNALED(iStatus)) r.iSignal = WTERMSIG(iStatus);
    }
    r.zStderr = ReadAll(zErr);
    r.zReport = ReadAll(zReport);
    r.zTrace = ReadAll(zTrace);
    r.aCalls = trace::Parse(r.zTrace);
    std::remove(zTrace.c_str());
    std::remove(zErr.c_str());
    std::remove(zReport.c_str());
    rmdir(azDir);
    return r;
}

// Every rule a run must keep, reported under the case's name.
void ExpectCleanRun(const std::string& zCase, const CaseResult& r) {
    SCOPED_TRACE(zCase);
    EXPECT_EQ(r.iExitCode, 0) << "signal " << r.iSignal;
    EXPECT_FALSE(trace::HasSanitizerReport(r.zStderr)) << r.zStderr;
    for (const std::string& z : trace::CheckRoads(r.aCalls)) ADD_FAILURE() << z;
}

TEST(FaultSweep, NormalRunKeepsEveryRule) {
    CaseResult r = RunCase("");
    ExpectCleanRun("normal run", r);
    ASSERT_FALSE(r.aCalls.empty());
    EXPECT_EQ(r.aCalls.front().zEntry, "morZInitDriver");
    for (const trace::Call& t : r.aCalls) EXPECT_FALSE(t.bInjected) << t.zEntry;
}

TEST(FaultSweep, EveryCallSiteFailingKeepsEveryRule) {
    CaseResult tNormal = RunCase("");
    ASSERT_EQ(tNormal.iExitCode, 0);
    std::vector<trace::Site> aSites = trace::CallSites(tNormal.aCalls);
    ASSERT_FALSE(aSites.empty());
    std::cout << "fault sweep: " << tNormal.aCalls.size() << " calls, " << aSites.size() << " call sites\n";

    for (const trace::Site& tSite : aSites) {
        std::string zFault = tSite.Name() + "=" + kszFaultStatus;
        CaseResult r = RunCase(zFault);
        ExpectCleanRun(zFault, r);
        // The fault must have fired, or the case proved nothing.
        bool bFired = false;
        for (const trace::Call& t : r.aCalls) bFired = bFired || t.bInjected;
        EXPECT_TRUE(bFired) << zFault;
    }
}

// Faults that are states, where they lead the program down a road of its
// own: the report shows that road, the fault's trace line is there, and the
// run keeps every rule.
TEST(FaultSweep, StateFaultsLeadTheProgramDownTheirRoads) {
    struct Case {
        const char* szFaults;
        const char* szKind;     // the kind in the fault's trace line
        const char* szReport;   // a part of the report that shows the road
    };
    const Case aCases[] = {
        // The bus drops as the bus-and-host-state demonstration switches it on.
        {"bus-drop@xChannelBusState#1=never", "bus-drop",
         "MORZ_HOST_STATE_READ, state 1l !\nError MORZ_BUS_STATE_ON, state 1, error 0x800C0110 !\n"
         "MORZ_BUS_STATE_OFF, state 0l !\n"},
        // ... and comes back within the command's timeout.
        {"bus-drop@xChannelBusState#1=recover:100ms", "bus-drop",
         "MORZ_BUS_STATE_ON, state 1l !\nMORZ_BUS_STATE_OFF, state 0l !\n"},
        // The host watchdog expires there.
        {"watchdog-expire@xChannelBusState#1", "watchdog-expire",
         "Error MORZ_BUS_STATE_ON, state 1, error 0x800C010C !\n"},
        // The channel demonstration's confirmation comes after its get gave up.
        {"late-confirm@xChannelPutPacket#1=after:1500ms", "late-confirm",
         "Data:\nError getting packet from device!\nIORead Data:"},
        // ... or answers another request.
        {"wrong-confirm@xChannelPutPacket#1", "wrong-confirm",
         "Received Packet:\nDest   : 0x00000000      ID   : 0x00000001\n"
         "Src    : 0x00000000      Sta  : 0xC0000004\nDestID : 0x00000000      Cmd  : 0x00000003\n"},
        // The board resets the channel during the channel demonstration's I/O.
        {"channel-reset@xChannelIORead#3", "channel-reset",
         "IOWrite Data:\n01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 \n"
         "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 \n"
         "Error reading IO Data area!\n State = 0x800C0121\n"},
        // An error code in the common status block: its error flag is set.
        {"status-error@xChannelCommonStatusBlock#1=0xC0000123", "status-error",
         "Read COMMON Status Block\n17 00 00 00 \n"},
    };
    for (const Case& c : aCases) {
        CaseResult r = RunCase(c.szFaults);
        ExpectCleanRun(c.szFaults, r);
        SCOPED_TRACE(c.szFaults);
        EXPECT_NE(r.zReport.find(c.szReport), std::string::npos) << r.zReport;
        EXPECT_NE(r.zTrace.find(std::string(" driver board fault kind=") + c.szKind + " "), std::string::npos);
    }
}

// An injected timeout that takes its time, as a real one does: the get
// waits before it answers, and the program goes on as after a real timeout.
TEST(FaultSweep, AnInjectedTimeoutTakesItsTime) {
    CaseResult r = RunCase("xChannelGetPacket@1=0x800C0014/after:100ms");
    ExpectCleanRun("delayed get", r);
    EXPECT_NE(r.zReport.find("Data:\nError getting packet from device!\nIORead Data:"), std::string::npos);
    // The get's line: "... = 0x800C0014 <dur>us [injected]".
    std::istringstream in(r.zTrace);
    std::string zLine;
    long long llDurationUs = -1;
    while (std::getline(in, zLine)) {
        if (zLine.find(" call xChannelGetPacket(") == std::string::npos) continue;
        size_t iStatus = zLine.find(") = 0x800C0014 ");
        if (iStatus != std::string::npos) llDurationUs = std::atoll(zLine.c_str() + iStatus + 15);
    }
    EXPECT_GE(llDurationUs, 100000) << r.zTrace;
}

// One call line of the trace format (trace/README.md).
std::string CallLine(const char* szEntry, const char* szStatus = "0x00000000", bool bInjected = false) {
    return std::string("12 main call ") + szEntry + "(0x4d5a01000001, \"a) = 0x1\") = " + szStatus + " 3us" +
           (bInjected ? " [injected]" : " -> hChannel=0x4d5a03000002") + "\n";
}

// The site selection itself: loops keep their first and last repetition.
TEST(FaultSweep, LoopsKeepTheirFirstAndLastRepetition) {
    std::string zText = "# morz-trace 1 sim pid=1\n7 driver board state channel=0 from=stopped to=starting\n";
    auto Add = [&](const char* szEntry) { zText += CallLine(szEntry); };
    Add("xChannelOpen");
    for (int i = 0; i < 10; i++) {
        Add("xChannelIORead");
        Add("xChannelIOWrite");
    }
    Add("xChannelRegisterNotification");
    Add("xChannelRegisterNotification");
    Add("xChannelClose");
    std::vector<std::string> azSites;
    for (const trace::Site& t : trace::CallSites(trace::Parse(zText))) azSites.push_back(t.Name());
    EXPECT_EQ(azSites, (std::vector<std::string>{
                           "xChannelOpen@1", "xChannelIORead@1", "xChannelIOWrite@1", "xChannelIORead@10",
                           "xChannelIOWrite@10", "xChannelRegisterNotification@1",
                           "xChannelRegisterNotification@2", "xChannelClose@1"}));
}

// The road rules catch what they should.
TEST(FaultSweep, RoadRulesCatchBrokenRoads) {
    const char* kszFail = "0x800C0003";
    struct Case {
        std::string zTrace;
        size_t nBroken;
    };
    const Case aCases[] = {
        {CallLine("xChannelOpen") + CallLine("xChannelClose"), 0},
        {CallLine("xChannelOpen"), 1},                                                        // never closed
        {CallLine("xChannelOpen", kszFail, true) + CallLine("xChannelClose"), 1},             // close after failed open
        {CallLine("xChannelOpen") + CallLine("xChannelClose") + CallLine("xChannelClose"), 1},
        {CallLine("xSysdeviceOpen", kszFail) + CallLine("xSysdeviceInfo") + CallLine("xSysdeviceOpen") +
             CallLine("xSysdeviceClose"), 1},
        {CallLine("xChannelOpen", kszFail) + CallLine("xChannelIORead"), 1},
        {CallLine("morZInitDriver", kszFail) + CallLine("xDriverGetErrorDescription"), 0},
        {CallLine("xDriverOpen", kszFail) + CallLine("xDriverGetErrorDescription") + CallLine("morZDeinitDriver"), 1},
    };
    for (const Case& t : aCases) {
        EXPECT_EQ(trace::CheckRoads(trace::Parse(t.zTrace)).size(), t.nBroken) << t.zTrace;
    }
    // A call line is read whole: status, injection, outputs, thread.
    std::vector<trace::Call> aCalls = trace::Parse(CallLine("xChannelOpen", kszFail, true) + CallLine("xChannelClose"));
    ASSERT_EQ(aCalls.size(), 2u);
    EXPECT_EQ(aCalls[0].ulStatus, 0x800C0003u);
    EXPECT_TRUE(aCalls[0].bInjected);
    EXPECT_EQ(aCalls[0].zOutputs, "");
    EXPECT_FALSE(aCalls[1].bInjected);
    EXPECT_EQ(aCalls[1].zThread, "main");
    EXPECT_EQ(aCalls[1].zOutputs, "hChannel=0x4d5a03000002");
}

}  // namespace
