// The program's and the binding's speed figures. Each benchmark measures
// its two sides in the same run and reports their ratio as a counter:
//   ForwarderVsDirectCall  a forwarder call / a direct call through a
//                          function pointer to the same entry (target <= 1.10)
//   BindVsBareLookups      morZInitDriver + morZDeinitDriver / the platform's
//                          load, 58 lookups and unload (target <= 1.10)
//   NormalRoadVsPauses     the real program's wall time against the
//                          simulator / the pauses the run asks for (<= 1.005)
//   HeapAllocationsInRun   allocations by the system's own code in a whole
//                          run against the fake driver (target 0)
#include "bench_platform.h"

#include "app/morz_app.h"
#include "binding/morz_driver.h"
#include "platform/rt_platform.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

// ---- allocation counter -------------------------------------------------
// Counts while g_bCounting is set and the fake or the platform is not
// running on the thread (their own bookkeeping is not the system's).

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<bool> g_bCounting{false};
std::atomic<uint64_t> g_ullAllocations{0};

void CountAllocation() {
    if (g_bCounting.load(std::memory_order_relaxed) && bench::t_iInFake == 0) g_ullAllocations++;
}
}  // namespace

extern "C" void* malloc(size_t n) {
    CountAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t nSize) {
    CountAllocation();
    return __libc_calloc(n, nSize);
}
extern "C" void* realloc(void* pv, size_t n) {
    CountAllocation();
    return __libc_realloc(pv, n);
}

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

DriverInitRecord g_tInit;

// ---- forwarder against direct call ---------------------------------------

void ForwarderVsDirectCall(benchmark::State& state) {
    bench::UseLibraryFile(MORZ_NULL_DRIVER_PATH);
    if (morZInitDriver(&g_tInit) != 0) {
        state.SkipWithError("cannot bind the null driver");
        return;
    }
    // The direct side calls the very address the forwarder calls, read
    // through a volatile pointer so that it stays an indirect call.
    PFN_xChannelIORead volatile pfnDirect =
        reinterpret_cast<PFN_xChannelIORead>(g_tDriverEntryTable.apfnEntry[MORZ_SLOT_xChannelIORead - 1]);
    uint8_t abData[16] = {};
    constexpr int kBatch = 100000;
    Clock::duration dForwarder{};
    Clock::duration dDirect{};
    // The sides take turns in going first, so that neither always pays for
    // what the other leaves behind.
    bool bForwarderFirst = true;
    for (auto _ : state) {
        for (int iSide = 0; iSide < 2; iSide++) {
            bool bForwarder = (iSide == 0) == bForwarderFirst;
            Clock::time_point t0 = Clock::now();
            if (bForwarder) {
                for (int i = 0; i < kBatch; i++) {
                    benchmark::DoNotOptimize(xChannelIORead(&g_tInit, 0, 0, sizeof(abData), abData, 10));
                }
            } else {
                PFN_xChannelIORead pfn = pfnDirect;
                for (int i = 0; i < kBatch; i++) {
                    benchmark::DoNotOptimize(pfn(&g_tInit, 0, 0, sizeof(abData), abData, 10));
                }
            }
            (bForwarder ? dForwarder : dDirect) += Clock::now() - t0;
        }
        bForwarderFirst = !bForwarderFirst;
    }
    morZDeinitDriver();
    double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["forwarder_ns"] = Seconds(dForwarder) * 1e9 / n;
    state.counters["direct_ns"] = Seconds(dDirect) * 1e9 / n;
    state.counters["ratio"] = Seconds(dForwarder) / Seconds(dDirect);
}
BENCHMARK(ForwarderVsDirectCall)->Unit(benchmark::kMillisecond);

// ---- binding against bare lookups ---------------------------------------

