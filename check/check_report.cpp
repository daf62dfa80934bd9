// The checks' bookkeeping and the reports made of it (check_report.h).
//
// Everything the reports show lives in fixed storage: counts in atomics,
// the described occurrences in fixed text fields published by a count.
// So the reports can be built without a lock and without the heap, which
// is what a fatal signal's handler may do (WriteCrashReports).
#include "check_report.h"

#include "check_platform.h"
#include "morz_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

struct Occurrence {
    char azEntry[48];
    char azDetail[256];
};

struct CheckState {
    std::atomic<uint64_t> ullCount{0};
    std::atomic<int> nDescribed{0};   // occurrences below this are complete
    std::atomic<bool> bMuted{false};
    Occurrence aOccurrences[kOccurrences];
};

// The checks' states. g_lock orders the writers of occurrences and of the
// summary; readers of the reports need no lock.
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

// Set once, before the driver's first call: read by the reports.
char g_azDriver[1024] = "";
char g_azReportPath[4096] = "";
std::atomic<bool> g_bControlsRead{false};
bool g_bAbortAtFirst = false;
std::atomic<bool> g_bCrashWritten{false};

const char kzWho[] = "morz-check";

void RequestReportFile(const char* szWhen, bool bWait, bool bAtExit);

// Takes the lock, or only tries it when bOnlyTry: at exit, a thread that
// the process has already ended may hold a lock for good.
bool TakeLock(std::unique_lock<std::mutex>& lock, bool bOnlyTry) {
    if (bOnlyTry) return lock.try_lock();
    lock.lock();
    return true;
}

void CopyText(char* pcTo, size_t nTo, const char* szFrom) {
    size_t n = 0;
    while (szFrom[n] != '\0' && n + 1 < nTo) {
        pcTo[n] = szFrom[n];
        n++;
    }
    pcTo[n] = '\0';
}

// Text into a fixed buffer, cut at its end: no allocation, no locale, safe
// in a signal handler.
class Text {
public:
    Text(char* pc, size_t nCap) : m_pc(pc), m_nCap(nCap) {}
    size_t Size() const { return m_n; }
    const char* Data() const { return m_pc; }

    Text& Add(const char* sz) {
        while (*sz != '\0') Put(*sz++);
        return *this;
    }
    Text& Num(uint64_t ull) {
        char az[24];
        int n = 0;
        do {
            az[n++] = static_cast<char>('0' + ull % 10);
            ull /= 10;
        } while (ull != 0);
        while (n > 0) Put(az[--n]);
        return *this;
    }
    // The text padded with spaces to nWidth.
    Text& Padded(const char* sz, size_t nWidth) {
        size_t n = 0;
        for (; sz[n] != '\0'; n++) Put(sz[n]);
        for (; n < nWidth; n++) Put(' ');
        return *this;
    }
    Text& Json(const char* sz) {
        static const char kazHex[] = "0123456789abcdef";
        Put('"');
        for (; *sz != '\0'; sz++) {
            unsigned char c = static_cast<unsigned char>(*sz);
            if (c == '"' || c == '\\') {
                Put('\\');
                Put(static_cast<char>(c));
            } else if (c < 0x20 || c == 0x7F) {
                Add("\\u00");
                Put(kazHex[c >> 4]);
                Put(kazHex[c & 15]);
            } else {
                Put(static_cast<char>(c));
            }
        }
        Put('"');
        return *this;
    }

private:
    void Put(char c) {
        if (m_n < m_nCap) m_pc[m_n++] = c;
    }
    char* m_pc;
    size_t m_nCap;
    size_t m_n = 0;
};

// The number of occurrences of a check that are complete.
int Described(const CheckState& tState) {
    return tState.nDescribed.load(std::memory_order_acquire);
}

