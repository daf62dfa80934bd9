// The 58 exported entries of the simulated driver. Each one counts and
// traces the call, fires the state faults due at it, returns an injected
// status if one is due (after its delay, if it has one), and otherwise runs
// the model's function of the same name (namespace sim).
//
// The model's functions call one another only inside namespace sim, and
// the library is linked so that its references bind to itself: a program
// that happened to export functions with these names could never capture
// the driver's own calls.
#include "sim_abi.h"
#include "sim_control.h"
#include "sim_faults.h"
#include "sim_firmware.h"

#include <morz_trace.h>

#include <cstring>
#include <string>
#include <type_traits>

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
    return morztrace::Quoted(szText, 64);
}

template <typename T>
std::string FormatArg(T* p) {
    return morztrace::Pointer(reinterpret_cast<const void*>(p));
}

std::string FormatArg(sim::NotifyCallback pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return morztrace::Pointer(pv);
}

template <typename... TArgs>
std::string FormatArgs(const TArgs&... args) {
    std::string z;
    ((z += (z.empty() ? "" : ", ") + FormatArg(args)), ...);
    return z;
}

// The first argument when it is a pointer (a handle, for most entries),
// else null: the handle whose close ends an injected call's wait.
void* FirstPointer() {
    return nullptr;
}

template <typename TFirst, typename... TRest>
void* FirstPointer(TFirst first, TRest...) {
    if constexpr (std::is_same_v<TFirst, void*>) {
        return first;
    } else {
        (void)first;
        return nullptr;
    }
}

}  // namespace

#define SIM_DEFINE_EXPORT(name, params, args)                                                \
    SIM_EXPORT uint32_t name params {                                                        \
        sim::CallInProgress tInProgress;                                                     \
        sim::TracedCall tTrace;                                                              \
        uint32_t ulStatus = 0;                                                               \
        int64_t llDelayUs = 0;                                                               \
        bool bInjected = sim::TakeInjectedFault(sim::kEntry_##name, &ulStatus, &llDelayUs);  \
        if (!bInjected) ulStatus = sim::name args;                                           \
        if (bInjected && llDelayUs > 0) {                                                    \
            ulStatus = sim::DelayInjectedCall(FirstPointer args, llDelayUs, ulStatus);       \
        }                                                                                    \
        if (sim::TraceEnabled()) {                                                           \
            sim::WriteBoardLines();                                                          \
            tTrace.End(#name, FormatArgs args, ulStatus, bInjected);                         \
        }                                                                                    \
        return ulStatus;                                                                     \
    }
SIM_ENTRIES(SIM_DEFINE_EXPORT)
#undef SIM_DEFINE_EXPORT
