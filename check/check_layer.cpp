// The checking layer's core: loading the real driver, the generic
// forwarders, and the state that the checks keep across calls (open
// handles, registrations, failed statuses).
#include "check_layer.h"

#include "check_platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace check {

const char* const kazEntryNames[kEntryCount] = {
#define CHECK_DEFINE_NAME(name, params, args) #name,
    SIM_ENTRIES(CHECK_DEFINE_NAME)
#undef CHECK_DEFINE_NAME
};

namespace {

DriverTable g_table;
std::string g_zDriverPath;
bool g_bLoadTried = false;
bool g_bLoaded = false;

thread_local int t_iCallDepth = 0;
thread_local int t_iCallbackDepth = 0;
thread_local bool t_bMadeCallback = false;
// Inside a callback that came when it should not have: the calls the
// program makes from it are the driver's doing, not the program's.
thread_local int t_iLateCallbackDepth = 0;

// The state of the checks that span calls, guarded by g_lock.
std::mutex g_lock;
std::map<Handle, const char*> g_mapClosed;   // closed handles, and the entry that closed each
std::set<uint32_t> g_setFailedStatuses;                // failed statuses not yet described
std::map<uint32_t, const char*> g_mapStatusSources;    // who first returned each failed status
std::set<uint32_t> g_setDescribed;                     // statuses whose description was checked
constexpr size_t kMaxStatuses = 64;          // bounds the check at the end of the run

std::atomic<bool> g_bDeinitReturned{false};

const char* KindName(HandleKind eKind) {
    switch (eKind) {
    case HandleKind::Driver: return "driver";
    case HandleKind::Sysdevice: return "system device";
    case HandleKind::Channel: return "channel";
    }
    return "?";
}

// The summary at exit, for a run that never reaches morZDeinitDriver. Only
// a process that ends through its exit handlers gets it (Windows'
// ExitProcess, exit()); one that ends with _exit() has the lines written
// when each check first broke, and the summary written when the run's
// bring-up failed. Registered once the driver is loaded, after every
// static object of the layer was made, so that it runs before any of them
// is destroyed.
void SummaryAtExit() {
    WriteSummary("at exit", true);
}

}  // namespace

std::string Hex32(uint32_t ul) {
    return morztrace::Status(ul);
}

const DriverTable& Driver() {
    return g_table;
}

bool LoadRealDriver() {
    if (g_bLoadTried) return g_bLoaded;
    g_bLoadTried = true;
    if (!DriverPathFromEnvironment(&g_zDriverPath)) {
        Say("MORZ_CHECK_DRIVER is not set: it names the driver library to check, "
            "e.g. MORZ_CHECK_DRIVER=/path/to/morZRTX64Drv.rtdll; answering as a missing driver");
        return false;
    }
    std::string zError;
    void* pvLibrary = LoadDriver(g_zDriverPath, &zError);
    if (pvLibrary == nullptr) {
        Say("cannot load the driver " + g_zDriverPath + " (" + zError + "); answering as a missing driver");
        return false;
    }
    DriverTable tTable;
    void* apv[kEntryCount] = {};
    for (int i = 0; i < kEntryCount; i++) {
        // An entry exported as data is no entry: calling it would crash.
        bool bNotCode = false;
        apv[i] = DriverEntry(pvLibrary, kazEntryNames[i], &bNotCode);
        if (apv[i] == nullptr) {
            Say("the driver " + g_zDriverPath + " lacks the entry " + kazEntryNames[i] +
                (bNotCode ? " (exported, but not as code)" : "") + "; answering as a missing driver");
            return false;
        }
    }
    // Loading the layer itself again would forward every call to itself.
    void* pvOwnInit = nullptr;
    auto pfnOwnInit = &::morZInitDriver;
    std::memcpy(&pvOwnInit, &pfnOwnInit, sizeof(pvOwnInit));
    if (apv[sim::kEntry_morZInitDriver] == pvOwnInit) {
        Say("MORZ_CHECK_DRIVER names the checking layer itself, not a driver: " + g_zDriverPath +
            "; answering as a missing driver");
        return false;
    }
#define CHECK_BIND_SLOT(name, params, args) std::memcpy(&tTable.name, &apv[sim::kEntry_##name], sizeof(void*));
    SIM_ENTRIES(CHECK_BIND_SLOT)
#undef CHECK_BIND_SLOT
    g_table = tTable;
    SetDriverPath(g_zDriverPath);
    // The driver stays loaded to the end of the process, and so does the
    // layer: a callback that a driver makes after it was unloaded would
    // find no code, and one made late is what the checks are to see.
    PinLayer();
    std::atexit(&SummaryAtExit);
    // A crash anywhere in the process still leaves the summary and the
    // JSON report.
    InstallCrashNet();
    g_bLoaded = true;
    return true;
}

// ---- Calls ------------------------------------------------------------

namespace {

// Counts the sync refusals recorded: a call that began after one read a
// count at least as high as the one the refusal recorded.
std::atomic<uint64_t> g_ullRefusalEpoch{0};

// A refused xChannelSyncState within a callback, not yet judged: a reset
// of the channel that the board made by itself invalidates the handle, and
// then every call through it is refused with the same status, rightly. The
// refusal is the driver's fault once a call through the handle that began
// after it succeeds; it is forgiven once such a call is refused with the
// same status. Only the other entries decide (the syncs that follow are
// refused alike either way). Left undecided at the handle's close.
struct SyncRefusal {
    Handle hChannel;
    uint32_t ulStatus;
    uint64_t ullEpoch;   // the calls that began after it read at least this
    std::string zDetail;
};
std::vector<SyncRefusal> g_aSyncRefusals;   // guarded by g_lock
std::atomic<int> g_nSyncRefusals{0};

void JudgeSyncRefusals(Handle hChannel, uint32_t ulStatus, uint64_t ullBegun) {
    std::vector<std::string> azBlamed;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (size_t i = 0; i < g_aSyncRefusals.size();) {
            const SyncRefusal& t = g_aSyncRefusals[i];
            bool bDecides = t.hChannel == hChannel && ullBegun >= t.ullEpoch && (ulStatus == 0 || ulStatus == t.ulStatus);
            if (!bDecides) {
                i++;
                continue;
            }
            if (ulStatus == 0) azBlamed.push_back(t.zDetail);
            g_aSyncRefusals.erase(g_aSyncRefusals.begin() + static_cast<std::ptrdiff_t>(i));
        }
        g_nSyncRefusals.store(static_cast<int>(g_aSyncRefusals.size()));
    }
    for (const std::string& z : azBlamed) Violation(kSyncFromCallback, "xChannelSyncState", z);
}

