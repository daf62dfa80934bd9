// The checks' bookkeeping and the reports made of it (check_report.h).
#include "check_report.h"

#include "check_platform.h"
#include "morz_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace check {
namespace {

enum Kind { Guarantee, Note };

struct CheckInfo {
    const char* szName;
    Kind eKind;
    const char* szMeaning;
};

const CheckInfo kaChecks[kCheckCount] = {
#define CHECK_DEFINE_INFO(id, name, kind, meaning) {name, kind, meaning},
    CHECK_LIST(CHECK_DEFINE_INFO)
#undef CHECK_DEFINE_INFO
};

struct CheckState {
    uint64_t ullCount = 0;
    std::string zFirstEntry;
    std::string zFirstDetail;
};

// The checks' states and the driver's path, guarded by g_lock.
std::mutex g_lock;
CheckState g_aState[kCheckCount];
// Counters, without a lock: every call counts.
std::atomic<uint64_t> g_ullCalls{0};
std::atomic<uint64_t> g_ullCallbacks{0};
std::atomic<uint64_t> g_ullCallbacksWithinCall{0};
std::atomic<uint64_t> g_ullCallbackThreads{0};
// A summary is written again only when something changed since the last:
// a call (g_ullCalls), a callback or a broken check (g_ullChanges).
std::atomic<uint64_t> g_ullChanges{0};
uint64_t g_ullChangesAtSummary = ~uint64_t(0);   // guarded by g_lock
std::atomic<bool> g_bTracing{false};

std::string g_zDriver;

const char kzWho[] = "morz-check";

void RequestReportFile(const char* szWhen, bool bWait, bool bAtExit);

// Takes the lock, or only tries it when bOnlyTry: at exit, a thread that
// the process has already ended may hold a lock for good.
bool TakeLock(std::unique_lock<std::mutex>& lock, bool bOnlyTry) {
    if (bOnlyTry) return lock.try_lock();
    lock.lock();
    return true;
}

std::string JsonString(const std::string& z) {
    std::string zOut = "\"";
    for (unsigned char c : z) {
        if (c == '"' || c == '\\') {
            zOut += '\\';
            zOut += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char az[8];
            std::snprintf(az, sizeof(az), "\\u%04x", c);
            zOut += az;
        } else {
            zOut += static_cast<char>(c);
        }
    }
    return zOut + "\"";
}

std::string Json(const std::string& zDriver, const char* szWhen) {
    int nBroken = 0;
    int nNoted = 0;
    std::string z = "{\n";
    z += "  \"driver\": " + JsonString(zDriver) + ",\n";
    z += "  \"when\": " + JsonString(szWhen) + ",\n";
    z += "  \"calls\": " + std::to_string(g_ullCalls.load()) + ",\n";
    z += "  \"callbacks\": " + std::to_string(g_ullCallbacks.load()) + ",\n";
    z += "  \"callbacks_within_calls\": " + std::to_string(g_ullCallbacksWithinCall.load()) + ",\n";
    z += "  \"callback_threads\": " + std::to_string(g_ullCallbackThreads.load()) + ",\n";
    z += "  \"checks\": [\n";
    for (int i = 0; i < kCheckCount; i++) {
        const CheckInfo& tInfo = kaChecks[i];
        const CheckState& tState = g_aState[i];
        if (tState.ullCount > 0) (tInfo.eKind == Guarantee ? nBroken : nNoted)++;
        z += "    {\"name\": " + JsonString(tInfo.szName);
        z += ", \"kind\": " + JsonString(tInfo.eKind == Guarantee ? "guarantee" : "note");
        z += ", \"meaning\": " + JsonString(tInfo.szMeaning);
        z += ", \"count\": " + std::to_string(tState.ullCount);
        if (tState.ullCount > 0) {
            z += ", \"first\": {\"entry\": " + JsonString(tState.zFirstEntry);
            z += ", \"detail\": " + JsonString(tState.zFirstDetail) + "}";
        }
        z += i + 1 < kCheckCount ? "},\n" : "}\n";
    }
    z += "  ],\n";
    z += "  \"broken\": " + std::to_string(nBroken) + ",\n";
    z += "  \"noted\": " + std::to_string(nNoted) + "\n";
    return z + "}\n";
}

std::string SummaryText(const std::string& zDriver, const char* szWhen) {
    std::string z;
    auto Line = [&z](const std::string& zLine) { z += std::string(kzWho) + ": " + zLine + "\n"; };
    Line("summary " + std::string(szWhen) + ", driver " + zDriver + ": " + std::to_string(g_ullCalls.load()) +
         " calls, " + std::to_string(g_ullCallbacks.load()) + " callbacks (" + std::to_string(g_ullCallbacksWithinCall.load()) +
         " within a call, from " + std::to_string(g_ullCallbackThreads.load()) +
         (g_ullCallbackThreads.load() == 1 ? " thread)" : " threads)"));
    int nBroken = 0;
    int nGuarantees = 0;
    int nNoted = 0;
    int nNotes = 0;
    for (int i = 0; i < kCheckCount; i++) {
        const CheckInfo& tInfo = kaChecks[i];
        const CheckState& tState = g_aState[i];
        bool bGuarantee = tInfo.eKind == Guarantee;
        (bGuarantee ? nGuarantees : nNotes)++;
        char az[64];
        std::snprintf(az, sizeof(az), "  %-7s %-22s ", tState.ullCount == 0 ? "passed" : bGuarantee ? "BROKEN" : "noted",
                      tInfo.szName);
        if (tState.ullCount == 0) {
            Line(az + std::string(tInfo.szMeaning));
        } else {
            (bGuarantee ? nBroken : nNoted)++;
            Line(az + std::to_string(tState.ullCount) + (tState.ullCount == 1 ? " time" : " times") +
                 ", first: " + tState.zFirstEntry + ": " + tState.zFirstDetail);
        }
    }
    Line(std::to_string(nBroken) + " of " + std::to_string(nGuarantees) + " guarantees broken, " +
         std::to_string(nNoted) + " of " + std::to_string(nNotes) + " notes seen");
    return z;
}

}  // namespace

