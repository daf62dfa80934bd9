// The simulated board's own cost while its bus runs with nobody calling:
//   BusRunningAlone   board cpu share     CPU time of the process per second
//                                         of wall time, as a share of one
//                                         core (target <= 0.01 at the
//                                         default cycle)
//                     cycle late p50/p99  how late the firmware thread ran
//                                         the bus cycles, in microseconds:
//                                         median and 99th percentile (for
//                                         reference)
// The board runs with the simulator's settings from the environment
// (MORZ_SIM_CYCLE_US and the others), so other cycles can be tried.
#include "ratio.h"
#include "sim_model.h"

#include <benchmark/benchmark.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr auto kMeasured = std::chrono::seconds(3);

// CPU time of the whole process, every thread included.
double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

int64_t Percentile(std::vector<int64_t> all, double dShare) {
    if (all.empty()) return -1;
    size_t i = static_cast<size_t>(dShare * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    return all[i];
}

void BusRunningAlone(benchmark::State& state) {
    static char acInit[40];
    double dCpuShare = 0;
    std::vector<int64_t> allLateness;
    for (auto _ : state) {
        if (sim::morZInitDriver(acInit) != sim::kOk) {
            bench::Fail(state, "morZInitDriver failed");
            return;
        }
        // Past the bus start-up, then measure a quiet stretch.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sim::TakeCycleLateness();
        double dCpu = ProcessCpuSeconds();
        auto tStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kMeasured);
        double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
        dCpuShare = (ProcessCpuSeconds() - dCpu) / dWall;
        allLateness = sim::TakeCycleLateness();
        sim::morZDeinitDriver();
    }
    state.counters["cycles"] = static_cast<double>(allLateness.size());
    bench::ReportFigure(state, "board cpu share", "cpu_share", dCpuShare, bench::Bound::kAtMost, 0.01);
    bench::ReportFigure(state, "cycle late p50 (us)", "late_p50_us",
                        static_cast<double>(Percentile(allLateness, 0.5)), bench::Bound::kReference, 0);
    bench::ReportFigure(state, "cycle late p99 (us)", "late_p99_us",
                        static_cast<double>(Percentile(allLateness, 0.99)), bench::Bound::kReference, 0);
}
BENCHMARK(BusRunningAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv); }