// This thread's wait for a processor as it stood at most 100 ms ago: read
// afresh only that often, since each read is a system call. A call's
// share of waiting is then counted from up to 100 ms before it began,
// which can only excuse a delay, never blame one.
int64_t RecentThreadWait(int64_t llNowMs) {
    constexpr int64_t kllRefreshMs = 100;
    thread_local int64_t t_llReadAtMs = -1;
    thread_local int64_t t_llWaitUs = -1;
    if (t_llReadAtMs < 0 || llNowMs - t_llReadAtMs >= kllRefreshMs) {
        t_llWaitUs = ThreadWaitMicros();
        t_llReadAtMs = llNowMs;
    }
    return t_llWaitUs;
}

}  // namespace

void SyncRefusedInCallback(Handle hChannel, uint32_t ulStatus) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_aSyncRefusals.push_back({hChannel, ulStatus, g_ullRefusalEpoch.fetch_add(1) + 1,
                               "returned " + Hex32(ulStatus) +
                                   " within a callback, while later calls through the channel succeed"});
    g_nSyncRefusals.store(static_cast<int>(g_aSyncRefusals.size()));
}

CallScope::CallScope(const char* szEntry, Handle hChannel, bool bTimed)
    : m_szEntry(szEntry),
      m_hChannel(hChannel),
      m_piCallDepth(&t_iCallDepth),
      m_llStartMs(CoarseMillis()),
      m_llStartUs(Tracing() ? morztrace::NowMicros() : 0),
      m_llWaitUs(bTimed ? RecentThreadWait(m_llStartMs) : -1),
      m_ullBegun(g_ullRefusalEpoch.load(std::memory_order_relaxed)) {
    ++*m_piCallDepth;
}

CallScope::~CallScope() {
    --*m_piCallDepth;
}

void CallScope::Finish(uint32_t ulStatus, int64_t llTimeoutMs) {
    CountCall();
    ReportLateAccesses();
    if (ulStatus != 0) {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_mapStatusSources.size() < kMaxStatuses) g_mapStatusSources.emplace(ulStatus, m_szEntry);
        if (g_setDescribed.count(ulStatus) == 0 && g_setFailedStatuses.size() < kMaxStatuses) {
            g_setFailedStatuses.insert(ulStatus);
        }
    }
    if (m_hChannel != nullptr && g_nSyncRefusals.load() > 0 && std::strcmp(m_szEntry, "xChannelSyncState") != 0) JudgeSyncRefusals(m_hChannel, ulStatus, m_ullBegun);
    // The program's callbacks run within a call's time too; the time the
    // thread waited for a processor is the scheduler's, not the driver's.
    constexpr int64_t kllGraceMs = 200;
    if (llTimeoutMs < 0) return;
    int64_t llTookMs = CoarseMillis() - m_llStartMs;
    if (llTookMs <= llTimeoutMs + kllGraceMs) return;
    int64_t llWaitedMs = 0;
    if (m_llWaitUs >= 0) {
        int64_t llWaitNowUs = ThreadWaitMicros();
        if (llWaitNowUs >= m_llWaitUs) llWaitedMs = (llWaitNowUs - m_llWaitUs) / 1000;
    }
    if (llTookMs - llWaitedMs > llTimeoutMs + kllGraceMs) {
        Violation(kCallTimeout, m_szEntry,
                  "took " + std::to_string(llTookMs) + " ms (" + std::to_string(llWaitedMs) +
                      " of them waiting for a processor) with a timeout of " + std::to_string(llTimeoutMs) + " ms");
    }
}

bool InCallback() {
    return t_iCallbackDepth > 0;
}

// ---- Handles ----------------------------------------------------------

namespace {

// The open handles, in a table that calls look handles up in without a
// lock; opens and closes change it under g_lock. A handle's slot is free
// while its h is null.
struct HandleSlot {
    std::atomic<Handle> h{nullptr};
    std::atomic<HandleKind> eKind{HandleKind::Driver};
    const char* szOpenedBy = nullptr;   // guarded by g_lock
};
constexpr int kHandleSlots = 256;
HandleSlot g_aHandles[kHandleSlots];
std::atomic<int> g_nHandleSlotsUsed{0};   // slots below this may be taken
bool g_bHandlesOverflowed = false;        // guarded by g_lock; stops the check

HandleSlot* FindOpen(Handle h) {
    int n = g_nHandleSlotsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        if (g_aHandles[i].h.load(std::memory_order_acquire) == h) return &g_aHandles[i];
    }
    return nullptr;
}

}  // namespace

