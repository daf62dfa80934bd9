#include "sim_control.h"

#include "sim_mailbox.h"

#include <morz_trace.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace sim {
namespace {

const char* const kEntryNames[kEntryCount] = {
#define SIM_ENTRY_NAME(name, params, args) #name,
    SIM_ENTRIES(SIM_ENTRY_NAME)
#undef SIM_ENTRY_NAME
};

struct Fault {
    int iEntry;
    uint64_t ullCall;   // 0: every call
    uint32_t ulStatus;
};

struct Config {
    std::vector<Fault> aFaults;
    std::string zTracePath;
};

std::once_flag g_configOnce;
Config g_config;
std::atomic<uint64_t> g_aullCalls[kEntryCount];
std::atomic<int> g_nInProgress{0};

std::once_flag g_traceOnce;
morztrace::Writer g_trace;          // closed when the library is unloaded
// What the running call wrote back: a string on the export's stack. A
// thread_local with a destructor would keep the library from unloading.
thread_local std::string* t_pzOutputs = nullptr;

// Parse one ENTRY[@N]=STATUS item; false when it is malformed.
bool ParseFault(const std::string& zItem, Fault* ptFault) {
    size_t iEq = zItem.find('=');
    if (iEq == std::string::npos) return false;
    std::string zName = zItem.substr(0, iEq);
    std::string zStatus = zItem.substr(iEq + 1);
    ptFault->ullCall = 0;
    size_t iAt = zName.find('@');
    if (iAt != std::string::npos) {
        std::string zCall = zName.substr(iAt + 1);
        char* pEnd = nullptr;
        ptFault->ullCall = std::strtoull(zCall.c_str(), &pEnd, 10);
        if (zCall.empty() || *pEnd != '\0' || ptFault->ullCall == 0) return false;
        zName.resize(iAt);
    }
    ptFault->iEntry = -1;
    for (int i = 0; i < kEntryCount; i++) {
        if (zName == kEntryNames[i]) ptFault->iEntry = i;
    }
    if (ptFault->iEntry < 0 || zStatus.empty()) return false;
    char* pEnd = nullptr;
    unsigned long long ullStatus = std::strtoull(zStatus.c_str(), &pEnd, 0);
    if (*pEnd != '\0' || ullStatus > 0xFFFFFFFFull) return false;
    ptFault->ulStatus = static_cast<uint32_t>(ullStatus);
    return true;
}

void LoadConfig() {
    if (const char* szFaults = std::getenv("MORZ_SIM_FAULTS")) {
        std::string zAll = szFaults;
        size_t iStart = 0;
        while (iStart <= zAll.size()) {
            size_t iEnd = zAll.find(',', iStart);
            if (iEnd == std::string::npos) iEnd = zAll.size();
            std::string zItem = zAll.substr(iStart, iEnd - iStart);
            Fault tFault{};
            if (!zItem.empty()) {
                if (ParseFault(zItem, &tFault)) {
                    g_config.aFaults.push_back(tFault);
                } else {
                    Warn("ignoring malformed MORZ_SIM_FAULTS item '" + zItem + "'");
                }
            }
            iStart = iEnd + 1;
        }
    }
    if (const char* szTrace = std::getenv("MORZ_SIM_TRACE")) {
        g_config.zTracePath = szTrace;
    }
}

const Config& GetConfig() {
    std::call_once(g_configOnce, LoadConfig);
    return g_config;
}

}  // namespace

bool TakeInjectedFault(EntryIndex eEntry, uint32_t* pulStatus) {
    const Config& tConfig = GetConfig();
    uint64_t ullCall = g_aullCalls[eEntry].fetch_add(1) + 1;
    for (const Fault& tFault : tConfig.aFaults) {
        if (tFault.iEntry == eEntry && (tFault.ullCall == 0 || tFault.ullCall == ullCall)) {
            *pulStatus = tFault.ulStatus;
            return true;
        }
    }
    return false;
}

void Warn(const std::string& zText) {
    std::fprintf(stderr, "morZ simulator: %s\n", zText.c_str());
}

bool TraceEnabled() {
    return !GetConfig().zTracePath.empty() && g_trace.IsOpen();
}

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
    g_trace.Call(m_llStart, szEntry, zArgs, ulStatus, bInjected ? std::string() : m_zOutputs, bInjected);
}

namespace {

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
