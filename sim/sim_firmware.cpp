#include "sim_firmware.h"
#include "sim_files.h"

#include "sim_control.h"
#include "sim_faults.h"
#include "sim_model.h"
#include "sim_reset.h"

#include <morz_trace.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace sim {
namespace {

constexpr uint32_t kTimerKinds = static_cast<uint32_t>(TimerKind::kCount);

// A board event waiting for the firmware thread to write it.
struct PendingLine {
    int64_t llAbs;       // steady-clock microseconds of the event
    const char* szEvent;
    std::string zDetail;
};

constexpr size_t kLatenessSamples = 1 << 16;

// Board events whose lines wait to be written: at most this many; beyond
// it a line is counted as lost, and the count is written as a line of
// its own ("board trace-lost lines=N") with the next lines written.
constexpr size_t kMaxPendingLines = 65536;

std::mutex g_mutex;
std::condition_variable g_changed;
Settings g_settings;
int64_t g_llPowerOnAbs = 0;                 // steady-clock microseconds at power-on
uint64_t g_ullGeneration = 0;
int64_t g_allDue[kTimerKinds][kTimerUnits];
TimerHandler g_apfnHandlers[kTimerKinds] = {};
std::vector<PendingLine> g_aLines;
uint64_t g_ullLostLines = 0;
// Orders the writers of board lines, so that the lines reach the trace in
// the order of their events. Taken before the board lock, never inside it.
std::mutex g_lineWriter;
std::vector<int64_t> g_allLateness;
std::thread g_firmware;
thread_local bool t_bFirmware = false;
// The test clock: while it is on, board time stands still from power-on
// and moves only by AdvanceTestClock. Guarded by the board lock; read
// atomically so that a trace line may take it too.
bool g_bTestClock = false;
std::atomic<int64_t> g_llTestNow{0};

struct TimerSlot {
    uint32_t iKind;
    uint32_t ulUnit;
};

// The timer that falls due first, of every kind but iSkip; false when
// none is armed.
bool FirstTimer(TimerSlot* pt, uint32_t iSkip = kTimerKinds) {
    int64_t llFirst = kNever;
    for (uint32_t k = 0; k < kTimerKinds; k++) {
        if (k == iSkip) continue;
        for (uint32_t u = 0; u < kTimerUnits; u++) {
            if (g_allDue[k][u] < llFirst) {
                llFirst = g_allDue[k][u];
                *pt = TimerSlot{k, u};
            }
        }
    }
    return llFirst != kNever;
}

void DisarmAll() {
    for (auto& aUnits : g_allDue) {
        for (int64_t& ll : aUnits) ll = kNever;
    }
}

// A setting: a decimal number within [llMin, llMax]; otherwise the default
// stays and the value is reported.
void ReadNumber(const char* szName, int64_t llMin, int64_t llMax, int64_t* pllValue) {
    const char* sz = std::getenv(szName);
    if (sz == nullptr || *sz == '\0') return;
    char* pEnd = nullptr;
    long long ll = std::strtoll(sz, &pEnd, 10);
    bool bDigits = *sz >= '0' && *sz <= '9';
    if (!bDigits || *pEnd != '\0' || ll < llMin || ll > llMax) {
        Warn(std::string("ignoring ") + szName + "='" + sz + "': expected a decimal number from " +
             std::to_string(llMin) + " to " + std::to_string(llMax));
        return;
    }
    *pllValue = ll;
}

Settings ReadSettings() {
    Settings t;
    int64_t ll = 0;
    ReadNumber("MORZ_SIM_CYCLE_US", 250, 1000000, &t.llCycleUs);
    ReadNumber("MORZ_SIM_STARTUP_US", 0, 60000000, &t.llStartupUs);
    ll = t.bAutoStart ? 1 : 0;
    ReadNumber("MORZ_SIM_AUTOSTART", 0, 1, &ll);
    t.bAutoStart = ll != 0;
    ll = t.ulWatchdogMs;
    ReadNumber("MORZ_SIM_WATCHDOG_MS", 0, 65535, &ll);
    t.ulWatchdogMs = static_cast<uint32_t>(ll);
    ReadNumber("MORZ_SIM_MBX_LATENCY_US", 0, 60000000, &t.llMailboxLatencyUs);
    ll = t.ulMailboxDepth;
    ReadNumber("MORZ_SIM_MBX_DEPTH", 0, 1024, &ll);
    t.ulMailboxDepth = static_cast<uint32_t>(ll);
    ReadNumber("MORZ_SIM_SYSDEV_LATENCY_US", 0, 60000000, &t.llSysdevLatencyUs);
    ReadNumber("MORZ_SIM_RESET_US", 0, 60000000, &t.llResetUs);
    if (const char* sz = std::getenv("MORZ_SIM_IO_MODE")) {
        std::string z = sz;
        if (z == "device") {
            t.eIoMode = IoMode::kDeviceControlled;
        } else if (!z.empty() && z != "handshake") {
            Warn("ignoring MORZ_SIM_IO_MODE='" + z + "': expected handshake or device");
        }
    }
    return t;
}

// Run every timer due by llNow. On the firmware thread the lateness of each
// bus cycle is kept for the benchmark.
bool RunDueTimers(int64_t llNow) {
    bool bRan = false;
    TimerSlot t{};
    while (FirstTimer(&t) && g_allDue[t.iKind][t.ulUnit] <= llNow) {
        int64_t llDue = g_allDue[t.iKind][t.ulUnit];
        g_allDue[t.iKind][t.ulUnit] = kNever;
        if (t_bFirmware && t.iKind == static_cast<uint32_t>(TimerKind::kBusCycle) &&
            g_allLateness.size() < kLatenessSamples) {
            g_allLateness.push_back(llNow - llDue);
        }
        if (g_apfnHandlers[t.iKind] != nullptr) g_apfnHandlers[t.iKind](t.ulUnit, llDue);
        bRan = true;
    }
    return bRan;
}

// Write the board events queued so far, without the board lock.
void WriteLines(BoardLock& lk) {
    if (g_aLines.empty() && g_ullLostLines == 0) return;
    lk.unlock();
    WriteBoardLines();
    lk.lock();
}

void FirmwareMain(uint64_t ullGeneration) {
    t_bFirmware = true;
    morztrace::MarkDriverThread();
    BoardLock lk(g_mutex);
    while (ullGeneration == g_ullGeneration) {
        Advance();
        WriteLines(lk);
        if (ullGeneration != g_ullGeneration) break;
        if (DeliverNextNotification(lk, ullGeneration)) continue;
        SleepUntilBoardTime(lk, NextTimerDue());
    }
    WriteLines(lk);
}

// The power-off at unload or process exit without de-initialisation: the
// firmware thread must neither outlive the library's code nor run on while
// the state of any part is destroyed. The guard is made at the first
// power-on, after every other object of static storage of the library, so
// it is destroyed before all of them: the whole board is still there when
// it powers off, and nothing of it runs afterwards.
// An application that ends from inside a callback runs this on the
// firmware thread itself, which cannot be joined: it is let go instead (it
// is the thread running the exit), so that its thread object's destruction
// does not end the process abnormally.
struct PowerOffAtExit {
    ~PowerOffAtExit() {
        if (!t_bFirmware) {
            PowerOff();
            return;
        }
        BoardLock lk(g_mutex);
        g_ullGeneration++;
        DisarmAll();
        if (g_firmware.joinable()) g_firmware.detach();
    }
};

}  // namespace

