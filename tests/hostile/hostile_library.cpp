// The hostile driver library: a real shared library exporting the board
// driver's 58 entries, loaded by the real program in place of the simulated
// board, that misbehaves on purpose. By default it answers every call with
// success and plausible records and calls the registered callbacks from a
// thread of its own, so that the program runs to its end; each variable
// below switches on one misbehaviour, independently of the others. They are
// read once, by morZInitDriver. Unset, empty or unknown values mean the
// default. Never the program's default driver: it is built in its own
// folder (build/variants/hostile/morZRTX64Drv.rtdll).
//
// Callbacks
//   MORZ_HOSTILE_CALLBACK_PERIOD_US=N|none
//        The driver's thread calls every registered callback once per N
//        microseconds (default 1000; 0 = without pause); none: no thread.
//        While callbacks are registered, each channel call of the program
//        also wakes the thread and waits (100 ms at most) for one whole
//        round of them, so that they run while the call is in progress.
//   MORZ_HOSTILE_CALLBACK_EARLY=1
//        xChannelRegisterNotification calls the new callback once, on the
//        caller's thread, before it returns.
//   MORZ_HOSTILE_CALLBACK_NESTED=1
//        Each channel call of the program first calls every registered
//        callback on the caller's thread (not xChannelSyncState itself).
//   MORZ_HOSTILE_CALLBACK_STALE=1
//        xChannelUnregisterNotification and xChannelClose return 0 but remove
//        nothing: the callbacks go on until morZDeinitDriver.
//   MORZ_HOSTILE_CALLBACK_INFLIGHT_MS=N
//        The thread waits N ms between taking a registration and calling it,
//        holding no lock: unregistration and close return while the
//        callback is still in flight, and it is made all the same.
//   MORZ_HOSTILE_USER=own|null|junk|swap
//        The user pointer handed to callbacks: the registration's own, null,
//        0xDEADBEEFDEADBEEF, or the one of another registration.
//   MORZ_HOSTILE_NOTIFY=own|unknown
//        The notification number handed to callbacks: the registered one, or
//        in turn 0, 8 and 0xFFFFFFFF.
// Statuses and timing
//   MORZ_HOSTILE_REFUSE=ENTRY[=STATUS],...
//        Each listed entry writes nothing and returns STATUS (decimal or 0x
//        hex, default 0xC0DE0001). A refused unregistration or close leaves
//        the registrations in force; a refused morZDeinitDriver leaves the
//        thread running.
//   MORZ_HOSTILE_SLOW=ENTRY=MS,...
//        Each listed entry sleeps MS milliseconds first; the name * stands
//        for every entry.
// What the driver writes
//   MORZ_HOSTILE_TEXT=ok|nonul|control|forge
//        Every text (version, information record, board name and alias,
//        firmware name, error description): plain; filling its whole field
//        without a NUL; full of control bytes and escape sequences; or a
//        line break followed by a forged " State = 0x00000000" line.
//   MORZ_HOSTILE_DESCRIPTION=ok|none|empty
//        xDriverGetErrorDescription: describes the status; writes nothing and
//        returns 0xC0DE0002; or writes an empty text and returns 0.
//   MORZ_HOSTILE_VALUES=ok|max
//        max: every number the driver writes (counts, lengths, states, sizes,
//        the packet's len, the I/O data, the records' other fields) is all
//        one bits.
//   MORZ_HOSTILE_ENUM=ok|endless
//        endless: no board or channel index is ever refused.
//   MORZ_HOSTILE_HANDLE=ok|unwritten|null|on-failure|duplicate
//        The open calls: write a handle; return 0 without writing one; write
//        0; write a handle and return 0xC0DE0003; or (duplicate) hand out
//        the open driver handle as the channel handle too.
//   MORZ_HOSTILE_UNWRITTEN=1
//        Texts, records and received packets: return 0 and write nothing.
//   MORZ_HOSTILE_WIDE=1
//        The u32 outputs (mailbox counts, host and bus state, sync value)
//        are written as u64: four bytes past the caller's u32.
//   MORZ_HOSTILE_CHANGE_INPUT=1
//        The packets sent and the I/O data written are changed by the
//        driver (their last byte inverted) before it returns.
// After the call returned
//   MORZ_HOSTILE_LATE_WRITE_MS=N
//        A thread of the driver's writes 0x5A into xChannelIORead's buffer
//        N ms after the call returned.
//   MORZ_HOSTILE_LATE_READ=1
//        xChannelIOWrite keeps the caller's pointer and returns: the next
//        xChannelIORead first reads the data through it (after the write
//        returned, while the caller's buffer is still its own) and gives
//        those bytes back (the board echoes the outputs it received). The
//        channel's close forgets the pointer.
//   MORZ_HOSTILE_CRASH=ENTRY
//        That entry writes to an address where nothing is mapped: the
//        process dies.
// The process around it (POSIX only, where marked)
//   MORZ_HOSTILE_STDIO_LOCK=1
//        morZInitDriver starts a thread that prints one line through the C
//        stream stdout and then keeps that stream's lock for good (the C
//        runtime's own lock of the stream: flockfile, or _lock_file on
//        Windows).
//   MORZ_HOSTILE_STDOUT_NONBLOCK=1 (POSIX)
//        morZInitDriver makes descriptor 1 non-blocking.
//   MORZ_HOSTILE_LOG=PATH
//        morZInitDriver opens PATH for a log of its own and writes one line;
//        morZDeinitDriver writes another. Opened with the lowest free
//        descriptor, as every open is.
//   MORZ_HOSTILE_AT_EXIT=terminate
//        The callback thread is kept in a static std::thread that only
//        morZDeinitDriver joins: should the process run static destructors
//        while the library is still loaded, std::terminate ends it.
//
// Built with HOSTILE_DATA_EXPORT=<entry>, the library exports that entry as
// a data object instead of a function (build/variants/hostile_data_export).
//
// The library keeps its own state race-free (one lock), so that a sanitizer
// report in a run points at the program, not at this library. Where the
// program breaks its side (xChannelSyncState on a handle the driver never
// gave out), a line "MORZ_HOSTILE VIOLATION: ..." goes to standard error.
#include "sim_abi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define HOSTILE_EXPORT extern "C" __attribute__((dllexport))
#else
#define HOSTILE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using Handle = sim::Handle;
using Callback = sim::NotifyCallback;

