// The real program against the simulated driver: the normal road, a
// driver that lacks one export, injected bring-up failures, whether the
// library was really unloaded, and which names the binaries export.
#include "entry_names.h"
#include "process_runner.h"
#include "trace_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The POSIX loader logs the libraries it maps and unmaps (LD_DEBUG); the
// Windows loader keeps no such log, so there the unloading is not seen.
#if defined(_WIN32)
constexpr bool kLoaderLogs = false;
#else
constexpr bool kLoaderLogs = true;
#endif

// The calls of the simulator's trace.
using TracedCall = trace::Call;

std::vector<TracedCall> ReadTrace(const std::string& zPath) {
    return trace::Parse(e2e::ReadFile(zPath));
}

std::vector<std::string> Names(const std::vector<TracedCall>& aCalls) {
    std::vector<std::string> az;
    for (const TracedCall& t : aCalls) az.push_back(t.zEntry);
    return az;
}

// A run of the program in its own temporary folder, with the loader's log
// of the files it maps and unmaps written there too.
struct LoggedRun {
    e2e::RunResult tResult;
    std::vector<TracedCall> aTrace;
    std::string zLoaderLog;
};

LoggedRun RunLogged(const std::string& zDir, const std::string& zProgram, std::map<std::string, std::string> mEnv) {
    mEnv["MORZ_SIM_TRACE"] = zDir + "/trace.txt";
    mEnv["LD_DEBUG"] = "files";
    mEnv["LD_DEBUG_OUTPUT"] = zDir + "/loader";
    LoggedRun tRun;
    tRun.tResult = e2e::RunProgram(zProgram, {}, mEnv, zDir);
    tRun.aTrace = ReadTrace(zDir + "/trace.txt");
    std::error_code ec;
    for (const auto& tEntry : std::filesystem::directory_iterator(zDir, ec)) {
        std::string zName = tEntry.path().filename().string();
        if (zName.rfind("loader.", 0) == 0) tRun.zLoaderLog += e2e::ReadFile(zDir + "/" + zName);
    }
    return tRun;
}

// The loader destroys a library's link map only when it unloads it: not
// when the process ends with the library still loaded.
bool DriverWasUnloaded(const LoggedRun& tRun) {
    std::istringstream in(tRun.zLoaderLog);
    std::string zLine;
    while (std::getline(in, zLine)) {
        if (zLine.find("morZRTX64Drv.rtdll") != std::string::npos && zLine.find("destroying link map") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool DriverWasLoaded(const LoggedRun& tRun) {
    return tRun.zLoaderLog.find("morZRTX64Drv.rtdll") != std::string::npos;
}

TEST(DriverEndToEnd, RunsAgainstTheSimulatedDriverAndShutsItDown) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    LoggedRun tRun = RunLogged(zDir, e2e::DemoPath(), {});

    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    const std::string& zOutput = tRun.tResult.zOutput;
    for (const char* szBringUpError : {"ERROR: Loading", "Error initializing driver", "Error opening driver"}) {
        EXPECT_EQ(zOutput.find(szBringUpError), std::string::npos) << szBringUpError << " in:\n" << zOutput;
    }

    const std::vector<TracedCall>& aTrace = tRun.aTrace;
    ASSERT_GE(aTrace.size(), 4u);
    EXPECT_EQ(aTrace[0].zEntry, "morZInitDriver");
    EXPECT_EQ(aTrace[1].zEntry, "xDriverOpen");
    EXPECT_EQ(aTrace[aTrace.size() - 2].zEntry, "xDriverClose");
    EXPECT_EQ(aTrace[aTrace.size() - 1].zEntry, "morZDeinitDriver");
    for (size_t i : {size_t{0}, size_t{1}, aTrace.size() - 2, aTrace.size() - 1}) {
        EXPECT_EQ(aTrace[i].ulStatus, 0u) << aTrace[i].zEntry;
    }
    if (kLoaderLogs) {
        EXPECT_TRUE(DriverWasUnloaded(tRun)) << tRun.zLoaderLog;
    }
    e2e::RemoveTree(zDir);
}

TEST(DriverEndToEnd, DriverWithoutOneExportIsReportedAndUnloaded) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    e2e::CopyFile(e2e::DemoPath(), zDir + "/morz-demo");
    e2e::CopyFile(e2e::SimMissingExportPath(), zDir + "/morZRTX64Drv.rtdll");

    LoggedRun tRun = RunLogged(zDir, zDir + "/morz-demo", {});

    EXPECT_EQ(tRun.tResult.iExitCode, 0);
    EXPECT_EQ(tRun.tResult.zOutput,
              "ERROR: Loading functions from morzRTXDrv.dll: 127\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
    EXPECT_TRUE(tRun.aTrace.empty());
    if (kLoaderLogs) {
        ASSERT_TRUE(DriverWasLoaded(tRun)) << "the variant was not loaded at all";
        EXPECT_TRUE(DriverWasUnloaded(tRun)) << tRun.zLoaderLog;
    }
    e2e::RemoveTree(zDir);
}

TEST(DriverEndToEnd, InjectedBringUpFailuresStopBeforeTheDemonstrations) {
    struct Case {
        const char* szFaults;
        const char* szOutput;
        std::vector<std::string> azCalls;  // the whole trace: no close, no de-initialise
    };
    const Case aCases[] = {
        {"morZInitDriver=0x800C0004",
         "Error initializing driver\n"
         "Error: 0x800C0004, <Driver not initialized>\n",
         {"morZInitDriver", "xDriverGetErrorDescription"}},
        {"xDriverOpen=0x800C0002",
         "Error opening driver\n"
         "Error: 0x800C0002, <Invalid handle>\n",
         {"morZInitDriver", "xDriverOpen", "xDriverGetErrorDescription"}},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szFaults);
        std::string zDir = e2e::MakeTempDir();
        ASSERT_FALSE(zDir.empty());

        LoggedRun tRun = RunLogged(zDir, e2e::DemoPath(), {{"MORZ_SIM_FAULTS", tCase.szFaults}});

        EXPECT_EQ(tRun.tResult.iExitCode, 0);
        EXPECT_EQ(tRun.tResult.zOutput, tCase.szOutput);
        EXPECT_EQ(Names(tRun.aTrace), tCase.azCalls);
        size_t nInjected = 0;
        for (const TracedCall& t : tRun.aTrace) nInjected += t.bInjected;
        EXPECT_EQ(nInjected, 1u);
        // The driver stays loaded until the process ends.
        if (kLoaderLogs) {
            EXPECT_FALSE(DriverWasUnloaded(tRun));
        }
        e2e::RemoveTree(zDir);
    }
}

// ---- Exported names --------------------------------------------------------

TEST(DriverEndToEnd, ProgramExportsNoEntryNameAndTheDriversExportThemAll) {
    std::set<std::string> azProgram = e2e::ExportedNames(e2e::DemoPath());
    std::set<std::string> azSim = e2e::ExportedNames(e2e::SimPath());
    std::set<std::string> azVariant = e2e::ExportedNames(e2e::SimMissingExportPath());
    for (const char* szName : entries::kaszSlotNames) {
        EXPECT_EQ(azProgram.count(szName), 0u) << "the program exports " << szName;
        EXPECT_EQ(azSim.count(szName), 1u) << "the simulated driver lacks " << szName;
        EXPECT_EQ(azVariant.count(szName), std::string(szName) == "xChannelSyncState" ? 0u : 1u) << szName;
    }
}

}  // namespace