void BindVsBareLookups(benchmark::State& state) {
    bench::UseLibraryFile(MORZ_NULL_DRIVER_PATH);
    // Keep one reference open so that both sides measure binding, not
    // mapping the file from scratch.
    void* pvKeep = dlopen(MORZ_NULL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    Clock::duration dBinding{};
    Clock::duration dBare{};
    bool bBindingFirst = true;
    for (auto _ : state) {
        for (int iSide = 0; iSide < 2; iSide++) {
            bool bBinding = (iSide == 0) == bBindingFirst;
            Clock::time_point t0 = Clock::now();
            if (bBinding) {
                benchmark::DoNotOptimize(morZInitDriver(&g_tInit));
                benchmark::DoNotOptimize(morZDeinitDriver());
            } else {
                RtModule hModule = LoadLibraryW(u"morZRTX64Drv.rtdll");
                for (const DriverEntryName& tName : g_tDriverLookupOrder.at) {
                    benchmark::DoNotOptimize(GetProcAddress(hModule, tName.szName));
                }
                FreeLibrary(hModule);
            }
            (bBinding ? dBinding : dBare) += Clock::now() - t0;
        }
        bBindingFirst = !bBindingFirst;
    }
    if (pvKeep != nullptr) dlclose(pvKeep);
    double n = static_cast<double>(state.iterations());
    state.counters["binding_us"] = Seconds(dBinding) * 1e6 / n;
    state.counters["bare_us"] = Seconds(dBare) * 1e6 / n;
    state.counters["ratio"] = Seconds(dBinding) / Seconds(dBare);
}
BENCHMARK(BindVsBareLookups)->Unit(benchmark::kMicrosecond);

// ---- the whole normal road ----------------------------------------------

// Wall time of one run of the real program, its output discarded.
double RunProgramSeconds() {
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char azPath[] = MORZ_DEMO_PATH;
    char* apArgs[] = {azPath, nullptr};
    Clock::time_point t0 = Clock::now();
    pid_t pid = 0;
    int iStatus = 0;
    if (posix_spawn(&pid, azPath, &tActions, nullptr, apArgs, environ) == 0) waitpid(pid, &iStatus, 0);
    Clock::time_point t1 = Clock::now();
    posix_spawn_file_actions_destroy(&tActions);
    return Seconds(t1 - t0);
}

void NormalRoadVsPauses(benchmark::State& state) {
    // The pauses of the normal road: one in-process run against the same
    // simulator, its pauses summed instead of waited.
    bench::UseLibraryFile(MORZ_SIM_PATH);
    bench::ResetSleeps();
    bench::RunMain();
    double dPauses = static_cast<double>(bench::SleptMilliseconds()) / 1000.0;
    double dWall = 0;
    for (auto _ : state) {
        dWall += RunProgramSeconds();
    }
    dWall /= static_cast<double>(state.iterations());
    state.counters["wall_s"] = dWall;
    state.counters["pauses_s"] = dPauses;
    state.counters["ratio"] = dPauses > 0 ? dWall / dPauses : 0.0;
}
BENCHMARK(NormalRoadVsPauses)->Iterations(2)->Unit(benchmark::kSecond);

// ---- heap allocations ---------------------------------------------------

void HeapAllocationsInRun(benchmark::State& state) {
    bench::UseQuietFake();
    // The counter must see an allocation, or a 0 below would mean nothing.
    g_ullAllocations = 0;
    g_bCounting = true;
    void* pvProbe = std::malloc(16);
    benchmark::DoNotOptimize(pvProbe);
    g_bCounting = false;
    std::free(pvProbe);
    if (g_ullAllocations.load() != 1) {
        state.SkipWithError("the allocation counter is not in force");
        return;
    }
    uint64_t ullTotal = 0;
    for (auto _ : state) {
        std::memset(&g_tDriverEntryTable, 0, sizeof(g_tDriverEntryTable));
        g_ullAllocations = 0;
        g_bCounting = true;
        bench::RunMain();
        g_bCounting = false;
        ullTotal += g_ullAllocations.load();
    }
    state.counters["allocations_per_run"] = static_cast<double>(ullTotal) / static_cast<double>(state.iterations());
}
BENCHMARK(HeapAllocationsInRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