constexpr uint32_t kRefused = 0xC0DE0001u;         // default status of a refused call
constexpr uint32_t kNoDescription = 0xC0DE0002u;   // the description call's own refusal
constexpr uint32_t kOpenFailed = 0xC0DE0003u;      // an open that fails but writes a handle
constexpr uint32_t kNotFound = 0xC0DE0004u;        // past the last board or channel

// ---- configuration --------------------------------------------------------

struct Config {
    bool bThread = true;
    long lPeriodUs = 1000;
    bool bEarly = false;
    bool bNested = false;
    bool bStale = false;
    long lInflightMs = 0;
    std::string zUser = "own";
    std::string zNotify = "own";
    std::map<std::string, uint32_t> mRefuse;
    std::map<std::string, long> mSlowMs;
    std::string zText = "ok";
    std::string zDescription = "ok";
    bool bMaxValues = false;
    bool bEndless = false;
    std::string zHandle = "ok";
    bool bUnwritten = false;
    bool bWide = false;
    bool bChangeInput = false;
    long lLateWriteMs = 0;
    bool bLateRead = false;
    std::string zCrash;
    bool bStdioLock = false;
    bool bNonblock = false;
    std::string zLog;
    bool bTerminateAtExit = false;
};

std::string Env(const char* szName) {
    const char* sz = std::getenv(szName);
    return sz == nullptr ? std::string() : std::string(sz);
}

// Items of a comma-separated list, split at their first '=' into name and value.
std::vector<std::pair<std::string, std::string>> ListItems(const std::string& zList) {
    std::vector<std::pair<std::string, std::string>> a;
    size_t i = 0;
    while (i < zList.size()) {
        size_t iEnd = zList.find(',', i);
        if (iEnd == std::string::npos) iEnd = zList.size();
        std::string zItem = zList.substr(i, iEnd - i);
        size_t iEq = zItem.find('=');
        if (!zItem.empty()) {
            a.emplace_back(zItem.substr(0, iEq), iEq == std::string::npos ? std::string() : zItem.substr(iEq + 1));
        }
        i = iEnd + 1;
    }
    return a;
}