// Every open is a slot of its own, even one that hands out a handle still
// open (handle-unique): so a close ends exactly one of them, and calls
// through the other stay correct.
void OpenDone(const char* szEntry, HandleKind eKind, uint32_t ulStatus, Handle hBefore, const Handle* phAfter) {
    if (phAfter == nullptr) return;
    Handle hAfter = *phAfter;
    if (ulStatus != 0) {
        if (hAfter != hBefore) {
            Violation(kFailedOpenUntouched, szEntry,
                      "returned " + Hex32(ulStatus) + " and changed the handle from " + morztrace::Pointer(hBefore) +
                          " to " + morztrace::Pointer(hAfter));
        }
        return;
    }
    if (hAfter == nullptr) {
        Violation(kOpenHandleWritten, szEntry, "returned 0 and left the handle " + morztrace::Pointer(hAfter));
        return;
    }
    std::string zDuplicate;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_mapClosed.erase(hAfter);
        HandleSlot* pOpen = FindOpen(hAfter);
        if (pOpen != nullptr) {
            zDuplicate = std::string("handed out ") + morztrace::Pointer(hAfter) + ", still open as a " +
                         KindName(pOpen->eKind.load()) + " handle from " + pOpen->szOpenedBy;
        }
        HandleSlot* pSlot = nullptr;
        int n = g_nHandleSlotsUsed.load();
        for (int i = 0; i < n && pSlot == nullptr; i++) {
            if (g_aHandles[i].h.load() == nullptr) pSlot = &g_aHandles[i];
        }
        if (pSlot == nullptr && n < kHandleSlots) {
            pSlot = &g_aHandles[n];
            g_nHandleSlotsUsed.store(n + 1, std::memory_order_release);
        }
        if (pSlot == nullptr) g_bHandlesOverflowed = true;
        if (pSlot != nullptr) {
            pSlot->eKind.store(eKind);
            pSlot->szOpenedBy = szEntry;
            pSlot->h.store(hAfter, std::memory_order_release);
        }
    }
    if (!zDuplicate.empty()) Violation(kHandleUnique, szEntry, zDuplicate);
}

namespace {

// An open slot of the handle and the kind; null when there is none.
HandleSlot* FindOpenOfKind(Handle h, HandleKind eKind) {
    int n = g_nHandleSlotsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        if (g_aHandles[i].h.load(std::memory_order_acquire) == h &&
            g_aHandles[i].eKind.load(std::memory_order_relaxed) == eKind) {
            return &g_aHandles[i];
        }
    }
    return nullptr;
}

}  // namespace

void CheckHandle(const char* szEntry, HandleKind eKind, Handle h) {
    if (FindOpenOfKind(h, eKind) != nullptr || t_iLateCallbackDepth > 0) return;
    // The null handle an open left after returning 0 without writing one
    // is the driver's doing (open-handle-written), not the caller's.
    if (h == nullptr && ViolationCount(kOpenHandleWritten) > 0) return;
    std::string zDetail;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (FindOpenOfKind(h, eKind) != nullptr) return;
        HandleSlot* pSlot = FindOpen(h);
        if (pSlot != nullptr) {
            zDetail = morztrace::Pointer(h) + " as a " + KindName(eKind) + " handle, handed out as a " +
                      KindName(pSlot->eKind.load()) + " handle";
        } else if (!g_bHandlesOverflowed) {
            auto itClosed = g_mapClosed.find(h);
            zDetail = itClosed != g_mapClosed.end() ? morztrace::Pointer(h) + ", closed by " + itClosed->second
                                                    : morztrace::Pointer(h) + ", never handed out";
        }
    }
    if (!zDetail.empty()) Violation(kHandleLive, szEntry, zDetail);
}

