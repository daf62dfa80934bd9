// The simulated board's own cost while its bus runs with nobody calling,
// against the floor: a bare thread that does nothing but sleep to the same
// absolute deadlines (one per bus cycle) the way the firmware thread does
// (a condition variable's wait until the deadline on the steady clock).
//   BusRunningAlone   board cpu share / bare   CPU time of the process per
//                                              second of wall time, board
//                                              over bare thread: the median
//                                              of the rounds' ratios
//                                              (target <= 1.2)
//                     cycle late p50 / bare    how late the firmware thread
//                     cycle late p99 / bare    ran the bus cycles, over how
//                                              late the bare thread woke:
//                                              50th and 99th percentiles of
//                                              all rounds (target <= 1.2)
//                     and the absolute figures, for reference.
// The sides take turns in rounds of one second each, the order alternating.
// The board runs with the simulator's settings from the environment
// (MORZ_SIM_CYCLE_US and the others), so other cycles can be tried; the
// bare thread uses the same cycle.
#include "ratio.h"
#include "sim_model.h"

#include <benchmark/benchmark.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::seconds(1);
constexpr int kRounds = 10;

// CPU time of the whole process, every thread included.
double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double Percentile(std::vector<int64_t> all, double dShare) {
    if (all.empty()) return -1;
    size_t i = static_cast<size_t>(dShare * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    return static_cast<double>(all[i]);
}

int64_t CycleUs() {
    const char* sz = std::getenv("MORZ_SIM_CYCLE_US");
    long long ll = sz != nullptr ? std::atoll(sz) : 0;
    return ll >= 250 && ll <= 1000000 ? ll : 4000;
}

struct Window {
    double dCpuShare = 0;
    std::vector<int64_t> allLateness;   // microseconds past each deadline
};

// The board powered on, past its start-up, for one window.
bool BoardWindow(Window* pt) {
    static char acInit[40];
    if (sim::morZInitDriver(acInit) != sim::kOk) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim::TakeCycleLateness();
    double dCpu = ProcessCpuSeconds();
    auto tStart = Clock::now();
    std::this_thread::sleep_for(kWindow);
    double dWall = std::chrono::duration<double>(Clock::now() - tStart).count();
    pt->dCpuShare = (ProcessCpuSeconds() - dCpu) / dWall;
    pt->allLateness = sim::TakeCycleLateness();
    sim::morZDeinitDriver();
    return true;
}

// A bare thread sleeping to the same deadlines for one window.
void BareWindow(Window* pt) {
    std::mutex m;
    std::condition_variable cv;
    bool bStop = false;
    int64_t llCycle = CycleUs();
    std::vector<int64_t> allLateness;
    allLateness.reserve(1 << 16);
    std::thread t([&] {
        std::unique_lock<std::mutex> lk(m);
        auto tDue = Clock::now() + std::chrono::microseconds(llCycle);
        while (!bStop) {
            cv.wait_until(lk, tDue);
            if (bStop) break;
            auto tNow = Clock::now();
            if (tNow < tDue) continue;
            allLateness.push_back(std::chrono::duration_cast<std::chrono::microseconds>(tNow - tDue).count());
            // As the board does, a late wake-up covers every deadline it
            // missed: the next one is the first still ahead.
            while (tDue <= tNow) tDue += std::chrono::microseconds(llCycle);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lk(m);
        allLateness.clear();
    }
    double dCpu = ProcessCpuSeconds();
    auto tStart = Clock::now();
    std::this_thread::sleep_for(kWindow);
    double dWall = std::chrono::duration<double>(Clock::now() - tStart).count();
    pt->dCpuShare = (ProcessCpuSeconds() - dCpu) / dWall;
    {
        std::lock_guard<std::mutex> lk(m);
        bStop = true;
        pt->allLateness = allLateness;
    }
    cv.notify_all();
    t.join();
}

void BusRunningAlone(benchmark::State& state) {
    std::vector<double> adCpuRatio;
    std::vector<int64_t> allBoard, allBare;
    double dBoardCpu = 0, dBareCpu = 0;
    for (auto _ : state) {
        for (int iRound = 0; iRound < kRounds; iRound++) {
            Window tBoard, tBare;
            for (int iTurn = 0; iTurn < 2; iTurn++) {
                if ((iTurn == 0) == (iRound % 2 == 0)) {
                    if (!BoardWindow(&tBoard)) {
                        bench::Fail(state, "morZInitDriver failed");
                        return;
                    }
                } else {
                    BareWindow(&tBare);
                }
            }
            if (tBare.dCpuShare > 0) adCpuRatio.push_back(tBoard.dCpuShare / tBare.dCpuShare);
            dBoardCpu += tBoard.dCpuShare / kRounds;
            dBareCpu += tBare.dCpuShare / kRounds;
            allBoard.insert(allBoard.end(), tBoard.allLateness.begin(), tBoard.allLateness.end());
            allBare.insert(allBare.end(), tBare.allLateness.begin(), tBare.allLateness.end());
        }
    }
    bench::ReportRatio(state, "board cpu share / bare", bench::SpreadOf(adCpuRatio), 1.2);
    double adBoard[2] = {Percentile(allBoard, 0.5), Percentile(allBoard, 0.99)};
    double adBare[2] = {Percentile(allBare, 0.5), Percentile(allBare, 0.99)};
    // A lateness under one microsecond is counted as one: the ratio of
    // two near-zero figures says nothing.
    auto Ratio = [](double dBoard, double dBare) { return std::max(dBoard, 1.0) / std::max(dBare, 1.0); };
    bench::ReportFigure(state, "cycle late p50 / bare", "late_p50_ratio", Ratio(adBoard[0], adBare[0]),
                        bench::Bound::kAtMost, 1.2);
    bench::ReportFigure(state, "cycle late p99 / bare", "late_p99_ratio", Ratio(adBoard[1], adBare[1]),
                        bench::Bound::kAtMost, 1.2);
    state.counters["cycles"] = static_cast<double>(allBoard.size());
    bench::ReportFigure(state, "board cpu share", "cpu_share", dBoardCpu, bench::Bound::kReference, 0);
    bench::ReportFigure(state, "bare thread cpu share", "bare_cpu_share", dBareCpu, bench::Bound::kReference, 0);
    bench::ReportFigure(state, "cycle late p50 (us)", "late_p50_us", adBoard[0], bench::Bound::kReference, 0);
    bench::ReportFigure(state, "bare late p50 (us)", "bare_p50_us", adBare[0], bench::Bound::kReference, 0);
    bench::ReportFigure(state, "cycle late p99 (us)", "late_p99_us", adBoard[1], bench::Bound::kReference, 0);
    bench::ReportFigure(state, "bare late p99 (us)", "bare_p99_us", adBare[1], bench::Bound::kReference, 0);
}
BENCHMARK(BusRunningAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::BenchmarkMain(argc, argv); }