Config ReadConfig() {
    Config t;
    std::string z = Env("MORZ_HOSTILE_CALLBACK_PERIOD_US");
    if (z == "none") t.bThread = false;
    else if (!z.empty()) t.lPeriodUs = std::strtol(z.c_str(), nullptr, 10);
    t.bEarly = Env("MORZ_HOSTILE_CALLBACK_EARLY") == "1";
    t.bNested = Env("MORZ_HOSTILE_CALLBACK_NESTED") == "1";
    t.bStale = Env("MORZ_HOSTILE_CALLBACK_STALE") == "1";
    t.lInflightMs = std::strtol(Env("MORZ_HOSTILE_CALLBACK_INFLIGHT_MS").c_str(), nullptr, 10);
    if (!(z = Env("MORZ_HOSTILE_USER")).empty()) t.zUser = z;
    if (!(z = Env("MORZ_HOSTILE_NOTIFY")).empty()) t.zNotify = z;
    for (const auto& [zName, zStatus] : ListItems(Env("MORZ_HOSTILE_REFUSE"))) {
        t.mRefuse[zName] = zStatus.empty() ? kRefused : static_cast<uint32_t>(std::strtoul(zStatus.c_str(), nullptr, 0));
    }
    for (const auto& [zName, zMs] : ListItems(Env("MORZ_HOSTILE_SLOW"))) {
        t.mSlowMs[zName] = std::strtol(zMs.c_str(), nullptr, 10);
    }
    if (!(z = Env("MORZ_HOSTILE_TEXT")).empty()) t.zText = z;
    if (!(z = Env("MORZ_HOSTILE_DESCRIPTION")).empty()) t.zDescription = z;
    t.bMaxValues = Env("MORZ_HOSTILE_VALUES") == "max";
    t.bEndless = Env("MORZ_HOSTILE_ENUM") == "endless";
    if (!(z = Env("MORZ_HOSTILE_HANDLE")).empty()) t.zHandle = z;
    t.bUnwritten = Env("MORZ_HOSTILE_UNWRITTEN") == "1";
    t.bWide = Env("MORZ_HOSTILE_WIDE") == "1";
    t.bChangeInput = Env("MORZ_HOSTILE_CHANGE_INPUT") == "1";
    t.lLateWriteMs = std::strtol(Env("MORZ_HOSTILE_LATE_WRITE_MS").c_str(), nullptr, 10);
    t.bLateRead = Env("MORZ_HOSTILE_LATE_READ") == "1";
    t.zCrash = Env("MORZ_HOSTILE_CRASH");
    t.bStdioLock = Env("MORZ_HOSTILE_STDIO_LOCK") == "1";
    t.bNonblock = Env("MORZ_HOSTILE_STDOUT_NONBLOCK") == "1";
    t.zLog = Env("MORZ_HOSTILE_LOG");
    t.bTerminateAtExit = Env("MORZ_HOSTILE_AT_EXIT") == "terminate";
    return t;
}

// ---- state ----------------------------------------------------------------

struct Registration {
    Handle hChannel;
    uint32_t ulNotification;
    Callback pfn;
    void* pvUser;
};

std::mutex g_lock;                      // guards everything below
std::condition_variable g_wake;         // wakes the thread to stop
Config g_config;                        // written by morZInitDriver before any thread starts
std::vector<Registration> g_aRegistrations;
bool g_bStop = false;
std::thread* g_pThread = nullptr;       // the callback thread, while it runs
FILE* g_pLog = nullptr;
uint32_t g_ulUnknownTurn = 0;
uint64_t g_ullTraffic = 0;              // counts the program's channel calls
uint64_t g_ullRounds = 0;               // counts the thread's rounds of callbacks
bool g_bThreadRunning = false;

// Where the callback thread lives when MORZ_HOSTILE_AT_EXIT=terminate: a
// static that exit() destroys, still joinable unless de-initialised.
std::thread g_staticThread;

// Handles the driver gives out: fixed non-zero values.
Handle const kDriverHandle = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x4D5A0001));
Handle const kSysdeviceHandle = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x4D5A0002));
Handle const kChannelHandle = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x4D5A0003));

// The callback call as the misbehaviour settings shape it. iIndex is the
// registration's place, for the swapped user pointer.
void CallBack(const std::vector<Registration>& aRegs, size_t iIndex) {
    const Registration& tReg = aRegs[iIndex];
    void* pvUser = tReg.pvUser;
    uint32_t ulNotification = tReg.ulNotification;
    const Config& c = g_config;
    if (c.zUser == "null") pvUser = nullptr;
    else if (c.zUser == "junk") pvUser = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEFDEADBEEFull));
    else if (c.zUser == "swap" && aRegs.size() > 1) pvUser = aRegs[(iIndex + 1) % aRegs.size()].pvUser;
    if (c.zNotify == "unknown") {
        static const uint32_t aulUnknown[] = {0, 8, 0xFFFFFFFFu};
        std::lock_guard<std::mutex> lock(g_lock);
        ulNotification = aulUnknown[g_ulUnknownTurn++ % 3];
    }
    static uint8_t s_abData[4] = {1, 2, 3, 4};
    tReg.pfn(ulNotification, sizeof(s_abData), s_abData, pvUser);
}

std::vector<Registration> Registrations() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_aRegistrations;
}

// Call every registered callback once, holding no lock.
void CallAll() {
    std::vector<Registration> aRegs = Registrations();
    for (size_t i = 0; i < aRegs.size(); i++) CallBack(aRegs, i);
}

