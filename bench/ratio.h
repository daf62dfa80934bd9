// Ratios that hold on a busy machine, and targets that can be checked.
//
// A ratio compares two sides measured in the same run. Measured once each,
// a burst of other work during one side decides the figure; so the sides
// take turns in many short rounds (each round runs both, the order
// alternating from round to round), every round yields one ratio, and the
// figure is the median of those ratios, with the quartiles as its spread.
// A disturbance spoils a few rounds, not the median.
//
// A benchmark reports its figure with ReportRatio (or ReportFigure) and
// names its target, or marks it as shown for reference only; a program
// whose main is BenchmarkMain prints every figure against its target after
// the run and, given --check, exits 1 when one misses.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// The median of a run's per-round values and their quartiles.
struct Spread {
    double dMedian = 0;
    double dLow = 0;   // first quartile
    double dHigh = 0;  // third quartile
    size_t nRounds = 0;
};

inline Spread SpreadOf(std::vector<double> adValues) {
    Spread t;
    if (adValues.empty()) return t;
    std::sort(adValues.begin(), adValues.end());
    size_t n = adValues.size();
    t.dMedian = n % 2 == 1 ? adValues[n / 2] : (adValues[n / 2 - 1] + adValues[n / 2]) / 2;
    t.dLow = adValues[n / 4];
    t.dHigh = adValues[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1];
    t.nRounds = n;
    return t;
}

// A ratio measured side by side: per-round ratios, and each side's
// per-round times (seconds) for the absolute figures.
struct Ratio {
    Spread tRatio;
    Spread tSideA;
    Spread tSideB;
};

// Runs nRounds rounds after nWarmup unmeasured ones; each round calls
// fnA() and fnB() once, the one going first alternating. The ratio is
// time(A) / time(B). A side should take some microseconds: long enough to
// dwarf the clock's cost, short enough that few rounds meet a disturbance.
template <typename FnA, typename FnB>
Ratio MeasureRatio(int nRounds, int nWarmup, FnA&& fnA, FnB&& fnB) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> adRatio, adA, adB;
    adRatio.reserve(static_cast<size_t>(nRounds));
    adA.reserve(static_cast<size_t>(nRounds));
    adB.reserve(static_cast<size_t>(nRounds));
    for (int iRound = -nWarmup; iRound < nRounds; iRound++) {
        double dA = 0;
        double dB = 0;
        for (int iTurn = 0; iTurn < 2; iTurn++) {
            bool bSideA = (iTurn == 0) == (iRound % 2 == 0);
            Clock::time_point t0 = Clock::now();
            if (bSideA) {
                fnA();
            } else {
                fnB();
            }
            double d = std::chrono::duration<double>(Clock::now() - t0).count();
            (bSideA ? dA : dB) = d;
        }
        if (iRound < 0 || dB <= 0) continue;
        adRatio.push_back(dA / dB);
        adA.push_back(dA);
        adB.push_back(dB);
    }
    return Ratio{SpreadOf(adRatio), SpreadOf(adA), SpreadOf(adB)};
}

// ---- targets -------------------------------------------------------------

// kReference: a figure shown beside the others, without a target.
enum class Bound { kAtMost, kExactly, kReference };

struct Figure {
    std::string zName;
    double dValue;
    double dLow;   // quartiles; equal to dValue for a figure without spread
    double dHigh;
    Bound eBound;
    double dTarget;
};

inline std::vector<Figure>& Figures() {
    static std::vector<Figure> s_atFigures;
    return s_atFigures;
}

// Set when a benchmark could not measure its figure (Fail).
inline bool& AnyFailed() {
    static bool s_bFailed = false;
    return s_bFailed;
}

// A benchmark that cannot measure its figure: skipped with the reason, and
// counted as a missed target.
inline void Fail(benchmark::State& state, const char* szReason) {
    AnyFailed() = true;
    state.SkipWithError(szReason);
}