void HandleClosed(const char* szEntry, HandleKind eKind, Handle h) {
    std::lock_guard<std::mutex> lock(g_lock);
    HandleSlot* pSlot = FindOpenOfKind(h, eKind);
    if (pSlot == nullptr) pSlot = FindOpen(h);
    if (pSlot == nullptr) return;
    pSlot->h.store(nullptr, std::memory_order_release);
    if (FindOpen(h) == nullptr) g_mapClosed[h] = szEntry;
    for (size_t i = 0; i < g_aSyncRefusals.size();) {
        if (g_aSyncRefusals[i].hChannel == h) {
            g_aSyncRefusals.erase(g_aSyncRefusals.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            i++;
        }
    }
    g_nSyncRefusals.store(static_cast<int>(g_aSyncRefusals.size()));
}

// ---- Buffers and texts ------------------------------------------------

namespace {

// The fill: a counter-based random stream (splitmix64), one 64-bit word
// for each 8 bytes, from a seed chosen afresh for each copy.
uint64_t StreamWord(uint64_t ullSeed, size_t iWord) {
    uint64_t z = ullSeed + (iWord + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint8_t StreamByte(uint64_t ullSeed, size_t i) {
    return static_cast<uint8_t>(StreamWord(ullSeed, i / 8) >> (8 * (i % 8)));
}

void FillFromStream(uint8_t* pb, size_t nFrom, size_t nTo, uint64_t ullSeed) {
    size_t i = nFrom;
    for (; i < nTo && i % 8 != 0; i++) pb[i] = StreamByte(ullSeed, i);
    for (; i + 8 <= nTo; i += 8) {
        uint64_t ull = StreamWord(ullSeed, i / 8);
        std::memcpy(pb + i, &ull, 8);
    }
    for (; i < nTo; i++) pb[i] = StreamByte(ullSeed, i);
}

// Whether bytes nFrom..nTo of pb all still hold the stream.
bool HoldsStream(const uint8_t* pb, size_t nFrom, size_t nTo, uint64_t ullSeed) {
    size_t i = nFrom;
    for (; i < nTo && i % 8 != 0; i++) {
        if (pb[i] != StreamByte(ullSeed, i)) return false;
    }
    for (; i + 8 <= nTo; i += 8) {
        uint64_t ull = StreamWord(ullSeed, i / 8);
        if (std::memcmp(pb + i, &ull, 8) != 0) return false;
    }
    for (; i < nTo; i++) {
        if (pb[i] != StreamByte(ullSeed, i)) return false;
    }
    return true;
}

// A seed for each copy: a per-thread sequence from a per-thread base (the
// clocks and the thread's own address).
uint64_t NewSeed() {
    thread_local uint64_t t_ullNext = 0;
    thread_local const uint64_t t_ullBase = [] {
        uint64_t ull = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        ull ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 17;
        return StreamWord(ull, reinterpret_cast<uintptr_t>(&t_ullNext));
    }();
    return StreamWord(t_ullBase, static_cast<size_t>(t_ullNext++));
}

// The quarantine: every copy, with its bytes as they were when its call
// returned. The copy taken for a new call is the one released longest
// ago that is large enough; while that one was released less than
// kQuarantineMs ago, a new copy is made instead (up to kQuarantine of
// them), so that a late write finds its own copy also when calls come
// quickly. A copy's storage is allocated once, in a size class (a power of
// two, at most the largest copy), and never given back nor moved: a
// driver's late write through a pointer it kept lands in a copy, never in
// freed memory. When every copy is taken or too small, the call goes down
// uncopied. So the copies hold at most kQuarantine times twice the size
// class of the largest copy asked for (two 16 MiB copies and their guards
// each at the most).
struct Block {
    std::vector<uint8_t> ab;           // guard, data, guard; sized once, never resized
    std::vector<uint8_t> abAtReturn;   // the same as the call returned
    size_t nBytes = 0;
    size_t nGuard = 0;
    uint32_t ulSize = 0;
    const char* szEntry = "";
    const char* szWhat = "";
    bool bInUse = false;
    bool bQuarantined = false;
    int64_t llReleasedMs = 0;
};
constexpr int64_t kQuarantineMs = 1000;
// The pool's lock: held for a few comparisons at most, so a spin lock
// (one atomic exchange to take, a plain store to give back).
class SpinLock {
public:
    void lock() {
        while (m_bHeld.exchange(true, std::memory_order_acquire)) {
            while (m_bHeld.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() { m_bHeld.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_bHeld{false};
};
SpinLock g_poolLock;
Block g_aBlocks[kQuarantine];   // guarded by g_poolLock, but for the one a call holds
int g_nBlocks = 0;              // guarded by g_poolLock: the copies made so far
int g_iNextBlock = 0;           // guarded by g_poolLock: the one released longest ago, in turn
// The copies released last, compared by each call that takes one.
constexpr int kRecent = 4;
int g_aiRecent[kRecent] = {-1, -1, -1, -1};   // guarded by g_poolLock
int g_iRecentNext = 0;                        // guarded by g_poolLock

// Compares a quarantined copy with its state at the return, under
// g_poolLock; a difference is described into pzFound and taken as the new
// state, so that each late write is counted once.
void CompareBlock(Block& t, std::vector<std::string>* pazFound) {
    if (std::memcmp(t.ab.data(), t.abAtReturn.data(), t.nBytes) == 0) return;
    size_t iFirst = t.nBytes;
    size_t nChanged = 0;
    for (size_t i = 0; i < t.nBytes; i++) {
        if (t.ab[i] == t.abAtReturn[i]) continue;
        nChanged++;
        if (iFirst == t.nBytes) iFirst = i;
    }
    long lAt = static_cast<long>(iFirst) - static_cast<long>(t.nGuard);
    pazFound->push_back(std::string(t.szEntry) + "\x1F" + "wrote " + std::to_string(nChanged) + " bytes into " +
                        t.szWhat + " (" + std::to_string(t.ulSize) + " bytes) after the call returned, from byte " +
                        std::to_string(lAt));
    std::memcpy(t.abAtReturn.data(), t.ab.data(), t.nBytes);
}

void ReportLateWrites(const std::vector<std::string>& azFound) {
    for (const std::string& z : azFound) {
        size_t iSep = z.find('\x1F');
        Violation(kWriteAfterReturn, z.substr(0, iSep).c_str(), z.substr(iSep + 1));
    }
}

}  // namespace

GuardedCopy::GuardedCopy(const char* szEntry, const char* szWhat, void* pvCaller, uint32_t ulSize, Way eWay)
    : m_szEntry(szEntry),
      m_szWhat(szWhat),
      m_pbCaller(static_cast<uint8_t*>(pvCaller)),
      m_ulSize(ulSize),
      m_eWay(eWay),
      m_nGuard(ulSize <= 8 ? kScalarGuard : kGuard) {
    if (m_pbCaller == nullptr || ulSize == 0 || ulSize > kMaxCopy) return;
    const size_t kG = m_nGuard;
    size_t nBytes = ulSize + 2 * kG;
    std::vector<std::string> azFound;
    {
        std::lock_guard<SpinLock> lock(g_poolLock);
        for (int iRecent : g_aiRecent) {
            if (iRecent >= 0 && g_aBlocks[iRecent].bQuarantined) CompareBlock(g_aBlocks[iRecent], &azFound);
        }
        int64_t llNowMs = CoarseMillis();
        for (int i = 0; i < g_nBlocks && m_iBlock < 0; i++) {
            int iBlock = (g_iNextBlock + i) % g_nBlocks;
            const Block& t = g_aBlocks[iBlock];
            if (t.bInUse || t.ab.size() < nBytes) continue;
            bool bYoung = t.bQuarantined && llNowMs - t.llReleasedMs < kQuarantineMs;
            if (bYoung && g_nBlocks < kQuarantine) break;
            m_iBlock = iBlock;
        }
        if (m_iBlock < 0 && g_nBlocks < kQuarantine) {
            m_iBlock = g_nBlocks++;
            size_t nClass = 64;
            while (nClass < nBytes) nClass *= 2;
            nClass = std::min(nClass, static_cast<size_t>(kMaxCopy) + 2 * kGuard);
            g_aBlocks[m_iBlock].ab.resize(nClass);
            g_aBlocks[m_iBlock].abAtReturn.resize(nClass);
        }
        if (m_iBlock >= 0) {
            g_iNextBlock = (m_iBlock + 1) % g_nBlocks;
            Block& t = g_aBlocks[m_iBlock];
            if (t.bQuarantined) CompareBlock(t, &azFound);
            t.bQuarantined = false;
            t.bInUse = true;
            t.nBytes = nBytes;
            t.nGuard = kG;
            t.ulSize = ulSize;
            t.szEntry = szEntry;
            t.szWhat = szWhat;
        }
    }
    if (!azFound.empty()) ReportLateWrites(azFound);
    // Every copy in use or too small, and no more to make: this one goes
    // down unguarded.
    if (m_iBlock < 0) return;
    uint8_t* pbBlock = g_aBlocks[m_iBlock].ab.data();
    m_ullSeed = NewSeed();
    if (eWay == Way::Out) {
        FillFromStream(pbBlock, 0, nBytes, m_ullSeed);
    } else {
        FillFromStream(pbBlock, 0, kG, m_ullSeed);
        std::memcpy(pbBlock + kG, m_pbCaller, ulSize);
        FillFromStream(pbBlock, kG + ulSize, nBytes, m_ullSeed);
    }
    m_pbData = pbBlock + kG;
}

GuardedCopy::~GuardedCopy() {
    if (m_iBlock >= 0) Finish();
}

bool GuardedCopy::Finish() {
    if (m_iBlock < 0) return m_bWritten;
    Block& tBlock = g_aBlocks[m_iBlock];
    const size_t kG = m_nGuard;
    size_t nBytes = tBlock.nBytes;
    // The bytes as the call returned: everything below is judged on them,
    // and a write after this moment is a late one.
    std::memcpy(tBlock.abAtReturn.data(), tBlock.ab.data(), nBytes);
    const uint8_t* pb = tBlock.abAtReturn.data();
    size_t nBefore = 0;
    size_t iFarthestBefore = 0;
    size_t nAfter = 0;
    size_t iFarthestAfter = 0;
    if (!HoldsStream(pb, 0, kG, m_ullSeed) || !HoldsStream(pb, kG + m_ulSize, nBytes, m_ullSeed)) {
        for (size_t i = 0; i < kG; i++) {
            if (pb[i] != StreamByte(m_ullSeed, i)) {
                nBefore++;
                iFarthestBefore = std::max(iFarthestBefore, kG - i);
            }
            size_t iAfter = kG + m_ulSize + i;
            if (pb[iAfter] != StreamByte(m_ullSeed, iAfter)) {
                nAfter++;
                iFarthestAfter = std::max(iFarthestAfter, i + 1);
            }
        }
    }
    if (nAfter > 0) {
        Violation(kWriteWithinSize, m_szEntry,
                  "wrote " + std::to_string(nAfter) + " bytes past the end of the " + std::to_string(m_ulSize) +
                      "-byte " + m_szWhat + ", up to byte " + std::to_string(m_ulSize + iFarthestAfter - 1));
    }
    if (nBefore > 0) {
        Violation(kWriteWithinSize, m_szEntry,
                  "wrote " + std::to_string(nBefore) + " bytes before the start of the " + std::to_string(m_ulSize) +
                      "-byte " + m_szWhat + ", from " + std::to_string(iFarthestBefore) + " bytes before it");
    }
    m_bWritten = m_eWay == Way::InOut || !HoldsStream(pb, kG, kG + m_ulSize, m_ullSeed);
    if (m_bWritten) std::memcpy(m_pbCaller, pb + kG, m_ulSize);
    {
        std::lock_guard<SpinLock> lock(g_poolLock);
        tBlock.bInUse = false;
        tBlock.bQuarantined = true;
        tBlock.llReleasedMs = CoarseMillis();
        g_aiRecent[g_iRecentNext] = m_iBlock;
        g_iRecentNext = (g_iRecentNext + 1) % kRecent;
    }
    m_iBlock = -1;
    return m_bWritten;
}

uint32_t GuardedCopy::Value() const {
    uint32_t ul = 0;
    if (m_pbCaller != nullptr && m_ulSize >= sizeof(ul)) std::memcpy(&ul, m_pbCaller, sizeof(ul));
    return ul;
}

// ---- Data to send -------------------------------------------------------

namespace {

// The copies of data to send: kSendSlots of them, each kSendRoom bytes
// rounded up to whole pages, reserved once. A slot is used again only
// after every other one has been.
constexpr int kSendSlots = 16;
constexpr size_t kSendRoom = 8192;

enum SendState : int { kSlotUnused, kSlotInCall, kSlotClosed, kSlotOpened };

struct SendSlot {
    std::atomic<int> eState{kSlotUnused};
    std::atomic<int> nLate{0};                    // accesses after the return, not yet reported
    std::atomic<const uint8_t*> pbCaller{nullptr};
    std::atomic<uint32_t> ulSize{0};
    std::atomic<const char*> szEntry{""};
    std::atomic<const char*> szWhat{""};
};
SendSlot g_aSendSlots[kSendSlots];
std::atomic<uint8_t*> g_pbSendPages{nullptr};
std::atomic<size_t> g_nSlotBytes{0};
std::atomic<int> g_nLatePending{0};
int g_iNextSendSlot = 0;        // guarded by g_poolLock
bool g_bSendPagesTried = false;   // guarded by g_poolLock

uint8_t* SlotBytes(int i) {
    return g_pbSendPages.load() + static_cast<size_t>(i) * g_nSlotBytes.load();
}

}  // namespace

bool TakeLateAccess(const void* pvAddr) {
    uint8_t* pbPages = g_pbSendPages.load();
    size_t nSlot = g_nSlotBytes.load();
    uintptr_t uAddr = reinterpret_cast<uintptr_t>(pvAddr);
    uintptr_t uBase = reinterpret_cast<uintptr_t>(pbPages);
    if (pbPages == nullptr || uAddr < uBase || uAddr >= uBase + kSendSlots * nSlot) return false;
    int i = static_cast<int>((uAddr - uBase) / nSlot);
    SendSlot& t = g_aSendSlots[i];
    uint8_t* pbSlot = SlotBytes(i);
    if (!ProtectPages(pbSlot, nSlot, true)) return false;
    int eClosed = kSlotClosed;
    if (t.eState.compare_exchange_strong(eClosed, kSlotOpened)) {
        // What the caller holds now, as the driver would read it without
        // the layer.
        const uint8_t* pbCaller = t.pbCaller.load();
        uint32_t ulSize = t.ulSize.load();
        for (uint32_t j = 0; j < ulSize; j++) pbSlot[j] = pbCaller[j];
    }
    t.nLate.fetch_add(1);
    g_nLatePending.fetch_add(1);
    return true;
}

void ReportLateAccesses() {
    if (g_nLatePending.load(std::memory_order_relaxed) == 0) return;
    g_nLatePending.store(0);
    for (SendSlot& t : g_aSendSlots) {
        int n = t.nLate.exchange(0);
        if (n == 0) continue;
        Violation(kReadAfterReturn, t.szEntry.load(),
                  std::string("read ") + t.szWhat.load() + " (" + std::to_string(t.ulSize.load()) +
                      " bytes) after the call returned");
    }
}

SentInput::SentInput(const void* pvCaller, uint32_t ulSize)
    : m_pbCaller(static_cast<const uint8_t*>(pvCaller)),
      m_ulSize(pvCaller != nullptr ? ulSize : 0) {
    if (m_ulSize == 0) return;
    if (m_ulSize > kSendRoom) {
        m_tSnapshot.emplace(pvCaller, ulSize);
        return;
    }
    {
        std::lock_guard<SpinLock> lock(g_poolLock);
        if (!g_bSendPagesTried) {
            g_bSendPagesTried = true;
            size_t nPage = PageSize();
            size_t nSlot = (kSendRoom + nPage - 1) / nPage * nPage;
            auto* pb = static_cast<uint8_t*>(ReservePages(nSlot * kSendSlots));
            g_nSlotBytes.store(nSlot);
            g_pbSendPages.store(pb);
        }
        if (g_pbSendPages.load() != nullptr) {
            for (int i = 0; i < kSendSlots && m_iSlot < 0; i++) {
                int iSlot = (g_iNextSendSlot + i) % kSendSlots;
                if (g_aSendSlots[iSlot].eState.load() != kSlotInCall) m_iSlot = iSlot;
            }
            if (m_iSlot >= 0) {
                g_iNextSendSlot = (m_iSlot + 1) % kSendSlots;
                g_aSendSlots[m_iSlot].eState.store(kSlotInCall);
            }
        }
    }
    if (m_iSlot < 0 || !ProtectPages(SlotBytes(m_iSlot), g_nSlotBytes.load(), true)) {
        if (m_iSlot >= 0) g_aSendSlots[m_iSlot].eState.store(kSlotUnused);
        m_iSlot = -1;
        m_tSnapshot.emplace(pvCaller, ulSize);
        return;
    }
    SendSlot& t = g_aSendSlots[m_iSlot];
    t.pbCaller.store(m_pbCaller);
    t.ulSize.store(m_ulSize);
    m_pbCopy = SlotBytes(m_iSlot);
    std::memcpy(m_pbCopy, m_pbCaller, m_ulSize);
}

SentInput::~SentInput() {
    if (m_iSlot >= 0) Finish("", "");
}

void SentInput::Finish(const char* szEntry, const char* szWhat) {
    if (m_iSlot < 0) {
        if (m_tSnapshot) m_tSnapshot->Finish(szEntry, szWhat);
        return;
    }
    SendSlot& t = g_aSendSlots[m_iSlot];
    if (szEntry[0] != '\0' && std::memcmp(m_pbCopy, m_pbCaller, m_ulSize) != 0) {
        size_t iFirst = 0;
        size_t nChanged = 0;
        for (size_t i = m_ulSize; i-- > 0;) {
            if (m_pbCopy[i] == m_pbCaller[i]) continue;
            nChanged++;
            iFirst = i;
        }
        Violation(kInputUnchanged, szEntry,
                  "changed " + std::to_string(nChanged) + " of the " + std::to_string(m_ulSize) + " bytes of " +
                      szWhat + " it was given, from byte " + std::to_string(iFirst) +
                      " (in the layer's copy: the caller's bytes stay)");
    }
    t.szEntry.store(szEntry);
    t.szWhat.store(szWhat);
    // Closed first, then marked: an access in between is counted, and
    // finds the copy as the call left it.
    ProtectPages(m_pbCopy, g_nSlotBytes.load(), false);
    t.eState.store(kSlotClosed);
    m_iSlot = -1;
}

void CheckQuarantine() {
    ReportLateAccesses();
    std::vector<std::string> azFound;
    {
        std::lock_guard<SpinLock> lock(g_poolLock);
        for (Block& t : g_aBlocks) {
            if (t.bQuarantined) CompareBlock(t, &azFound);
        }
    }
    ReportLateWrites(azFound);
}

InputSnapshot::InputSnapshot(const void* pvCaller, uint32_t ulSize)
    : m_pbCaller(static_cast<const uint8_t*>(pvCaller)), m_ulSize(pvCaller != nullptr && ulSize <= kMaxCopy ? ulSize : 0) {
    if (m_ulSize > 0) m_abBefore.assign(m_pbCaller, m_pbCaller + m_ulSize);
}

void InputSnapshot::Finish(const char* szEntry, const char* szWhat) {
    if (m_ulSize == 0 || std::memcmp(m_abBefore.data(), m_pbCaller, m_ulSize) == 0) return;
    size_t iFirst = 0;
    size_t nChanged = 0;
    for (size_t i = m_ulSize; i-- > 0;) {
        if (m_abBefore[i] == m_pbCaller[i]) continue;
        nChanged++;
        iFirst = i;
    }
    Violation(kInputUnchanged, szEntry,
              "changed " + std::to_string(nChanged) + " of the " + std::to_string(m_ulSize) + " bytes of " + szWhat +
                  " it was given, from byte " + std::to_string(iFirst));
}

void CheckText(const char* szEntry, const char* szField, const uint8_t* pbText, size_t ulWidth, bool bNeedsNul) {
    const char* szText = reinterpret_cast<const char*>(pbText);
    size_t nLength = 0;
    while (nLength < ulWidth && pbText[nLength] != 0) nLength++;
    if (nLength == ulWidth && bNeedsNul) {
        Violation(kTextTerminated, szEntry,
                  std::string(szField) + " has no NUL within its " + std::to_string(ulWidth) +
                      " bytes: " + morztrace::Quoted(szText, ulWidth));
    }
    for (size_t i = 0; i < nLength; i++) {
        if (pbText[i] < 0x20 || pbText[i] == 0x7F) {
            char az[16];
            std::snprintf(az, sizeof(az), "0x%02X", pbText[i]);
            Violation(kTextControlBytes, szEntry,
                      std::string(szField) + " holds the control byte " + az + " at " + std::to_string(i) + ": " +
                          morztrace::Quoted(szText, nLength));
            break;
        }
    }
}

// ---- Statuses ---------------------------------------------------------

void DescriptionDone(uint32_t ulError, uint32_t ulStatus, const uint8_t* pbText, uint32_t ulSize) {
    if (ulError == 0) return;
    std::string zStatus = Hex32(ulError);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_setDescribed.insert(ulError).second) return;
        g_setFailedStatuses.erase(ulError);
        auto it = g_mapStatusSources.find(ulError);
        if (it != g_mapStatusSources.end()) zStatus += std::string(" (returned by ") + it->second + ")";
    }
    if (ulStatus != 0) {
        Violation(kStatusDescribed, "xDriverGetErrorDescription",
                  zStatus + " not described: the call returned " + Hex32(ulStatus));
    } else if (ulSize > 0 && pbText[0] == 0) {
        Violation(kStatusDescribed, "xDriverGetErrorDescription", zStatus + " described by an empty text");
    }
}

void DescribeRemainingStatuses() {
    auto pfnDescribe = g_table.xDriverGetErrorDescription;
    if (pfnDescribe == nullptr) return;
    std::vector<uint32_t> aulStatuses;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        aulStatuses.assign(g_setFailedStatuses.begin(), g_setFailedStatuses.end());
    }
    for (uint32_t ulError : aulStatuses) {
        char azText[1024] = {};
        GuardedCopy tBuffer("xDriverGetErrorDescription", "description", azText, sizeof(azText));
        uint32_t ulStatus = pfnDescribe(ulError, static_cast<char*>(tBuffer.Data()), sizeof(azText));
        bool bWritten = tBuffer.Finish();
        if (ulStatus == 0 && !bWritten) {
            Violation(kOutputWritten, "xDriverGetErrorDescription",
                      "returned 0 and wrote nothing into the 1024-byte description of " + Hex32(ulError));
        }
        if (ulStatus == 0) {
            CheckText("xDriverGetErrorDescription", "the description", tBuffer.Bytes(), sizeof(azText), true);
        }
        DescriptionDone(ulError, ulStatus, tBuffer.Bytes(), sizeof(azText));
    }
}

// ---- Notifications ----------------------------------------------------

namespace {

// Deinit: in force when morZDeinitDriver returned (a callback through it
// is one after the de-init, also after a new initialise).
enum class RegState { Free, Pending, Live, Failed, Unregistered, Closed, Deinit };

struct Registration {
    RegState eState = RegState::Free;
    Handle hChannel = nullptr;
    uint32_t ulNotification = 0;
    NotifyCallback pfn = nullptr;
    void* pvUser = nullptr;
    uint32_t ulFailedStatus = 0;
};

// Each registration gets a trampoline of its own, so that a callback tells
// which registration the driver calls it through even when the driver
// gets its number or its user pointer wrong. A slot is never used twice
// while an unused one remains: a late callback through the trampoline of
// an ended registration is charged to that registration. Once every slot
// has been used, a new registration takes the slot whose registration
// ended longest ago, which is kept as the slot's previous one: a callback
// through the slot that fits the previous registration (its user pointer
// and number) better than the new one is charged to the previous one and
// goes to its function; one that fits both as well is charged to the new
// one (and may go unnoticed). With all 64 registrations in force, a new
// one goes through unwatched.
constexpr int kSlots = 64;
Registration g_aRegistrations[kSlots];   // guarded by g_lock
Registration g_aPrevious[kSlots];        // guarded by g_lock: each slot's registration before the current one
uint64_t g_aullEndedAt[kSlots] = {};     // guarded by g_lock: when each slot's registration ended
uint64_t g_ullEnds = 0;                  // guarded by g_lock: registrations ended so far
int g_nSlotsUsed = 0;                    // guarded by g_lock: slots below this were used

// A registration that leaves force, under g_lock.
void EndRegistration(int iSlot, RegState eState) {
    g_aRegistrations[iSlot].eState = eState;
    g_aullEndedAt[iSlot] = ++g_ullEnds;
}

void OnCallback(int iSlot, uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    int64_t llStart = Tracing() ? morztrace::NowMicros() : 0;
    Registration tReg;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        tReg = g_aRegistrations[iSlot];
        const Registration& tPrevious = g_aPrevious[iSlot];
        auto Fit = [&](const Registration& t) {
            return (t.pvUser == pvUser ? 1 : 0) + (t.ulNotification == ulNotification ? 1 : 0);
        };
        if (tPrevious.eState != RegState::Free && Fit(tPrevious) > Fit(tReg)) tReg = tPrevious;
    }
    std::string zWhich = "notification " + std::to_string(ulNotification);
    bool bAfterDeinit = g_bDeinitReturned.load() || tReg.eState == RegState::Deinit;
    bool bLate = bAfterDeinit || tReg.eState == RegState::Unregistered || tReg.eState == RegState::Closed ||
                 tReg.eState == RegState::Failed;
    if (bAfterDeinit) {
        Violation(kCallbackAfterDeinit, "callback", zWhich + " after morZDeinitDriver returned");
    } else if (tReg.eState == RegState::Unregistered) {
        Violation(kCallbackRegistered, "callback",
                  zWhich + " through the registration of " + std::to_string(tReg.ulNotification) +
                      " after its unregistration returned");
    } else if (tReg.eState == RegState::Closed) {
        Violation(kCallbackRegistered, "callback",
                  zWhich + " through the registration of " + std::to_string(tReg.ulNotification) +
                      " after the channel's close returned");
    } else if (tReg.eState == RegState::Failed) {
        Violation(kCallbackRegistered, "callback",
                  zWhich + " through a registration that failed with " + Hex32(tReg.ulFailedStatus));
    }
    if (ulNotification != tReg.ulNotification) {
        Violation(kCallbackNumber, "callback",
                  zWhich + " through the registration of " + std::to_string(tReg.ulNotification));
    }
    if (pvUser != tReg.pvUser) {
        Violation(kCallbackUserPointer, "callback",
                  zWhich + " with user pointer " + morztrace::Pointer(pvUser) + ", registered with " +
                      morztrace::Pointer(tReg.pvUser));
    }
    bool bNewThread = !t_bMadeCallback;
    t_bMadeCallback = true;
    CountCallback(t_iCallDepth > 0, bNewThread);
    // Passed on as the driver made it, whatever the checks found.
    t_iCallbackDepth++;
    if (bLate) t_iLateCallbackDepth++;
    if (tReg.pfn != nullptr) tReg.pfn(ulNotification, ulDataLen, pvData, pvUser);
    if (bLate) t_iLateCallbackDepth--;
    t_iCallbackDepth--;
    if (Tracing()) Trace().Callback(llStart, ulNotification, ulDataLen, pvData, pvUser);
}

template <int N>
void Trampoline(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser) {
    OnCallback(N, ulNotification, ulDataLen, pvData, pvUser);
}

template <int... N>
constexpr std::array<NotifyCallback, sizeof...(N)> MakeTrampolines(std::integer_sequence<int, N...>) {
    return {&Trampoline<N>...};
}

const std::array<NotifyCallback, kSlots> kaTrampolines = MakeTrampolines(std::make_integer_sequence<int, kSlots>());

}  // namespace

NotifyCallback RegistrationBegins(Handle hChannel, uint32_t ulNotification, NotifyCallback pfn, void* pvUser,
                                  int* piSlot) {
    std::lock_guard<std::mutex> lock(g_lock);
    int iSlot = -1;
    if (g_nSlotsUsed < kSlots) {
        iSlot = g_nSlotsUsed++;
    } else {
        for (int i = 0; i < kSlots; i++) {
            RegState eState = g_aRegistrations[i].eState;
            if (eState == RegState::Pending || eState == RegState::Live) continue;
            if (iSlot < 0 || g_aullEndedAt[i] < g_aullEndedAt[iSlot]) iSlot = i;
        }
    }
    *piSlot = iSlot;
    // Every trampoline is in force: this registration goes through unwatched.
    if (iSlot < 0) return pfn;
    g_aPrevious[iSlot] = g_aRegistrations[iSlot];
    g_aRegistrations[iSlot] = Registration{RegState::Pending, hChannel, ulNotification, pfn, pvUser, 0};
    return kaTrampolines[static_cast<size_t>(iSlot)];
}

void RegistrationDone(int iSlot, uint32_t ulStatus) {
    if (iSlot < 0) return;
    std::lock_guard<std::mutex> lock(g_lock);
    Registration& tReg = g_aRegistrations[iSlot];
    tReg.ulFailedStatus = ulStatus;
    if (ulStatus == 0) {
        tReg.eState = RegState::Live;
    } else {
        EndRegistration(iSlot, RegState::Failed);
    }
}

void Unregistered(Handle hChannel, uint32_t ulNotification) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < kSlots; i++) {
        const Registration& tReg = g_aRegistrations[i];
        if (tReg.eState == RegState::Live && tReg.hChannel == hChannel && tReg.ulNotification == ulNotification) {
            EndRegistration(i, RegState::Unregistered);
        }
    }
}

void ChannelClosed(Handle hChannel) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < kSlots; i++) {
        const Registration& tReg = g_aRegistrations[i];
        bool bInForce = tReg.eState == RegState::Live || tReg.eState == RegState::Pending;
        if (bInForce && tReg.hChannel == hChannel) EndRegistration(i, RegState::Closed);
    }
}