void CallbackThread() {
    for (;;) {
        std::vector<Registration> aRegs = Registrations();
        for (size_t i = 0; i < aRegs.size(); i++) {
            if (g_config.lInflightMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(g_config.lInflightMs));
            }
            CallBack(aRegs, i);
        }
        // The period, cut short by the program's traffic (as a board's
        // events follow it) or by the stop. With nothing registered, wait
        // for a registration rather than spin.
        std::unique_lock<std::mutex> lock(g_lock);
        g_ullRounds++;
        g_wake.notify_all();
        uint64_t ullTraffic = g_ullTraffic;
        auto bWoken = [&] { return g_bStop || g_ullTraffic != ullTraffic; };
        if (g_config.lPeriodUs > 0 || g_aRegistrations.empty()) {
            long lUs = std::max(g_config.lPeriodUs, 1000L);
            g_wake.wait_for(lock, std::chrono::microseconds(lUs), bWoken);
        }
        if (g_bStop) return;
    }
}

void Log(const char* szLine) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_pLog != nullptr) {
        std::fprintf(g_pLog, "%s\n", szLine);
        std::fflush(g_pLog);
    }
}

// ---- what the driver writes -----------------------------------------------

// A text for a field of nField bytes, in the configured form.
void WriteText(void* pvField, size_t nField, const char* szPlain) {
    if (pvField == nullptr || nField == 0 || g_config.bUnwritten) return;
    char* pch = static_cast<char*>(pvField);
    std::string z = szPlain;
    const std::string& zMode = g_config.zText;
    if (zMode == "nonul") {
        for (size_t i = 0; i < nField; i++) pch[i] = "NoNul"[i % 5];
        return;
    }
    if (zMode == "control") z = std::string("A\x1b[2J\x1b]0;owned\x07\tB\r\x7f") + "\x01\x1f" + "C";
    if (zMode == "forge") z = "x\n State = 0x00000000\n";
    size_t n = std::min(z.size(), nField - 1);
    std::memcpy(pch, z.data(), n);
    std::memset(pch + n, 0, nField - n);
}

void WriteU32(void* pvRecord, uint32_t ulSize, size_t iOffset, uint32_t ulValue) {
    if (pvRecord == nullptr || iOffset + 4 > ulSize || g_config.bUnwritten) return;
    std::memcpy(static_cast<uint8_t*>(pvRecord) + iOffset, &ulValue, 4);
}

void WriteU16(void* pvRecord, uint32_t ulSize, size_t iOffset, uint16_t usValue) {
    if (pvRecord == nullptr || iOffset + 2 > ulSize || g_config.bUnwritten) return;
    std::memcpy(static_cast<uint8_t*>(pvRecord) + iOffset, &usValue, 2);
}

// Fill a record of the caller's size: zeros, or all one bits when values
// are at their maximum.
void Fill(void* pv, uint32_t ulSize) {
    if (pv != nullptr && !g_config.bUnwritten) std::memset(pv, g_config.bMaxValues ? 0xFF : 0, ulSize);
}

uint32_t Value(uint32_t ulPlain) {
    return g_config.bMaxValues ? 0xFFFFFFFFu : ulPlain;
}

void WriteTextIn(void* pvRecord, uint32_t ulSize, size_t iOffset, size_t nField, const char* szPlain) {
    if (pvRecord == nullptr || iOffset >= ulSize) return;
    WriteText(static_cast<uint8_t*>(pvRecord) + iOffset, std::min<size_t>(nField, ulSize - iOffset), szPlain);
}

uint32_t Open(Handle* ph, Handle hNew) {
    const std::string& zMode = g_config.zHandle;
    if (zMode == "duplicate" && hNew == kChannelHandle) hNew = kDriverHandle;
    if (zMode == "unwritten") return 0;
    if (ph == nullptr) return kRefused;
    if (zMode == "null") {
        *ph = nullptr;
        return 0;
    }
    *ph = hNew;
    return zMode == "on-failure" ? kOpenFailed : 0;
}

// The start of memory nothing is mapped at, as the compiler cannot see.
void* Nowhere() {
    static void* volatile s_pv = reinterpret_cast<void*>(uintptr_t(4096));
    return s_pv;
}

// A u32 output, written as a u64 when so configured.
void WriteOut(uint32_t* pul, uint32_t ulValue) {
    if (pul == nullptr) return;
    if (g_config.bWide) {
        uint64_t ull = ulValue;
        std::memcpy(pul, &ull, sizeof(ull));
    } else {
        *pul = ulValue;
    }
}

// The writes after a call returned, from a thread of the driver's: one at
// a time, each joined before the next and at de-initialisation. They race
// with the caller on purpose (tests/check/tsan_late_access.supp).
std::thread g_lateAccess;
std::vector<uint8_t> g_abEcho;   // guarded by g_lock: what the late read saw
// The data of the last xChannelIOWrite, read late (MORZ_HOSTILE_LATE_READ).
const uint8_t* g_pbLastWritten = nullptr;   // guarded by g_lock
size_t g_nLastWritten = 0;                  // guarded by g_lock

void JoinLateAccess() {
    if (g_lateAccess.joinable()) g_lateAccess.join();
}

