// The whole normal road of the real program, timed against its own pauses.
//
// The pauses are taken from one in-process run of the system against the
// simulated board, recorded instead of waited (bench_platform.h). The
// figure compares the wall time of the real program, run as a process,
// with the same pauses slept here, the two taking turns (ratio.h): on a
// busy machine every wake comes as late on both sides, so the ratio shows
// what the program adds to its pauses (start-up, loading, output), not how
// busy the machine is. The ratio against the sum of the pauses itself is
// reported beside it, for reference.
//
// The program starts without the developer's MORZ_ variables (a trace or
// a fault setting would change what it does); only what the caller names
// is added. Used by morz_bench (the program on its own) and
// morz_check_bench (the program through the checking layer).
#pragma once

#include "bench_platform.h"
#include "ratio.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// The environment of this process less every MORZ_ variable, plus azAdd
// ("NAME=value").
inline std::vector<std::string> CleanEnvironment(const std::vector<std::string>& azAdd) {
    std::vector<std::string> az;
    for (char** pp = environ; *pp != nullptr; pp++) {
        if (std::strncmp(*pp, "MORZ_", 5) != 0) az.push_back(*pp);
    }
    az.insert(az.end(), azAdd.begin(), azAdd.end());
    return az;
}

// Runs szProgram with the environment azEnv and its output discarded;
// returns its wall time in seconds, or -1 when it cannot be started or
// does not exit with 0.
inline double RunProgramSeconds(const char* szProgram, std::vector<std::string> azEnv) {
    std::vector<char*> apEnv;
    for (std::string& z : azEnv) apEnv.push_back(&z[0]);
    apEnv.push_back(nullptr);
    std::string zProgram = szProgram;
    char* apArgs[] = {&zProgram[0], nullptr};
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&tActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int iStatus = -1;
    if (posix_spawn(&pid, szProgram, &tActions, nullptr, apArgs, apEnv.data()) == 0) {
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&tActions);
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

// The pauses of the normal road (milliseconds, in order): one in-process
// run against the simulated board at szSimPath, with no MORZ_SIM_
// setting in force, as the spawned program runs.
inline std::vector<uint32_t> NormalRoadPauses(const char* szSimPath) {
    std::vector<std::string> azNames;
    for (char** pp = environ; *pp != nullptr; pp++) {
        if (std::strncmp(*pp, "MORZ_", 5) == 0) azNames.emplace_back(*pp, std::strcspn(*pp, "="));
    }
    for (const std::string& z : azNames) unsetenv(z.c_str());
    UseLibraryFile(szSimPath);
    ResetSleeps();
    RunMain();
    const uint32_t* paul = nullptr;
    size_t n = Pauses(&paul);
    return std::vector<uint32_t>(paul, paul + n);
}

// Measures nRounds rounds of szProgram (environment: this one's less the
// MORZ_ variables, plus azEnv) against the pauses slept here, and reports
// the ratio as szName with its target, and the ratio to the pauses' sum
// as the reference figure szFixedName.
inline void MeasureNormalRoad(benchmark::State& state, const char* szName, const char* szFixedName,
                              const char* szSimPath, const char* szProgram, const std::vector<std::string>& azEnv,
                              int nRounds, double dAtMost) {
    std::vector<uint32_t> aulPauses = NormalRoadPauses(szSimPath);
    double dPauses = 0;
    for (uint32_t ul : aulPauses) dPauses += ul / 1000.0;
    if (dPauses <= 0) {
        Fail(state, "the normal road asked for no pauses");
        return;
    }
    std::vector<std::string> azRunEnv = CleanEnvironment(azEnv);
    bool bFailed = false;
    Ratio tRatio;
    for (auto _ : state) {
        tRatio = MeasureRatio(
            nRounds, 0, [&] { bFailed = RunProgramSeconds(szProgram, azRunEnv) < 0 || bFailed; },
            [&] {
                for (uint32_t ul : aulPauses) std::this_thread::sleep_for(std::chrono::milliseconds(ul));
            });
    }
    if (bFailed) {
        Fail(state, "the program did not run or did not exit with 0");
        return;
    }
    state.counters["wall_s"] = tRatio.tSideA.dMedian;
    state.counters["slept_s"] = tRatio.tSideB.dMedian;
    state.counters["pauses_s"] = dPauses;
    ReportRatio(state, szName, tRatio.tRatio, dAtMost);
    Spread tFixed = tRatio.tSideA;
    tFixed.dMedian /= dPauses;
    tFixed.dLow /= dPauses;
    tFixed.dHigh /= dPauses;
    RecordFigure(Figure{szFixedName, tFixed.dMedian, tFixed.dLow, tFixed.dHigh, Bound::kReference, 0});
}

}  // namespace bench
