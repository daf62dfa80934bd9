// Runs a program as a separate process with its standard output through a
// pipe, for the end-to-end tests.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
    std::string zOutput;   // everything the program wrote to standard output
    std::string zError;    // everything it wrote to standard error
    int iExitCode = -1;    // exit code, or -1 if it did not exit normally
    int iSignal = 0;       // the signal that ended it, if any
    bool bTimedOut = false;  // it ran past its time limit and was killed
    std::string zStartError;  // why it could not be started (empty: it ran)
};

// Run szProgram with the arguments (argv[0] is the program path) in the
// given working directory (empty: the current one). Its environment is the
// test's own without any MORZ_ variable, so that no setting of the
// developer's reaches the drivers, with the variables of mEnv set on top.
// Standard output and standard error are captured apart. With a time limit
// (seconds; 0: none), a program still running then is killed, so that a
// test of a hang fails instead of hanging. A program that cannot be started
// is a test failure that names the call that failed and the system's error
// code and text (also in zStartError).
RunResult RunProgram(const std::string& zProgram, const std::vector<std::string>& azArgs = {},
                     const std::map<std::string, std::string>& mEnv = {}, const std::string& zWorkDir = "",
                     int iTimeLimitSeconds = 0);

// Paths of the built program and simulated driver (set by the build).
std::string DemoPath();
std::string SimPath();
std::string SimMissingExportPath();   // the simulator built without xChannelSyncState

// A fresh empty temporary directory, removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& zDir);
void CopyFile(const std::string& zFrom, const std::string& zTo);

// Load a library by path, for tests that call a driver's exports directly:
// the library's handle or null. LibraryEntry gives the address of an export
// (null when missing), CloseLibrary unloads the library.
void* OpenLibrary(const std::string& zPath);
void* LibraryEntry(void* pvLib, const char* szName);

// The export szName of the library as a function of type TFn, or null.
template <typename TFn>
TFn LibraryEntryAs(void* pvLib, const char* szName) {
    void* pv = LibraryEntry(pvLib, szName);
    TFn pfn = nullptr;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}
void CloseLibrary(void* pvLib);

// The names that a binary (program or library) exports: its dynamic symbol
// table read by nm, or its export directory on Windows. A failure to read
// them is reported as a test failure.
std::set<std::string> ExportedNames(const std::string& zPath);

// The first sanitizer report in a program's standard error (AddressSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer, LeakSanitizer), with the
// lines that follow it; empty when there is none.
std::string SanitizerReport(const std::string& zError);

// Read a whole file; empty when it does not exist.
std::string ReadFile(const std::string& zPath);

// Compare texts; on a difference, return a unified-style diff for the
// failure message, else an empty string.
std::string DiffTexts(const std::string& zExpected, const std::string& zActual);

}  // namespace e2e