void BuildJson(Text& t, const char* szWhen) {
    int nBroken = 0;
    int nNoted = 0;
    t.Add("{\n  \"driver\": ").Json(g_azDriver).Add(",\n");
    t.Add("  \"when\": ").Json(szWhen).Add(",\n");
    t.Add("  \"calls\": ").Num(g_ullCalls.load()).Add(",\n");
    t.Add("  \"callbacks\": ").Num(g_ullCallbacks.load()).Add(",\n");
    t.Add("  \"callbacks_within_calls\": ").Num(g_ullCallbacksWithinCall.load()).Add(",\n");
    t.Add("  \"callback_threads\": ").Num(g_ullCallbackThreads.load()).Add(",\n");
    t.Add("  \"checks\": [\n");
    for (int i = 0; i < kCheckCount; i++) {
        const CheckInfo& tInfo = kaChecks[i];
        const CheckState& tState = g_aState[i];
        uint64_t ullCount = tState.ullCount.load();
        int nDescribed = Described(tState);
        if (ullCount > 0) (tInfo.eKind == Guarantee ? nBroken : nNoted)++;
        t.Add("    {\"name\": ").Json(tInfo.szName);
        t.Add(", \"kind\": ").Json(tInfo.eKind == Guarantee ? "guarantee" : "note");
        t.Add(", \"meaning\": ").Json(tInfo.szMeaning);
        if (tState.bMuted.load()) t.Add(", \"muted\": true");
        t.Add(", \"count\": ").Num(ullCount);
        if (nDescribed > 0) {
            t.Add(", \"first\": {\"entry\": ").Json(tState.aOccurrences[0].azEntry);
            t.Add(", \"detail\": ").Json(tState.aOccurrences[0].azDetail).Add("}");
            t.Add(", \"occurrences\": [");
            for (int j = 0; j < nDescribed; j++) {
                t.Add(j == 0 ? "{\"entry\": " : ", {\"entry\": ").Json(tState.aOccurrences[j].azEntry);
                t.Add(", \"detail\": ").Json(tState.aOccurrences[j].azDetail).Add("}");
            }
            t.Add("]");
        }
        t.Add(i + 1 < kCheckCount ? "},\n" : "}\n");
    }
    t.Add("  ],\n");
    t.Add("  \"broken\": ").Num(static_cast<uint64_t>(nBroken)).Add(",\n");
    t.Add("  \"noted\": ").Num(static_cast<uint64_t>(nNoted)).Add("\n}\n");
}

void BuildSummary(Text& t, const char* szWhen) {
    auto Line = [&t]() -> Text& { return t.Add(kzWho).Add(": "); };
    uint64_t ullThreads = g_ullCallbackThreads.load();
    Line().Add("summary ").Add(szWhen).Add(", driver ").Add(g_azDriver).Add(": ").Num(g_ullCalls.load());
    t.Add(" calls, ").Num(g_ullCallbacks.load()).Add(" callbacks (").Num(g_ullCallbacksWithinCall.load());
    t.Add(" within a call, from ").Num(ullThreads).Add(ullThreads == 1 ? " thread)\n" : " threads)\n");
    uint64_t nBroken = 0;
    uint64_t nGuarantees = 0;
    uint64_t nNoted = 0;
    uint64_t nNotes = 0;
    for (int i = 0; i < kCheckCount; i++) {
        const CheckInfo& tInfo = kaChecks[i];
        const CheckState& tState = g_aState[i];
        bool bGuarantee = tInfo.eKind == Guarantee;
        (bGuarantee ? nGuarantees : nNotes)++;
        uint64_t ullCount = tState.ullCount.load();
        int nDescribed = Described(tState);
        const char* szState = tState.bMuted.load() ? "muted" : ullCount == 0 ? "passed" : bGuarantee ? "BROKEN" : "noted";
        Line().Add("  ").Padded(szState, 7).Add(" ").Padded(tInfo.szName, 22).Add(" ");
        if (ullCount == 0 || nDescribed == 0) {
            t.Add(tInfo.szMeaning).Add("\n");
            continue;
        }
        (bGuarantee ? nBroken : nNoted)++;
        t.Num(ullCount).Add(ullCount == 1 ? " time" : " times").Add(", first: ");
        t.Add(tState.aOccurrences[0].azEntry).Add(": ").Add(tState.aOccurrences[0].azDetail).Add("\n");
        for (int j = 1; j < nDescribed; j++) {
            Line().Add("  ").Padded("", 7).Add(" ").Padded("", 22).Add(" then: ");
            t.Add(tState.aOccurrences[j].azEntry).Add(": ").Add(tState.aOccurrences[j].azDetail).Add("\n");
        }
    }
    Line().Num(nBroken).Add(" of ").Num(nGuarantees).Add(" guarantees broken, ").Num(nNoted).Add(" of ");
    t.Num(nNotes).Add(" notes seen\n");
}

// Room for a report: the checks with their occurrences, whole.
constexpr size_t kReportRoom = 64 * 1024;

std::string Built(void (*pfnBuild)(Text&, const char*), const char* szWhen) {
    std::vector<char> ac(kReportRoom);
    Text t(ac.data(), ac.size());
    pfnBuild(t, szWhen);
    return std::string(t.Data(), t.Size());
}

}  // namespace