void Say(const std::string& zLine) {
    WriteStandardError(std::string(kzWho) + ": " + zLine + "\n");
}

morztrace::Writer& Trace() {
    static morztrace::Writer s_writer;
    return s_writer;
}

void OpenTrace(const char* szPath) {
    g_bTracing.store(Trace().Open(szPath, "check", kzWho));
}

bool Tracing() {
    return g_bTracing.load(std::memory_order_relaxed);
}

void Violation(CheckId eCheck, const char* szEntry, const std::string& zDetail) {
    bool bFirst = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        CheckState& tState = g_aState[eCheck];
        bFirst = tState.ullCount == 0;
        if (bFirst) {
            tState.zFirstEntry = szEntry;
            tState.zFirstDetail = zDetail;
        }
        tState.ullCount++;
        g_ullChanges++;
    }
    if (bFirst) {
        Say(std::string(kaChecks[eCheck].szName) + " " + szEntry + ": " + zDetail);
        // The crash safety net: a run that dies before its summary (a
        // crash, or an end by _exit with no summary on the way) still
        // leaves a report naming what broke. This may be the driver's
        // callback thread, so it never waits: when another thread is
        // writing the file, that thread writes it once more for this.
        RequestReportFile("while running", false, false);
    }
    if (Tracing()) Trace().Check(kaChecks[eCheck].szName, szEntry, zDetail);
}

uint64_t ViolationCount(CheckId eCheck) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_aState[eCheck].ullCount;
}

void CountCall() {
    g_ullCalls.fetch_add(1, std::memory_order_relaxed);
}

void CountCallback(bool bWithinCall, bool bNewThread) {
    g_ullCallbacks.fetch_add(1, std::memory_order_relaxed);
    if (bWithinCall) g_ullCallbacksWithinCall.fetch_add(1, std::memory_order_relaxed);
    if (bNewThread) g_ullCallbackThreads.fetch_add(1, std::memory_order_relaxed);
    g_ullChanges.fetch_add(1, std::memory_order_relaxed);
}

void SetDriverPath(const std::string& zDriver) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_zDriver = zDriver;
}

void WriteSummary(const char* szWhen, bool bAtExit) {
    std::string zText;
    {
        std::unique_lock<std::mutex> lock(g_lock, std::defer_lock);
        if (!TakeLock(lock, bAtExit)) return;
        uint64_t ullChanges = g_ullChanges.load() + g_ullCalls.load();
        if (ullChanges == g_ullChangesAtSummary) return;
        g_ullChangesAtSummary = ullChanges;
        zText = SummaryText(g_zDriver, szWhen);
    }
    WriteStandardError(zText);
    // The summary's own thread may wait for the file, except at exit.
    RequestReportFile(szWhen, !bAtExit, bAtExit);
}

namespace {

// The JSON report file. Whoever holds g_fileLock writes the file, building
// the JSON afresh each time from the checks' states, until no request is
// left; a request that finds the file taken leaves its writing to the
// thread that holds it. The lock is held only by a thread writing the
// file, never while the program or the driver runs.
std::mutex g_fileLock;
std::atomic<bool> g_bReportRequested{false};
const char* g_szReportWhen = "while running";   // guarded by g_lock

void WriteReportFile(const char* szReport, bool bAtExit) {
    std::string zJson;
    {
        std::unique_lock<std::mutex> lock(g_lock, std::defer_lock);
        if (!TakeLock(lock, bAtExit)) return;
        zJson = Json(g_zDriver, g_szReportWhen);
    }
    FILE* pFile = std::fopen(szReport, "wb");
    if (pFile == nullptr) {
        Say(std::string("cannot write the report to ") + szReport);
        return;
    }
    std::fwrite(zJson.data(), 1, zJson.size(), pFile);
    std::fclose(pFile);
}

void RequestReportFile(const char* szWhen, bool bWait, bool bAtExit) {
    const char* szReport = std::getenv("MORZ_CHECK_REPORT");
    if (szReport == nullptr || szReport[0] == '\0') return;
    {
        std::unique_lock<std::mutex> lock(g_lock, std::defer_lock);
        if (!TakeLock(lock, bAtExit)) return;
        g_szReportWhen = szWhen;
    }
    g_bReportRequested.store(true);
    // A request made just as the holder let go of the lock is taken up by
    // the holder's look after letting go, or by the next try here.
    do {
        std::unique_lock<std::mutex> lock(g_fileLock, std::defer_lock);
        if (!TakeLock(lock, !bWait)) return;
        while (g_bReportRequested.exchange(false)) WriteReportFile(szReport, bAtExit);
    } while (g_bReportRequested.load());
}

}  // namespace

}  // namespace check