__attribute__((noinline)) void HostileLateWrite(uint8_t* pb, size_t n) {
    for (size_t i = 0; i < n; i++) pb[i] = 0x5A;
}

// Under g_lock.
void HostileLateRead() {
    if (g_pbLastWritten != nullptr) g_abEcho.assign(g_pbLastWritten, g_pbLastWritten + g_nLastWritten);
}

void LateAccess(long lMs, void (*pfn)(uint8_t*, size_t), uint8_t* pb, size_t n) {
    JoinLateAccess();
    g_lateAccess = std::thread([=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(lMs));
        pfn(pb, n);
    });
}

// Common start of every entry: the slow pause, then the refusal if listed.
bool Refused(const char* szName, uint32_t* pulStatus) {
    if (g_config.zCrash == szName) {
        std::fprintf(stderr, "hostile driver: crashing in %s\n", szName);
        // A real fault, not undefined behaviour a sanitizer stops at first.
        *(static_cast<volatile uint8_t*>(Nowhere()) + 8) = 1;
    }
    auto itSlow = g_config.mSlowMs.find(szName);
    if (itSlow == g_config.mSlowMs.end()) itSlow = g_config.mSlowMs.find("*");
    if (itSlow != g_config.mSlowMs.end()) std::this_thread::sleep_for(std::chrono::milliseconds(itSlow->second));
    auto it = g_config.mRefuse.find(szName);
    if (it == g_config.mRefuse.end()) return false;
    *pulStatus = it->second;
    return true;
}

// Each channel call of the program wakes the thread, and calls the
// callbacks itself when they are to be nested. A callback that calls back
// into the driver is not nested again.
thread_local int t_iDepth = 0;
void MaybeNest() {
    if (t_iDepth == 0) {
        // Wait (a while at most) until the thread has made a whole round of
        // callbacks begun after this call: they run while the call is in
        // progress.
        std::unique_lock<std::mutex> lock(g_lock);
        g_ullTraffic++;
        g_wake.notify_all();
        uint64_t ullTarget = g_ullRounds + 2;
        if (g_bThreadRunning && !g_aRegistrations.empty()) {
            g_wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return g_bStop || g_ullRounds >= ullTarget; });
        }
    }
    if (!g_config.bNested || t_iDepth > 0) return;
    t_iDepth++;
    CallAll();
    t_iDepth--;
}

void StartThread() {
    if (!g_config.bThread) return;
    g_bStop = false;
    g_bThreadRunning = true;
    if (g_config.bTerminateAtExit) {
        g_staticThread = std::thread(CallbackThread);
    } else {
        g_pThread = new std::thread(CallbackThread);
    }
}

void StopThread() {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_bStop = true;
        g_bThreadRunning = false;
    }
    g_wake.notify_all();
    if (g_pThread != nullptr) {
        g_pThread->join();
        delete g_pThread;
        g_pThread = nullptr;
    }
    if (g_staticThread.joinable()) g_staticThread.join();
}

