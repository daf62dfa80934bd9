// The program's and the binding's speed figures. Each benchmark measures
// its two sides in the same run, in many short rounds that alternate
// between them (ratio.h), and reports the median ratio with its quartiles:
//   ForwarderVsDirectCall  a call through the forwarder / a direct call to
//                          the same entry, both through a function pointer
//                          into an empty driver entry (target <= 2.0: the
//                          forwarder costs at most a second call)
//   BindVsBareLookups      morZInitDriver + morZDeinitDriver / the platform's
//                          load, 58 lookups and unload (target <= 1.10)
//   NormalRoadVsPauses     the real program's wall time against the
//                          simulator / the same pauses slept here, in turns
//                          (<= 1.005); beside it, for reference, the wall
//                          time / the sum of the pauses (normal_road.h)
//   HeapAllocationsInRun   allocations by the system's own code in a whole
//                          run against the fake driver (target 0)
#include "bench_platform.h"
#include "normal_road.h"
#include "ratio.h"

#include "app/morz_app.h"
#include "binding/morz_driver.h"
#include "platform/rt_platform.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// ---- allocation counter -------------------------------------------------
// Counts while g_bCounting is set and the fake or the platform is not
// running on the thread (their own bookkeeping is not the system's).

// glibc's own allocator, under its reserved names.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// NOLINTEND(bugprone-reserved-identifier)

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

DriverInitRecord g_tInit;

// ---- forwarder against direct call ---------------------------------------

// nCalls calls through pfn. Both sides run this one loop, so that where
// the loader and the linker happened to place the code (which moves an
// indirect call's cost by a third on some processors) is the same for
// both; they differ only in where the call lands.
__attribute__((noinline)) void CallsThrough(PFN_xChannelIORead pfn, uint8_t* pbData, uint32_t ulSize, int nCalls) {
    for (int i = 0; i < nCalls; i++) {
        benchmark::DoNotOptimize(pfn(&g_tInit, 0, 0, ulSize, pbData, 10));
    }
}

void ForwarderVsDirectCall(benchmark::State& state) {
    bench::UseLibraryFile(MORZ_NULL_DRIVER_PATH);
    if (morZInitDriver(&g_tInit) != 0) {
        bench::Fail(state, "cannot bind the null driver");
        return;
    }
    // The forwarder, and the very address it calls, both read through
    // volatile pointers so that each stays an indirect call.
    PFN_xChannelIORead volatile pfnForwarder = &xChannelIORead;
    PFN_xChannelIORead volatile pfnDirect =
        reinterpret_cast<PFN_xChannelIORead>(g_tDriverEntryTable.apfnEntry[MORZ_SLOT_xChannelIORead - 1]);
    uint8_t abData[16] = {};
    // A side of a round: some microseconds of calls.
    constexpr int kCallsPerSide = 4000;
    bench::Ratio tRatio;
    for (auto _ : state) {
        tRatio = bench::MeasureRatio(
            12000, 300,
            [&] { CallsThrough(pfnForwarder, abData, sizeof(abData), kCallsPerSide); },
            [&] { CallsThrough(pfnDirect, abData, sizeof(abData), kCallsPerSide); });
    }
    morZDeinitDriver();
    state.counters["forwarder_ns"] = tRatio.tSideA.dMedian * 1e9 / kCallsPerSide;
    state.counters["direct_ns"] = tRatio.tSideB.dMedian * 1e9 / kCallsPerSide;
    // The forwarder is one more jump: at most the cost of a second call.
    bench::ReportRatio(state, "forwarder/direct", tRatio.tRatio, 2.0);
}
BENCHMARK(ForwarderVsDirectCall)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- binding against bare lookups ---------------------------------------

void BindVsBareLookups(benchmark::State& state) {
    bench::UseLibraryFile(MORZ_NULL_DRIVER_PATH);
    // Keep one reference open so that both sides measure binding, not
    // mapping the file from scratch.
    void* pvKeep = dlopen(MORZ_NULL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    // A side of a round: a few bindings.
    constexpr int kBindsPerSide = 4;
    bench::Ratio tRatio;
    for (auto _ : state) {
        tRatio = bench::MeasureRatio(
            8000, 150,
            [&] {
                for (int i = 0; i < kBindsPerSide; i++) {
                    benchmark::DoNotOptimize(morZInitDriver(&g_tInit));
                    benchmark::DoNotOptimize(morZDeinitDriver());
                }
            },
            [&] {
                for (int i = 0; i < kBindsPerSide; i++) {
                    RtModule hModule = LoadLibraryW(u"morZRTX64Drv.rtdll");
                    for (const DriverEntryName& tName : g_tDriverLookupOrder.at) {
                        benchmark::DoNotOptimize(GetProcAddress(hModule, tName.szName));
                    }
                    FreeLibrary(hModule);
                }
            });
    }
    if (pvKeep != nullptr) dlclose(pvKeep);
    state.counters["binding_us"] = tRatio.tSideA.dMedian * 1e6 / kBindsPerSide;
    state.counters["bare_us"] = tRatio.tSideB.dMedian * 1e6 / kBindsPerSide;
    bench::ReportRatio(state, "binding/bare lookups", tRatio.tRatio, 1.10);
}
BENCHMARK(BindVsBareLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the whole normal road ----------------------------------------------

void NormalRoadVsPauses(benchmark::State& state) {
    bench::MeasureNormalRoad(state, "normal road/pauses", "normal road/sum of pauses", MORZ_SIM_PATH, MORZ_DEMO_PATH,
                             {}, 3, 1.005);
}
BENCHMARK(NormalRoadVsPauses)->Iterations(1)->Unit(benchmark::kSecond);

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
        bench::Fail(state, "the allocation counter is not in force");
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
    bench::ReportFigure(state, "allocations per run", "allocations_per_run",
                        static_cast<double>(ullTotal) / static_cast<double>(state.iterations()), bench::Bound::kExactly, 0);
}
BENCHMARK(HeapAllocationsInRun)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv); }
