// The 58 exported entries of the simulated driver. Each one counts and
// traces the call, returns an injected fault if one is due, and otherwise
// runs the model's function of the same name (namespace sim).
//
// The model's functions call one another only inside namespace sim, and
// the library is linked so that its references bind to itself: a program
// that happened to export functions with these names could never capture
// the driver's own calls.
#include "sim_abi.h"
#include "sim_control.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __attribute__((dllexport))
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string FormatArg(uint32_t ulValue) {
    return std::to_string(ulValue);
}

// A board name is the only text input; at most 64 characters are shown.
std::string FormatArg(const char* szText) {
    if (szText == nullptr) return "NULL";
    size_t n = 0;
    while (n < 64 && szText[n] != '\0') n++;
    return "\"" + std::string(szText, n) + "\"";
}

std::string FormatPointer(const void* pv) {
    if (pv == nullptr) return "NULL";
    char az[32];
    std::snprintf(az, sizeof(az), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pv));
    return az;
}

template <typename T>
std::string FormatArg(T* p) {
    return FormatPointer(reinterpret_cast<const void*>(p));
}

std::string FormatArg(sim::NotifyCallback pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return FormatPointer(pv);
}

template <typename... TArgs>
std::string FormatArgs(const TArgs&... args) {
    std::string z;
    ((z += (z.empty() ? "" : ", ") + FormatArg(args)), ...);
    return z;
}

void TraceCall(const char* szName, const std::string& zArgs, uint32_t ulStatus, bool bInjected) {
    char azStatus[32];
    std::snprintf(azStatus, sizeof(azStatus), "0x%08" PRIX32, ulStatus);
    sim::TraceLine(std::string(szName) + "(" + zArgs + ") = " + azStatus + (bInjected ? " [injected]" : ""));
}

}  // namespace

#define SIM_DEFINE_EXPORT(name, params, args)                            \
    SIM_EXPORT uint32_t name params {                                    \
        uint32_t ulStatus = 0;                                           \
        bool bInjected = sim::TakeInjectedFault(sim::kEntry_##name, &ulStatus); \
        if (!bInjected) ulStatus = sim::name args;                       \
        if (sim::TraceEnabled()) TraceCall(#name, FormatArgs args, ulStatus, bInjected); \
        return ulStatus;                                                 \
    }
SIM_ENTRIES(SIM_DEFINE_EXPORT)
#undef SIM_DEFINE_EXPORT