void ReadControls() {
    if (g_bControlsRead.exchange(true)) return;
    const char* szMute = std::getenv("MORZ_CHECK_MUTE");
    std::string zMute = szMute != nullptr ? szMute : "";
    size_t iStart = 0;
    while (iStart <= zMute.size() && !zMute.empty()) {
        size_t iEnd = zMute.find(',', iStart);
        if (iEnd == std::string::npos) iEnd = zMute.size();
        std::string zName = zMute.substr(iStart, iEnd - iStart);
        while (!zName.empty() && zName.front() == ' ') zName.erase(0, 1);
        while (!zName.empty() && zName.back() == ' ') zName.pop_back();
        bool bKnown = zName.empty();
        for (int i = 0; i < kCheckCount; i++) {
            if (zName == kaChecks[i].szName) {
                g_aState[i].bMuted.store(true);
                bKnown = true;
            }
        }
        if (!bKnown) Say("MORZ_CHECK_MUTE names no check \"" + zName + "\"; the checks are listed in the summary");
        iStart = iEnd + 1;
    }
    const char* szAbort = std::getenv("MORZ_CHECK_ABORT");
    g_bAbortAtFirst = szAbort != nullptr && std::strcmp(szAbort, "1") == 0;
    const char* szReport = std::getenv("MORZ_CHECK_REPORT");
    if (szReport != nullptr) CopyText(g_azReportPath, sizeof(g_azReportPath), szReport);
}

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
    CheckState& tState = g_aState[eCheck];
    if (tState.bMuted.load(std::memory_order_relaxed)) return;
    uint64_t ullIndex = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ullIndex = tState.ullCount.load();
        if (ullIndex < kOccurrences) {
            Occurrence& tOccurrence = tState.aOccurrences[ullIndex];
            CopyText(tOccurrence.azEntry, sizeof(tOccurrence.azEntry), szEntry);
            CopyText(tOccurrence.azDetail, sizeof(tOccurrence.azDetail), zDetail.c_str());
            tState.nDescribed.store(static_cast<int>(ullIndex) + 1, std::memory_order_release);
        }
        tState.ullCount.store(ullIndex + 1);
        g_ullChanges++;
    }
    const CheckInfo& tInfo = kaChecks[eCheck];
    if (ullIndex == 0) {
        // The line states what was promised, then what the driver did.
        Say(std::string(tInfo.szName) + " " + szEntry + ": " + zDetail + " (" +
            (tInfo.eKind == Guarantee ? "broken guarantee: " : "note: ") + tInfo.szMeaning + ")");
        // The JSON report as it stands, for a run that never reaches its
        // summary. This may be the driver's callback thread, so it never
        // waits: when another thread is writing the file, that thread
        // writes it once more for this.
        RequestReportFile("while running", false, false);
    }
    if (Tracing()) Trace().Check(tInfo.szName, szEntry, zDetail);
    if (g_bAbortAtFirst && tInfo.eKind == Guarantee) {
        g_bCrashWritten.store(true);
        WriteSummary("at the first broken guarantee (MORZ_CHECK_ABORT=1)");
        std::abort();
    }
}

uint64_t ViolationCount(CheckId eCheck) {
    return g_aState[eCheck].ullCount.load();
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
    CopyText(g_azDriver, sizeof(g_azDriver), zDriver.c_str());
}

void WriteSummary(const char* szWhen, bool bAtExit) {
    std::string zText;
    {
        std::unique_lock<std::mutex> lock(g_lock, std::defer_lock);
        if (!TakeLock(lock, bAtExit)) return;
        uint64_t ullChanges = g_ullChanges.load() + g_ullCalls.load();
        if (ullChanges == g_ullChangesAtSummary) return;
        g_ullChangesAtSummary = ullChanges;
        zText = Built(&BuildSummary, szWhen);
    }
    WriteStandardError(zText);
    // The summary's own thread may wait for the file, except at exit.
    RequestReportFile(szWhen, !bAtExit, bAtExit);
}

void WriteCrashReports(const char* szWhen) {
    if (g_bCrashWritten.exchange(true)) return;
    // Static: the handler may run on a small alternate stack.
    static char s_acText[kReportRoom];
    Text tSummary(s_acText, sizeof(s_acText));
    BuildSummary(tSummary, szWhen);
    WriteStandardErrorRaw(tSummary.Data(), tSummary.Size());
    if (g_azReportPath[0] == '\0') return;
    Text tJson(s_acText, sizeof(s_acText));
    BuildJson(tJson, szWhen);
    WriteFileRaw(g_azReportPath, tJson.Data(), tJson.Size());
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

void WriteReportFile(bool bAtExit) {
    std::string zJson;
    {
        std::unique_lock<std::mutex> lock(g_lock, std::defer_lock);
        if (!TakeLock(lock, bAtExit)) return;
        zJson = Built(&BuildJson, g_szReportWhen);
    }
    if (!WriteFileRaw(g_azReportPath, zJson.data(), zJson.size())) {
        Say(std::string("cannot write the report to ") + g_azReportPath);
    }
}

void RequestReportFile(const char* szWhen, bool bWait, bool bAtExit) {
    if (g_azReportPath[0] == '\0') return;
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
        while (g_bReportRequested.exchange(false)) WriteReportFile(bAtExit);
    } while (g_bReportRequested.load());
}

}  // namespace

}  // namespace check