const Settings& BoardSettings() {
    return g_settings;
}

std::mutex& BoardMutex() {
    return g_mutex;
}

std::condition_variable& BoardChanged() {
    return g_changed;
}

int64_t BoardNow() {
    if (g_bTestClock) return g_llTestNow.load();
    return morztrace::NowMicros() - g_llPowerOnAbs;
}

void SleepUntilBoardTime(BoardLock& lk, int64_t llWake) {
    int64_t llWait = llWake == kNever ? kNever : llWake - BoardNow();
    if (llWait <= 0) return;
    // Board time moves only by an advance of the test clock, which wakes
    // every sleeper.
    if (llWait == kNever || g_bTestClock) {
        g_changed.wait(lk);
        return;
    }
    g_changed.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::microseconds(llWait));
}

void UseTestClock(bool bOn) {
    BoardLock lk(g_mutex);
    g_bTestClock = bOn;
    g_llTestNow = 0;
}

void AdvanceTestClock(int64_t llUs) {
    BoardLock lk(g_mutex);
    if (!g_bTestClock) return;
    g_llTestNow += llUs;
    Advance();
    g_changed.notify_all();
}

uint64_t BoardGeneration() {
    return g_ullGeneration;
}

int64_t DeadlineAfter(uint32_t ulTimeoutMs) {
    return BoardNow() + int64_t{ulTimeoutMs} * 1000;
}

