/*
 * Reads the simulator's environment settings once, on first use, and provides fault, trace and
 * call-tracking hooks. A TracedCall points the thread's output slot at its own string, the
 * TraceOutput functions append to that string, and End writes it out with the status. Callback and
 * board events go straight to the shared writer. Callback depth is kept per thread, while the
 * count of running calls is shared by all threads.
 */
#include "sim_control.h"

#include "sim_faults.h"
#include "sim_mailbox.h"

#include <morz_trace.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {
namespace {

struct Config {
    std::string zTracePath;
};

std::once_flag g_configOnce;
Config g_config;
std::atomic<int> g_nInProgress{0};

std::once_flag g_traceOnce;
morztrace::Writer g_trace;          // closed when the library is unloaded
// What the running call wrote back: a string on the export's stack. A
// thread_local with a destructor would keep the library from unloading.
thread_local std::string* t_pzOutputs = nullptr;

// Runs once, under g_configOnce, so changing the environment after the first use has no effect.
void LoadConfig() {
    if (const char* szFaults = std::getenv("MORZ_SIM_FAULTS")) SetFaults(szFaults);
    if (const char* szTrace = std::getenv("MORZ_SIM_TRACE")) {
        g_config.zTracePath = szTrace;
    }
}

const Config& GetConfig() {
    std::call_once(g_configOnce, LoadConfig);
    return g_config;
}

}  // namespace

bool TakeInjectedFault(EntryIndex eEntry, uint32_t* pulStatus, int64_t* pllDelayUs) {
    // Called for its side effect: the faults must be loaded before TakeCallFault looks for one.
    GetConfig();
    return TakeCallFault(eEntry, pulStatus, pllDelayUs);
}

void Warn(const std::string& zText) {
    std::fprintf(stderr, "morZ simulator: %s\n", zText.c_str());
}

bool TraceEnabled() {
    // Stays false until a TracedCall has opened the writer, even when a path is set.
    return !GetConfig().zTracePath.empty() && g_trace.IsOpen();
}

// The outer pointer is saved before the early return, so the destructor restores the right value
// with tracing on or off.
TracedCall::TracedCall() : m_pzOuter(t_pzOutputs) {
    const Config& tConfig = GetConfig();
    if (tConfig.zTracePath.empty()) return;
    // The thread of the first call (the program's main thread) is "main".
    std::call_once(g_traceOnce, [&tConfig] { g_trace.Open(tConfig.zTracePath, "sim", "morZ simulator"); });
    t_pzOutputs = &m_zOutputs;
    m_llStart = morztrace::NowMicros();
}

TracedCall::~TracedCall() {
    t_pzOutputs = m_pzOuter;
}

void TracedCall::End(const char* szEntry, const std::string& zArgs, uint32_t ulStatus, bool bInjected) {
    // An injected call is logged with no outputs, whatever was collected.
    g_trace.Call(m_llStart, szEntry, zArgs, ulStatus, bInjected ? std::string() : m_zOutputs, bInjected);
}

namespace {

// Drops the value when no traced call is running on this thread. Adding offset 16, then size 8,
// gives "offset=16, size=8".
void AddOutput(const char* szName, const std::string& zValue) {
    if (t_pzOutputs == nullptr || !TraceEnabled()) return;
    std::string& z = *t_pzOutputs;
    if (!z.empty()) z += ", ";
    z += std::string(szName) + "=" + zValue;
}

}  // namespace

void TraceOutputNumber(const char* szName, uint32_t ulValue) {
    AddOutput(szName, std::to_string(ulValue));
}

void TraceOutputHandle(const char* szName, const void* pvHandle) {
    AddOutput(szName, morztrace::Pointer(pvHandle));
}

void TraceOutputText(const char* szName, const char* szText) {
    AddOutput(szName, morztrace::Quoted(szText, 256));
}

void TraceOutputHeader(const PacketHeader& t) {
    TraceOutputNumber("dest", t.ulDest);
    TraceOutputNumber("src", t.ulSrc);
    TraceOutputNumber("len", t.ulLen);
    TraceOutputNumber("id", t.ulId);
    AddOutput("sta", morztrace::Status(t.ulSta));
    TraceOutputNumber("cmd", t.ulCmd);
}

void TraceCallback(int64_t llStart, uint32_t ulNotification, uint32_t ulValue, const void* pvUser) {
    if (TraceEnabled()) g_trace.Callback(llStart, ulNotification, ulValue, nullptr, pvUser);
}

void TraceBoardLine(int64_t llAbs, const char* szEvent, const std::string& zDetail) {
    if (TraceEnabled()) g_trace.Board(llAbs, szEvent, zDetail);
}

namespace {
// A depth rather than a flag: when callbacks nest, leaving the inner one goes from 2 to 1 and
// InCallback stays true.
thread_local int t_iCallbackDepth = 0;
}  // namespace

InsideCallback::InsideCallback() {
    t_iCallbackDepth++;
}

InsideCallback::~InsideCallback() {
    t_iCallbackDepth--;
}

bool InCallback() {
    return t_iCallbackDepth > 0;
}

int CallsInProgress() {
    return g_nInProgress.load();
}

CallInProgress::CallInProgress() {
    g_nInProgress++;
}

CallInProgress::~CallInProgress() {
    g_nInProgress--;
}

}  // namespace sim