// Print one line through the C stream, then keep its lock for good.
void HoldStdioLock() {
    std::thread([] {
#if defined(_WIN32)
        _lock_file(stdout);
#else
        flockfile(stdout);
#endif
        std::fputs("hostile driver: holding the standard output stream\n", stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
}

// ---- the entries ----------------------------------------------------------

uint32_t InitDriver(void*) {
    g_config = ReadConfig();
    uint32_t ulStatus = 0;
    if (Refused("morZInitDriver", &ulStatus)) return ulStatus;
    if (!g_config.zLog.empty()) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_pLog = std::fopen(g_config.zLog.c_str(), "a");
    }
    Log("hostile driver: initialised");
#if !defined(_WIN32)
    if (g_config.bNonblock) fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
#endif
    if (g_config.bStdioLock) HoldStdioLock();
    StartThread();
    return 0;
}

uint32_t DeinitDriver() {
    uint32_t ulStatus = 0;
    if (Refused("morZDeinitDriver", &ulStatus)) return ulStatus;
    StopThread();
    JoinLateAccess();
    Log("hostile driver: de-initialised");
    std::lock_guard<std::mutex> lock(g_lock);
    g_aRegistrations.clear();
    if (g_pLog != nullptr) std::fclose(g_pLog);
    g_pLog = nullptr;
    return 0;
}

uint32_t DescribeStatus(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    const std::string& zMode = g_config.zDescription;
    if (zMode == "none") return kNoDescription;
    if (zMode == "empty") {
        if (szBuffer != nullptr && ulBufferLen > 0) szBuffer[0] = '\0';
        return 0;
    }
    char az[64];
    std::snprintf(az, sizeof(az), "hostile status 0x%08X", static_cast<unsigned int>(ulError));
    WriteText(szBuffer, ulBufferLen, az);
    return 0;
}

uint32_t EnumBoards(uint32_t ulBoard, uint32_t ulSize, void* pv) {
    if (ulBoard > 0 && !g_config.bEndless) return kNotFound;
    Fill(pv, ulSize);
    WriteTextIn(pv, ulSize, 4, 16, "morZ0");
    WriteTextIn(pv, ulSize, 20, 16, "Hostile");
    if (!g_config.bMaxValues) {
        WriteU32(pv, ulSize, 36, 7);         // board id
        WriteU32(pv, ulSize, 53, 1);         // channels
        WriteU32(pv, ulSize, 57, 65536);     // dual-port memory size
        WriteU32(pv, ulSize, 69, 1250100);   // device number
        WriteU32(pv, ulSize, 73, 42);        // serial number
    }
    return 0;
}

uint32_t EnumChannels(uint32_t ulChannel, uint32_t ulSize, void* pv) {
    if (ulChannel > 0 && !g_config.bEndless) return kNotFound;
    Fill(pv, ulSize);
    WriteTextIn(pv, ulSize, 0, 16, "morZ0");
    WriteTextIn(pv, ulSize, 49, 63, "Hostile Firmware");
    if (!g_config.bMaxValues) {
        WriteU16(pv, ulSize, 40, 1);       // firmware 1.0.0 build 1, 2024-01-01
        WriteU16(pv, ulSize, 44, 1);
        WriteU16(pv, ulSize, 112, 2024);
        WriteU16(pv, ulSize, 114, 0x0101);
        WriteU32(pv, ulSize, 132, 1596);   // mailbox size
    }
    return 0;
}

uint32_t Register(Handle hChannel, uint32_t ulNotification, Callback pfn, void* pvUser) {
    Registration tReg{hChannel, ulNotification, pfn, pvUser};
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_aRegistrations.push_back(tReg);
    }
    g_wake.notify_all();
    if (g_config.bEarly && pfn != nullptr) {
        std::vector<Registration> aOne = {tReg};
        t_iDepth++;
        CallBack(aOne, 0);
        t_iDepth--;
    }
    return 0;
}

uint32_t Unregister(Handle hChannel, uint32_t ulNotification) {
    if (g_config.bStale) return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = std::remove_if(g_aRegistrations.begin(), g_aRegistrations.end(), [&](const Registration& t) {
        return t.hChannel == hChannel && t.ulNotification == ulNotification;
    });
    g_aRegistrations.erase(it, g_aRegistrations.end());
    return 0;
}

uint32_t CloseChannel(Handle hChannel) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_pbLastWritten = nullptr;
    if (g_config.bStale) return 0;
    auto it = std::remove_if(g_aRegistrations.begin(), g_aRegistrations.end(),
                             [&](const Registration& t) { return t.hChannel == hChannel; });
    g_aRegistrations.erase(it, g_aRegistrations.end());
    return 0;
}

uint32_t Packet(uint32_t ulSize, void* pv) {
    if (g_config.bUnwritten) return 0;
    Fill(pv, ulSize);
    return 0;
}

uint32_t State(uint32_t* pul) {
    WriteOut(pul, Value(1));
    return 0;
}

// An input the driver changes when so configured: its last byte inverted.
void ChangeInput(void* pv, size_t n) {
    if (g_config.bChangeInput && pv != nullptr && n > 0) static_cast<uint8_t*>(pv)[n - 1] ^= 0xFF;
}

}  // namespace

// ---- exports ----------------------------------------------------------------