int64_t NextTimerDue() {
    TimerSlot t{};
    return FirstTimer(&t) ? g_allDue[t.iKind][t.ulUnit] : kNever;
}

int64_t NextTimerDueExcept(TimerKind eKind) {
    TimerSlot t{};
    return FirstTimer(&t, static_cast<uint32_t>(eKind)) ? g_allDue[t.iKind][t.ulUnit] : kNever;
}

void Advance() {
    if (RunDueTimers(BoardNow())) g_changed.notify_all();
}

void SetTimerHandler(TimerKind eKind, TimerHandler pfn) {
    g_apfnHandlers[static_cast<uint32_t>(eKind)] = pfn;
}

void ArmTimer(TimerKind eKind, uint32_t ulUnit, int64_t llDue) {
    if (ulUnit >= kTimerUnits) return;
    g_allDue[static_cast<uint32_t>(eKind)][ulUnit] = llDue;
    // The firmware thread may sleep towards a later timer.
    if (!t_bFirmware) g_changed.notify_all();
}

void TraceBoardEvent(int64_t llAt, const char* szEvent, const std::string& zDetail) {
    if (!TraceEnabled()) return;
    if (g_aLines.size() >= kMaxPendingLines) {
        g_ullLostLines++;
        return;
    }
    g_aLines.push_back(PendingLine{g_llPowerOnAbs + llAt, szEvent, zDetail});
    if (!t_bFirmware) g_changed.notify_all();
}

void WriteBoardLines() {
    if (!TraceEnabled()) return;
    std::lock_guard<std::mutex> lockWriter(g_lineWriter);
    std::vector<PendingLine> aLines;
    uint64_t ullLost = 0;
    {
        BoardLock lk(g_mutex);
        if (g_aLines.empty() && g_ullLostLines == 0) return;
        aLines.swap(g_aLines);
        std::swap(ullLost, g_ullLostLines);
    }
    for (const PendingLine& t : aLines) TraceBoardLine(t.llAbs, t.szEvent, t.zDetail);
    if (ullLost != 0) TraceBoardLine(morztrace::NowMicros(), "trace-lost", "lines=" + std::to_string(ullLost));
}

void PowerOn() {
    static PowerOffAtExit s_powerOffAtExit;
    BoardLock lk(g_mutex);
    g_settings = ReadSettings();
    g_llPowerOnAbs = morztrace::NowMicros();
    g_llTestNow = 0;
    g_ullGeneration++;
    DisarmAll();
    g_aLines.clear();
    g_allLateness.clear();
    TraceBoardEvent(0, "power-on",
                    "cycle_us=" + std::to_string(g_settings.llCycleUs) + " startup_us=" +
                        std::to_string(g_settings.llStartupUs) + " autostart=" +
                        std::to_string(g_settings.bAutoStart ? 1 : 0) + " io_mode=" +
                        (g_settings.eIoMode == IoMode::kHandshake ? "handshake" : "device"));
    ResetNotificationModel();
    ResetResetModel();
    ResetSysdeviceModel();
    ResetChannelModel();
    ResetFileModel();
    ResetFaultModel();
    g_firmware = std::thread(FirmwareMain, g_ullGeneration);
}

void PowerOff() {
    std::thread tOld;
    {
        BoardLock lk(g_mutex);
        if (g_firmware.joinable()) TraceBoardEvent(BoardNow(), "power-off", "");
        g_ullGeneration++;
        DisarmAll();
        ResetNotificationModel();
        g_changed.notify_all();
        tOld = std::move(g_firmware);
    }
    if (tOld.joinable()) tOld.join();
}

namespace {
int g_nWaiting = 0;   // calls in WaitOnBoard; guarded by the board lock
}  // namespace

WaitingCall::WaitingCall() {
    g_nWaiting++;
}

WaitingCall::~WaitingCall() {
    g_nWaiting--;
}

int WaitingCalls() {
    BoardLock lk(g_mutex);
    return g_nWaiting;
}

bool OnFirmwareThread() {
    return t_bFirmware;
}

std::vector<int64_t> TakeCycleLateness() {
    BoardLock lk(g_mutex);
    std::vector<int64_t> all;
    all.swap(g_allLateness);
    return all;
}

}  // namespace sim