void DeinitReturned() {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int i = 0; i < kSlots; i++) {
        RegState eState = g_aRegistrations[i].eState;
        if (eState == RegState::Live || eState == RegState::Pending) EndRegistration(i, RegState::Deinit);
    }
    g_bDeinitReturned.store(true);
}

void InitReturned() {
    g_bDeinitReturned.store(false);
}

}  // namespace check

// ---- The exports --------------------------------------------------------

// An entry without checks of its own: its handle checked by the kind its
// name says, its status kept for the description check; forwarded and
// traced as it is.
#define CHECK_EXPORT_Plain(name, params, args)                                   \
    CHECK_EXPORT uint32_t name params {                                          \
        auto pfnReal = check::Driver().name;                                     \
        if (pfnReal == nullptr) return check::kErrEntryMissing;                  \
        check::Handle hFirst = check::FirstHandle args;                          \
        check::CheckEntryHandle(#name, hFirst);                                  \
        check::CallScope tScope(#name, check::ChannelOf(#name, hFirst));         \
        uint32_t ulStatus = pfnReal args;                                        \
        tScope.Done(ulStatus, [&] { return check::FormatArgs args; });           \
        return ulStatus;                                                         \
    }
// An entry with checks of its own, defined in check_entries.cpp.
#define CHECK_EXPORT_Own(name, params, args)
#define CHECK_EXPORT_AS(how, name, params, args) CHECK_EXPORT_##how(name, params, args)
#define CHECK_EXPORT_HOW(how, name, params, args) CHECK_EXPORT_AS(how, name, params, args)
#define CHECK_DEFINE_EXPORT(name, params, args) CHECK_EXPORT_HOW(CHECK_HOW(name), name, params, args)
SIM_ENTRIES(CHECK_DEFINE_EXPORT)
#undef CHECK_DEFINE_EXPORT
#undef CHECK_EXPORT_HOW
#undef CHECK_EXPORT_AS