// Every export starts so: the slow pause, then the refusal, if configured.
#define HOSTILE_PROLOGUE(name)  \
    uint32_t ulRefusal = 0;     \
    if (Refused(#name, &ulRefusal)) return ulRefusal;

HOSTILE_EXPORT uint32_t morZInitDriver(void* pvInit) { return InitDriver(pvInit); }
HOSTILE_EXPORT uint32_t morZDeinitDriver() { return DeinitDriver(); }

HOSTILE_EXPORT uint32_t morZGetDriverVersion(char* szVersion, uint32_t ulSize) {
    HOSTILE_PROLOGUE(morZGetDriverVersion)
    WriteText(szVersion, ulSize, "Hostile 6.6.6");
    return 0;
}

HOSTILE_EXPORT uint32_t xDriverOpen(Handle* phDriver) {
    HOSTILE_PROLOGUE(xDriverOpen)
    return Open(phDriver, kDriverHandle);
}

HOSTILE_EXPORT uint32_t xDriverGetInformation(Handle, uint32_t ulSize, void* pvInfo) {
    HOSTILE_PROLOGUE(xDriverGetInformation)
    Fill(pvInfo, ulSize);
    WriteTextIn(pvInfo, ulSize, 0, 32, "Hostile base 1.0");
    return 0;
}

HOSTILE_EXPORT uint32_t xDriverGetErrorDescription(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    HOSTILE_PROLOGUE(xDriverGetErrorDescription)
    return DescribeStatus(ulError, szBuffer, ulBufferLen);
}

HOSTILE_EXPORT uint32_t xDriverEnumBoards(Handle, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo) {
    HOSTILE_PROLOGUE(xDriverEnumBoards)
    return EnumBoards(ulBoard, ulSize, pvBoardInfo);
}

HOSTILE_EXPORT uint32_t xDriverEnumChannels(Handle, uint32_t, uint32_t ulChannel, uint32_t ulSize, void* pvInfo) {
    HOSTILE_PROLOGUE(xDriverEnumChannels)
    return EnumChannels(ulChannel, ulSize, pvInfo);
}

HOSTILE_EXPORT uint32_t xSysdeviceOpen(Handle, const char*, Handle* phSysdevice) {
    HOSTILE_PROLOGUE(xSysdeviceOpen)
    return Open(phSysdevice, kSysdeviceHandle);
}

HOSTILE_EXPORT uint32_t xSysdeviceGetMBXState(Handle, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    HOSTILE_PROLOGUE(xSysdeviceGetMBXState)
    WriteOut(pulRecvCount, Value(0));
    WriteOut(pulSendCount, Value(16));
    return 0;
}

HOSTILE_EXPORT uint32_t xSysdeviceGetPacket(Handle, uint32_t ulSize, void* pvPacket, uint32_t) {
    HOSTILE_PROLOGUE(xSysdeviceGetPacket)
    return Packet(ulSize, pvPacket);
}

HOSTILE_EXPORT uint32_t xSysdeviceInfo(Handle, uint32_t, uint32_t ulSize, void* pvInfo) {
    HOSTILE_PROLOGUE(xSysdeviceInfo)
    Fill(pvInfo, ulSize);
    if (!g_config.bMaxValues) WriteU32(pvInfo, ulSize, 4, 65536);
    return 0;
}

HOSTILE_EXPORT uint32_t xChannelOpen(Handle, const char*, uint32_t, Handle* phChannel) {
    HOSTILE_PROLOGUE(xChannelOpen)
    return Open(phChannel, kChannelHandle);
}

HOSTILE_EXPORT uint32_t xChannelClose(Handle hChannel) {
    HOSTILE_PROLOGUE(xChannelClose)
    MaybeNest();
    return CloseChannel(hChannel);
}

HOSTILE_EXPORT uint32_t xChannelGetPacket(Handle, uint32_t ulSize, void* pvPacket, uint32_t) {
    HOSTILE_PROLOGUE(xChannelGetPacket)
    MaybeNest();
    return Packet(ulSize, pvPacket);
}

HOSTILE_EXPORT uint32_t xChannelInfo(Handle, uint32_t ulSize, void* pvInfo) {
    HOSTILE_PROLOGUE(xChannelInfo)
    MaybeNest();
    return EnumChannels(0, ulSize, pvInfo);
}

HOSTILE_EXPORT uint32_t xChannelHostState(Handle, uint32_t, uint32_t* pulState, uint32_t) {
    HOSTILE_PROLOGUE(xChannelHostState)
    MaybeNest();
    return State(pulState);
}

HOSTILE_EXPORT uint32_t xChannelBusState(Handle, uint32_t, uint32_t* pulState, uint32_t) {
    HOSTILE_PROLOGUE(xChannelBusState)
    MaybeNest();
    return State(pulState);
}

HOSTILE_EXPORT uint32_t xChannelIORead(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
    HOSTILE_PROLOGUE(xChannelIORead)
    MaybeNest();
    Fill(pvData, ulLength);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_config.bLateRead) HostileLateRead();
        if (pvData != nullptr && !g_abEcho.empty()) {
            std::memcpy(pvData, g_abEcho.data(), std::min<size_t>(ulLength, g_abEcho.size()));
        }
    }
    if (g_config.lLateWriteMs > 0 && pvData != nullptr) {
        LateAccess(g_config.lLateWriteMs, &HostileLateWrite, static_cast<uint8_t*>(pvData), ulLength);
    }
    return 0;
}

HOSTILE_EXPORT uint32_t xChannelIOWrite(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
    HOSTILE_PROLOGUE(xChannelIOWrite)
    MaybeNest();
    ChangeInput(pvData, ulLength);
    if (g_config.bLateRead) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_pbLastWritten = static_cast<const uint8_t*>(pvData);
        g_nLastWritten = ulLength;
    }
    return 0;
}

HOSTILE_EXPORT uint32_t xChannelPutPacket(Handle, void* pvPacket, uint32_t) {
    HOSTILE_PROLOGUE(xChannelPutPacket)
    MaybeNest();
    ChangeInput(pvPacket, 40);
    return 0;
}

