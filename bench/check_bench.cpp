// What the checking layer costs, as ratios measured side by side in many
// short rounds that alternate between the two sides (ratio.h):
//   ForwardedVsDirect          a call through the layer / the same call
//                              straight to the driver (the simulated board),
//                              for an entry with one u32 output, which the
//                              layer copies (target <= 2.0)
//   GuardedForwardedVsDirect   the same for an entry whose data buffer the
//                              layer copies (for reference)
//   NormalRoadThroughLayer     the real program's wall time through the
//                              layer against the simulator / the same
//                              pauses slept here, in turns (target <= 1.01);
//                              beside it, for reference, the wall time / the
//                              sum of the pauses (normal_road.h)
#include "normal_road.h"
#include "ratio.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using Handle = void*;
using PfnInit = uint32_t (*)(void*);
using PfnOpen = uint32_t (*)(Handle*);
using PfnChannelOpen = uint32_t (*)(Handle, const char*, uint32_t, Handle*);
using PfnHostState = uint32_t (*)(Handle, uint32_t, uint32_t*, uint32_t);
using PfnIORead = uint32_t (*)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t);

// First, while the simulated board is not yet up in this process: the
// pauses are taken from an in-process run of the system against it.
void NormalRoadThroughLayer(benchmark::State& state) {
    bench::MeasureNormalRoad(state, "layer normal road/pauses", "layer normal road/sum of pauses", MORZ_SIM_PATH,
                             MORZ_CHECK_DEMO_PATH, {std::string("MORZ_CHECK_DRIVER=") + MORZ_SIM_PATH}, 3, 1.01);
}
BENCHMARK(NormalRoadThroughLayer)->Iterations(1)->Unit(benchmark::kSecond);

// The layer and the driver behind it, opened once for the whole program.
struct Libraries {
    void* pvLayer = nullptr;
    void* pvSim = nullptr;
    Handle hChannel = nullptr;
};

template <typename T>
T Entry(void* pvLibrary, const char* szName) {
    void* pv = dlsym(pvLibrary, szName);
    T pfn = nullptr;
    if (pv != nullptr) std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

// The simulated board brought up through the layer, so that the layer
// knows the handles; the direct side uses the same driver and channel.
// Null when that fails.
const Libraries* BoardThroughLayer() {
    static Libraries s_t;
    static bool s_bTried = false;
    if (s_bTried) return s_t.hChannel != nullptr ? &s_t : nullptr;
    s_bTried = true;
    for (const char* sz : {"MORZ_CHECK_TRACE", "MORZ_CHECK_REPORT", "MORZ_SIM_TRACE", "MORZ_SIM_FAULTS"}) unsetenv(sz);
    setenv("MORZ_CHECK_DRIVER", MORZ_SIM_PATH, 1);
    s_t.pvLayer = dlopen(MORZ_CHECK_LAYER_PATH, RTLD_NOW | RTLD_LOCAL);
    s_t.pvSim = dlopen(MORZ_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (s_t.pvLayer == nullptr || s_t.pvSim == nullptr) return nullptr;
    auto pfnInit = Entry<PfnInit>(s_t.pvLayer, "morZInitDriver");
    auto pfnOpen = Entry<PfnOpen>(s_t.pvLayer, "xDriverOpen");
    auto pfnChannelOpen = Entry<PfnChannelOpen>(s_t.pvLayer, "xChannelOpen");
    if (pfnInit == nullptr || pfnOpen == nullptr || pfnChannelOpen == nullptr) return nullptr;
    uint32_t aulInit[10] = {1, 15, 500};
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
    if (pfnInit(aulInit) != 0 || pfnOpen(&hDriver) != 0 || pfnChannelOpen(hDriver, "morZ0", 0, &hChannel) != 0) {
        return nullptr;
    }
    s_t.hChannel = hChannel;
    return &s_t;
}

// A side of a round: some hundred microseconds of calls.
constexpr int kCallsPerSide = 2000;

template <typename Pfn, typename Call>
void ForwardedAgainstDirect(benchmark::State& state, const char* szEntry, const char* szName, double dAtMost,
                            Call fnCall) {
    const Libraries* pt = BoardThroughLayer();
    Pfn volatile pfnLayer = pt != nullptr ? Entry<Pfn>(pt->pvLayer, szEntry) : nullptr;
    Pfn volatile pfnDirect = pt != nullptr ? Entry<Pfn>(pt->pvSim, szEntry) : nullptr;
    if (pfnLayer == nullptr || pfnDirect == nullptr) {
        bench::Fail(state, "cannot bring the simulated board up through the layer");
        return;
    }
    bench::Ratio tRatio;
    for (auto _ : state) {
        tRatio = bench::MeasureRatio(
            1000, 100,
            [&] {
                for (int i = 0; i < kCallsPerSide; i++) fnCall(pfnLayer, pt->hChannel);
            },
            [&] {
                for (int i = 0; i < kCallsPerSide; i++) fnCall(pfnDirect, pt->hChannel);
            });
    }
    state.counters["layer_ns"] = tRatio.tSideA.dMedian * 1e9 / kCallsPerSide;
    state.counters["direct_ns"] = tRatio.tSideB.dMedian * 1e9 / kCallsPerSide;
    if (dAtMost > 0) {
        bench::ReportRatio(state, szName, tRatio.tRatio, dAtMost);
    } else {
        state.counters["ratio"] = tRatio.tRatio.dMedian;
        bench::RecordFigure(bench::Figure{szName, tRatio.tRatio.dMedian, tRatio.tRatio.dLow, tRatio.tRatio.dHigh,
                                          bench::Bound::kReference, 0});
    }
}

void ForwardedVsDirect(benchmark::State& state) {
    constexpr uint32_t kulHostStateRead = 2;
    ForwardedAgainstDirect<PfnHostState>(state, "xChannelHostState", "layer/direct call", 2.0,
                                         [](PfnHostState pfn, Handle h) {
                                             uint32_t ulState = 0;
                                             benchmark::DoNotOptimize(pfn(h, kulHostStateRead, &ulState, 0));
                                         });
}
BENCHMARK(ForwardedVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

void GuardedForwardedVsDirect(benchmark::State& state) {
    ForwardedAgainstDirect<PfnIORead>(state, "xChannelIORead", "layer/direct guarded call", 0,
                                      [](PfnIORead pfn, Handle h) {
                                          uint8_t abData[32] = {};
                                          benchmark::DoNotOptimize(pfn(h, 0, 0, sizeof(abData), abData, 10));
                                      });
}
BENCHMARK(GuardedForwardedVsDirect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    int iRet = bench::BenchmarkMain(argc, argv);
    std::cout.flush();
    std::fflush(nullptr);
    // The simulated board's thread may still be running behind the layer:
    // end without tearing the libraries down under it.
    _exit(iRet);
}