// Google Benchmark may call a benchmark several times while it settles the
// number of iterations: the last call's figure stands.
inline void RecordFigure(const Figure& tFigure) {
    for (Figure& t : Figures()) {
        if (t.zName == tFigure.zName) {
            t = tFigure;
            return;
        }
    }
    Figures().push_back(tFigure);
}

inline bool Meets(const Figure& t) {
    switch (t.eBound) {
    case Bound::kAtMost:
        return t.dValue <= t.dTarget;
    case Bound::kExactly:
        return t.dValue == t.dTarget;
    case Bound::kReference:
        break;
    }
    return true;
}

// Records a figure and its target, and shows it as the state's counters
// "ratio" (the median), "ratio_q1" and "ratio_q3", and "target".
inline void ReportRatio(benchmark::State& state, const char* szName, const Spread& t, double dAtMost) {
    state.counters["ratio"] = t.dMedian;
    state.counters["ratio_q1"] = t.dLow;
    state.counters["ratio_q3"] = t.dHigh;
    state.counters["rounds"] = static_cast<double>(t.nRounds);
    state.counters["target"] = dAtMost;
    RecordFigure(Figure{szName, t.dMedian, t.dLow, t.dHigh, Bound::kAtMost, dAtMost});
}

// Records a figure without spread (a count, say) that must equal or stay
// at most its target, or is shown for reference (dTarget unused).
inline void ReportFigure(benchmark::State& state, const char* szName, const char* szCounter, double dValue,
                         Bound eBound, double dTarget) {
    state.counters[szCounter] = dValue;
    if (eBound != Bound::kReference) state.counters["target"] = dTarget;
    RecordFigure(Figure{szName, dValue, dValue, dValue, eBound, dTarget});
}

// A value for the table: three decimals, or three significant digits for
// a small one (a share of a core).
inline std::string Shown(double d) {
    char az[32];
    std::snprintf(az, sizeof(az), d != 0 && std::fabs(d) < 0.1 ? "%.3g" : "%.3f", d);
    return az;
}

// Prints every figure against its target; returns false when one misses
// or a benchmark failed to measure its own.
inline bool PrintFigures() {
    bool bAllMet = true;
    std::printf("\n%-32s %10s %21s %14s  %s\n", "figure", "median", "quartiles", "target", "verdict");
    for (const Figure& t : Figures()) {
        bool bMet = Meets(t);
        bAllMet = bAllMet && bMet;
        std::string zQuartiles = t.dLow == t.dValue && t.dHigh == t.dValue ? "" : Shown(t.dLow) + " .. " + Shown(t.dHigh);
        if (t.eBound == Bound::kReference) {
            std::printf("%-32s %10s %21s %14s  %s\n", t.zName.c_str(), Shown(t.dValue).c_str(), zQuartiles.c_str(),
                        "-", "reference");
            continue;
        }
        std::printf("%-32s %10s %21s %3s %10s  %s\n", t.zName.c_str(), Shown(t.dValue).c_str(), zQuartiles.c_str(),
                    t.eBound == Bound::kAtMost ? "<=" : "==", Shown(t.dTarget).c_str(), bMet ? "met" : "MISSED");
    }
    if (AnyFailed()) std::printf("%-32s %10s %21s %14s  %s\n", "(a benchmark did not run)", "-", "", "", "MISSED");
    std::fflush(stdout);
    return bAllMet && !AnyFailed();
}

// A benchmark program's main: Google Benchmark's own flags, and --check,
// which makes the exit status 1 when a figure misses its target.
inline int BenchmarkMain(int argc, char** argv) {
    bool bCheck = false;
    int nKept = 0;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && std::strcmp(argv[i], "--check") == 0) {
            bCheck = true;
        } else {
            argv[nKept++] = argv[i];
        }
    }
    argc = nKept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool bAllMet = PrintFigures();
    return bCheck && !bAllMet ? 1 : 0;
}

}  // namespace bench
