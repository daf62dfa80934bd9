#include "sim_control.h"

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
std::mutex g_traceLock;
FILE* g_pTrace = nullptr;

// Closes the trace file when the library is unloaded.
struct TraceCloser {
    ~TraceCloser() {
        if (g_pTrace != nullptr) std::fclose(g_pTrace);
    }
} g_traceCloser;

void Warn(const std::string& zText) {
    std::fprintf(stderr, "morZ simulator: %s\n", zText.c_str());
}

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

bool TraceEnabled() {
    return !GetConfig().zTracePath.empty();
}

void TraceLine(const std::string& zLine) {
    const Config& tConfig = GetConfig();
    if (tConfig.zTracePath.empty()) return;
    std::lock_guard<std::mutex> lock(g_traceLock);
    if (g_pTrace == nullptr) {
        g_pTrace = std::fopen(tConfig.zTracePath.c_str(), "a");
        if (g_pTrace == nullptr) return;
    }
    // Flushed per line, so the trace is complete up to a crash.
    std::fprintf(g_pTrace, "%s\n", zLine.c_str());
    std::fflush(g_pTrace);
}

}  // namespace sim
