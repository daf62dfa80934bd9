// What the checking layer costs, as ratios measured side by side:
//   ForwardedVsDirect  a call through the layer / the same call straight to
//                      the driver (the simulated board), for an entry
//                      without buffers (target <= 2.0) and, for reference,
//                      one whose buffer the layer guards
//   NormalRoadVsPauses the real program's wall time through the layer
//                      against the simulator / the pauses the run asks for
//                      (target <= 1.01), beside the same without the layer
//
// The machine is shared and noisy, so the two sides alternate in many short
// rounds (which side goes first alternates too) and the figure is the
// median of the per-round ratios, with the spread of the middle half.
//
// Usage: morz_check_bench [rounds of the normal road, default 3; 0: none]
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Handle = void*;
using PfnInit = uint32_t (*)(void*);
using PfnOpen = uint32_t (*)(Handle*);
using PfnChannelOpen = uint32_t (*)(Handle, const char*, uint32_t, Handle*);
using PfnHostState = uint32_t (*)(Handle, uint32_t, uint32_t*, uint32_t);
using PfnIORead = uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename T>
T Entry(void* pvLibrary, const char* szName) {
    void* pv = dlsym(pvLibrary, szName);
    if (pv == nullptr) {
        std::fprintf(stderr, "check_bench: no entry %s\n", szName);
        std::exit(1);
    }
    T pfn;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

// The median of the ratios, and their 25th and 75th percentiles.
struct Spread {
    double dMedian, dLow, dHigh;
};

// A forwarded call's figures: the spread of the ratios, and the median
// time of one call on each side.
struct CallFigures {
    Spread tRatio;
    double dDirectNs, dLayerNs;
};

Spread Percentiles(std::vector<double> ad) {
    std::sort(ad.begin(), ad.end());
    auto At = [&ad](double dQuantile) { return ad[static_cast<size_t>(dQuantile * static_cast<double>(ad.size() - 1))]; };
    return {At(0.5), At(0.25), At(0.75)};
}

void PrintRatio(const char* szName, const Spread& t, const char* szTarget) {
    std::printf("%-40s ratio %.3f (middle half %.3f .. %.3f)  target %s\n", szName, t.dMedian, t.dLow, t.dHigh, szTarget);
}

// Alternates the two sides over many rounds of nCalls calls each and
// returns the spread of their per-round ratios (layer / direct).
template <typename FDirect, typename FLayer>
CallFigures Rounds(int nRounds, int nCalls, FDirect fnDirect, FLayer fnLayer) {
    std::vector<double> adRatios;
    std::vector<double> adDirect;
    std::vector<double> adLayer;
    for (int iRound = 0; iRound < nRounds; iRound++) {
        double dDirect = 0;
        double dLayer = 0;
        for (int iSide = 0; iSide < 2; iSide++) {
            bool bLayer = (iSide == 0) == (iRound % 2 == 0);
            Clock::time_point tStart = Clock::now();
            for (int i = 0; i < nCalls; i++) bLayer ? fnLayer() : fnDirect();
            double d = Seconds(Clock::now() - tStart);
            (bLayer ? dLayer : dDirect) = d;
        }
        adRatios.push_back(dLayer / dDirect);
        adDirect.push_back(dDirect * 1e9 / nCalls);
        adLayer.push_back(dLayer * 1e9 / nCalls);
    }
    return {Percentiles(adRatios), Percentiles(adDirect).dMedian, Percentiles(adLayer).dMedian};
}

void PrintCall(const char* szName, const CallFigures& t, const char* szTarget) {
    PrintRatio(szName, t.tRatio, szTarget);
    std::printf("%-40s %.0f ns through the layer, %.0f ns direct\n", "", t.dLayerNs, t.dDirectNs);
}

void ForwardedVsDirect() {
    setenv("MORZ_CHECK_DRIVER", MORZ_SIM_PATH, 1);
    unsetenv("MORZ_CHECK_TRACE");
    unsetenv("MORZ_CHECK_REPORT");
    unsetenv("MORZ_SIM_TRACE");
    unsetenv("MORZ_SIM_FAULTS");
    void* pvLayer = dlopen(MORZ_CHECK_LAYER_PATH, RTLD_NOW | RTLD_LOCAL);
    void* pvSim = dlopen(MORZ_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (pvLayer == nullptr || pvSim == nullptr) {
        std::fprintf(stderr, "check_bench: %s\n", dlerror());
        std::exit(1);
    }
    // The driver brought up through the layer, so that the layer knows the
    // handles; the direct side uses the same driver and the same channel.
    uint32_t aulInit[10] = {1, 15, 500};
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
    if (Entry<PfnInit>(pvLayer, "morZInitDriver")(aulInit) != 0 ||
        Entry<PfnOpen>(pvLayer, "xDriverOpen")(&hDriver) != 0 ||
        Entry<PfnChannelOpen>(pvLayer, "xChannelOpen")(hDriver, "morZ0", 0, &hChannel) != 0) {
        std::fprintf(stderr, "check_bench: cannot bring the simulated board up through the layer\n");
        std::exit(1);
    }
    PfnHostState volatile pfnHostDirect = Entry<PfnHostState>(pvSim, "xChannelHostState");
    PfnHostState volatile pfnHostLayer = Entry<PfnHostState>(pvLayer, "xChannelHostState");
    uint32_t ulState = 0;
    constexpr uint32_t kulHostStateRead = 2;
    CallFigures tHost = Rounds(
        301, 2000, [&] { pfnHostDirect(hChannel, kulHostStateRead, &ulState, 0); },
        [&] { pfnHostLayer(hChannel, kulHostStateRead, &ulState, 0); });
    PrintCall("ForwardedVsDirect xChannelHostState", tHost, "<= 2.0");

    PfnIORead volatile pfnReadDirect = Entry<PfnIORead>(pvSim, "xChannelIORead");
    PfnIORead volatile pfnReadLayer = Entry<PfnIORead>(pvLayer, "xChannelIORead");
    uint8_t abData[32] = {};
    CallFigures tRead = Rounds(
        301, 2000, [&] { pfnReadDirect(hChannel, 0, 0, sizeof(abData), abData, 10); },
        [&] { pfnReadLayer(hChannel, 0, 0, sizeof(abData), abData, 10); });
    PrintCall("ForwardedVsDirect xChannelIORead (guarded)", tRead, "for reference");
    // The process ends here; the driver's thread ends with it.
}

// One run of a program with its output discarded: its wall time.
double RunOnce(const char* szProgram, const std::vector<std::string>& azEnv) {
    std::vector<std::string> azAll;
    for (char** pp = environ; *pp != nullptr; pp++) {
        if (std::strncmp(*pp, "MORZ_", 5) != 0) azAll.push_back(*pp);
    }
    azAll.insert(azAll.end(), azEnv.begin(), azEnv.end());
    std::vector<char*> apEnv;
    for (std::string& z : azAll) apEnv.push_back(&z[0]);
    apEnv.push_back(nullptr);
    char* apArgv[] = {const_cast<char*>(szProgram), nullptr};
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&tActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Clock::time_point tStart = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, szProgram, &tActions, nullptr, apArgv, apEnv.data()) != 0) {
        std::fprintf(stderr, "check_bench: cannot run %s\n", szProgram);
        std::exit(1);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    posix_spawn_file_actions_destroy(&tActions);
    return Seconds(Clock::now() - tStart);
}

void NormalRoadVsPauses(int nRounds) {
    // The pauses of the normal road: 1000 ms once and 500 ms after each of
    // ten I/O cycles.
    constexpr double kdPauses = 6.0;
    std::vector<double> adLayer;
    std::vector<double> adDirect;
    std::vector<std::string> azLayerEnv = {std::string("MORZ_CHECK_DRIVER=") + MORZ_SIM_PATH};
    for (int iRound = 0; iRound < nRounds; iRound++) {
        for (int iSide = 0; iSide < 2; iSide++) {
            bool bLayer = (iSide == 0) == (iRound % 2 == 0);
            if (bLayer) {
                adLayer.push_back(RunOnce(MORZ_CHECK_DEMO_PATH, azLayerEnv) / kdPauses);
            } else {
                adDirect.push_back(RunOnce(MORZ_DEMO_PATH, {}) / kdPauses);
            }
        }
    }
    PrintRatio("NormalRoadVsPauses through the layer", Percentiles(adLayer), "<= 1.01");
    PrintRatio("NormalRoadVsPauses without the layer", Percentiles(adDirect), "for reference");
}

}  // namespace

int main(int argc, char** argv) {
    int nRounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (nRounds > 0) NormalRoadVsPauses(nRounds);
    ForwardedVsDirect();
    std::fflush(stdout);
    // The simulated board's thread is still running: end without tearing
    // the libraries down under it.
    _exit(0);
}