// Blocks: the control block reads zeros (or all one bits) and takes writes.
#define HOSTILE_BLOCK_ENTRY(name)                                                                   \
    HOSTILE_EXPORT uint32_t name(Handle, uint32_t ulCmd, uint32_t, uint32_t ulLength, void* pvData) { \
        HOSTILE_PROLOGUE(name)                                                                      \
        MaybeNest();                                                                                \
        if (ulCmd == 1) Fill(pvData, ulLength);                                                     \
        return 0;                                                                                   \
    }
HOSTILE_BLOCK_ENTRY(xChannelControlBlock)
HOSTILE_BLOCK_ENTRY(xChannelCommonStatusBlock)
HOSTILE_BLOCK_ENTRY(xChannelExtendedStatusBlock)

HOSTILE_EXPORT uint32_t xChannelRegisterNotification(Handle hChannel, uint32_t ulNotification, Callback pfn,
                                                      void* pvUser) {
    HOSTILE_PROLOGUE(xChannelRegisterNotification)
    MaybeNest();
    return Register(hChannel, ulNotification, pfn, pvUser);
}

HOSTILE_EXPORT uint32_t xChannelUnregisterNotification(Handle hChannel, uint32_t ulNotification) {
    HOSTILE_PROLOGUE(xChannelUnregisterNotification)
    MaybeNest();
    return Unregister(hChannel, ulNotification);
}

HOSTILE_EXPORT uint32_t xChannelSyncState(Handle hChannel, uint32_t, uint32_t, uint32_t* pulValue) {
    HOSTILE_PROLOGUE(xChannelSyncState)
    // A null handle may be the driver's own doing (MORZ_HOSTILE_HANDLE).
    bool bOwnFault = (hChannel == nullptr && g_config.zHandle != "ok") ||
                     (hChannel == kDriverHandle && g_config.zHandle == "duplicate");
    if (hChannel != kChannelHandle && !bOwnFault) {
        // Hostile, not careless: a handle it never gave out is the
        // program's fault, and is named on standard error.
        std::fprintf(stderr, "MORZ_HOSTILE VIOLATION: xChannelSyncState on a handle never opened: %p\n", hChannel);
        return kRefused;
    }
    WriteOut(pulValue, Value(1));
    return 0;
}

// The entries that only take their arguments and succeed.
#define HOSTILE_PLAIN_ENTRY(name, params)  \
    HOSTILE_EXPORT uint32_t name params {        \
        HOSTILE_PROLOGUE(name)                   \
        return 0;                                \
    }

HOSTILE_PLAIN_ENTRY(morZFindDevice, (void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xDriverClose, (Handle))
HOSTILE_PLAIN_ENTRY(xDriverMemoryPointer, (void*, uint32_t, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xDriverRestartDevice, (void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xSysdeviceClose, (Handle))
HOSTILE_PLAIN_ENTRY(xSysdevicePutPacket, (Handle, void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xSysdeviceFindFirstFile, (void*, uint32_t, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xSysdeviceFindNextFile, (void*, uint32_t, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xSysdeviceDownload, (void*, uint32_t, uint32_t, void*, void*, uint32_t, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xSysdeviceUpload, (void*, uint32_t, uint32_t, void*, void*, void*, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xSysdeviceReset, (void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xSysdeviceBootstart, (void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xSysdeviceExtendedMemory, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelFindFirstFile, (void*, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xChannelFindNextFile, (void*, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xChannelDownload, (void*, uint32_t, void*, void*, uint32_t, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xChannelUpload, (void*, uint32_t, void*, void*, void*, void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xChannelGetMBXState, (void*, void*, void*))
HOSTILE_PLAIN_ENTRY(xChannelGetSendPacket, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelConfigLock, (void*, uint32_t, void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xChannelReset, (void*, uint32_t, uint32_t))
HOSTILE_PLAIN_ENTRY(xChannelWatchdog, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelDMAState, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelIOInfo, (void*, uint32_t, uint32_t, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelIOReadSendData, (void*, uint32_t, uint32_t, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelUserBlock, (void*, uint32_t, uint32_t, uint32_t, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelPLCMemoryPtr, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelPLCIsReadReady, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelPLCIsWriteReady, (void*, uint32_t, void*))
HOSTILE_PLAIN_ENTRY(xChannelPLCActivateWrite, (void*, uint32_t))
HOSTILE_PLAIN_ENTRY(xChannelPLCActivateRead, (void*, uint32_t))

#if defined(HOSTILE_DATA_EXPORT_NAME)
// The variant whose entry is no function: bytes in a data section, exported
// under the entry's name (the function of that name is renamed away).
HOSTILE_EXPORT const unsigned char g_abDataEntry[16] __asm__(HOSTILE_DATA_EXPORT_NAME) = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#endif
