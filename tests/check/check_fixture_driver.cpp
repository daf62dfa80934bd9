// A small driver for the checking layer's own test: the 58 entries return 0
// and write nothing, except the few below, which write what they should
// and misbehave when the test asks (FixtureMode), one byte or one moment
// at a time: a write one byte past or before a buffer, a state written as
// a u64, a write into a buffer after the call returned, a changed input,
// an output left unwritten, a handle handed out twice, a callback after
// morZDeinitDriver, a late callback through a registration long ended.
#include "sim_abi.h"

#include <algorithm>
#include <cstdint>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __attribute__((dllexport))
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using sim::Handle;

// The misbehaviour asked for: "" (none), "overrun", "overrun1",
// "underrun1", "same-handle", "wide", "late", "change-input", "unwritten",
// "full-packet", "control-text", "driver-handle", "refuse-open", "starve", "slow".
std::string g_zMode;
uintptr_t g_uNextHandle = 0x1000;
// Every registration made, in order.
struct Registration {
    uint32_t ulNotification;
    sim::NotifyCallback pfn;
    void* pvUser;
};
std::vector<Registration> g_aRegistrations;

Handle NewHandle() {
    if (g_zMode == "same-handle") return reinterpret_cast<Handle>(uintptr_t(0x5000));
    g_uNextHandle += 0x1000;
    return reinterpret_cast<Handle>(g_uNextHandle);
}

// Every entry not named below: status 0, nothing written.
template <int N>
struct Entry {
    template <typename... TArgs>
    static uint32_t Call(TArgs...) {
        return 0;
    }
};

// "refuse-open": refused, nothing written.
template <>
struct Entry<sim::kEntry_xDriverOpen> {
    static uint32_t Call(Handle* ph) {
        if (g_zMode == "refuse-open") return 0xC0DE0001;
        *ph = NewHandle();
        return 0;
    }
};

// "driver-handle": a channel handle equal to the first driver handle.
template <>
struct Entry<sim::kEntry_xChannelOpen> {
    static uint32_t Call(Handle, const char*, uint32_t, Handle* ph) {
        *ph = g_zMode == "driver-handle" ? reinterpret_cast<Handle>(uintptr_t(0x2000)) : NewHandle();
        return 0;
    }
};

// A thread of the driver's that writes into a buffer after its call
// returned: joined by the next "late" call and at the end of the process.
struct LateWriter {
    std::thread t;
    ~LateWriter() {
        if (t.joinable()) t.join();
    }
};
LateWriter g_late;

// The write after the return: it races with the layer on purpose
// (tests/check/tsan_late_access.supp).
__attribute__((noinline)) void FixtureLateWrite(uint8_t* pb) {
    pb[0] = 0x77;
}

// "starve" (Linux): the call takes 400 ms, nearly all of it waiting for a
// processor: the calling thread shares one processor with three busy
// threads of the driver's (FixtureStarve), and gives it up whenever it
// can. "slow": it sleeps 400 ms.
#if defined(__linux__)
std::atomic<bool> g_bStopBusy{false};
std::vector<std::thread> g_aBusy;
cpu_set_t g_tAffinityBefore;
#endif

void Starve() {
    auto tStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - tStart < std::chrono::milliseconds(400)) std::this_thread::yield();
}

template <>
struct Entry<sim::kEntry_xChannelIORead> {
    static uint32_t Call(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
        auto* pb = static_cast<uint8_t*>(pvData);
        if (g_zMode == "starve") Starve();
        if (g_zMode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (g_zMode == "unwritten") return 0;
        // "overrun": four bytes more than asked for; "overrun1": one.
        size_t nMore = g_zMode == "overrun" ? 4 : g_zMode == "overrun1" ? 1 : 0;
        std::memset(pb, 0xEE, ulLength + nMore);
        if (g_zMode == "underrun1") pb[-1] = 0xEE;
        if (g_zMode == "late") {
            if (g_late.t.joinable()) g_late.t.join();
            g_late.t = std::thread([pb] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                FixtureLateWrite(pb);
            });
        }
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelIOWrite> {
    static uint32_t Call(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
        if (g_zMode == "change-input" && ulLength > 0) static_cast<uint8_t*>(pvData)[ulLength - 1] ^= 0xFF;
        return 0;
    }
};

// A file of 8 bytes of 0xEE: "overrun1" uploads one byte more than the
// buffer holds; "change-input" flips the last byte of a download.
template <>
struct Entry<sim::kEntry_xChannelUpload> {
    static uint32_t Call(void*, uint32_t, void*, void* pvData, void* pvSize, void*, void*, void*) {
        uint32_t ulFile = 8;
        std::memset(pvData, 0xEE, ulFile + (g_zMode == "overrun1" ? 1 : 0));
        std::memcpy(pvSize, &ulFile, sizeof(ulFile));
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelDownload> {
    static uint32_t Call(void*, uint32_t, void*, void* pvData, uint32_t ulSize, void*, void*, void*) {
        if (g_zMode == "change-input" && ulSize > 0) static_cast<uint8_t*>(pvData)[ulSize - 1] ^= 0xFF;
        return 0;
    }
};

// A found-file record (28 bytes) of "a.cfg"; "unwritten" leaves it.
template <>
struct Entry<sim::kEntry_xChannelFindFirstFile> {
    static uint32_t Call(void*, void* pvEntry, void*, void*) {
        if (g_zMode == "unwritten") return 0;
        uint8_t ab[28] = {};
        std::memcpy(ab + 4, "a.cfg", 6);
        std::memcpy(pvEntry, ab, sizeof(ab));
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelInfo> {
    static uint32_t Call(Handle, uint32_t ulSize, void* pvInfo) {
        std::memset(pvInfo, 0, ulSize);
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelBusState> {
    static uint32_t Call(Handle, uint32_t, uint32_t* pulState, uint32_t) {
        if (g_zMode == "unwritten") return 0;
        // "wide": the u32 written as a u64.
        if (g_zMode == "wide") {
            uint64_t ull = 5;
            std::memcpy(pulState, &ull, sizeof(ull));
        } else {
            *pulState = 5;
        }
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelGetPacket> {
    static uint32_t Call(Handle, uint32_t ulSize, void* pvPacket, uint32_t) {
        // "full-packet": a len that fills the whole data area, 1556.
        uint32_t ulLen = g_zMode == "full-packet" ? 1556 : 4;
        std::memset(pvPacket, 0, std::min<uint32_t>(ulSize, 40 + ulLen));
        std::memcpy(static_cast<uint8_t*>(pvPacket) + 16, &ulLen, sizeof(ulLen));
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_morZGetDriverVersion> {
    static uint32_t Call(char* szVersion, uint32_t ulSize) {
        const char* sz = g_zMode == "control-text" ? "V1\x01" : "V1";
        if (ulSize > 3) std::memcpy(szVersion, sz, std::strlen(sz) + 1);
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xDriverGetErrorDescription> {
    static uint32_t Call(uint32_t, char* szBuffer, uint32_t ulSize) {
        if (ulSize > 3) std::memcpy(szBuffer, "bad", 4);
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelRegisterNotification> {
    static uint32_t Call(Handle, uint32_t ulNotification, sim::NotifyCallback pfn, void* pvUser) {
        g_aRegistrations.push_back({ulNotification, pfn, pvUser});
        return 0;
    }
};

}  // namespace

#define FIXTURE_DEFINE_EXPORT(name, params, args) \
    FIXTURE_EXPORT uint32_t name params { return Entry<sim::kEntry_##name>::Call args; }
SIM_ENTRIES(FIXTURE_DEFINE_EXPORT)
#undef FIXTURE_DEFINE_EXPORT

// The test's controls.
FIXTURE_EXPORT void FixtureMode(const char* szMode) {
    g_zMode = szMode;
}

// How many registrations were made so far.
FIXTURE_EXPORT int FixtureRegistrations() {
    return static_cast<int>(g_aRegistrations.size());
}

// Waits until the write after the return ("late") is done.
FIXTURE_EXPORT void FixtureJoinLate() {
    if (g_late.t.joinable()) g_late.t.join();
}

// Starts (1) or ends (0) three busy threads on the calling thread's
// processor, to which the calling thread is kept meanwhile; returns once
// they all run.
FIXTURE_EXPORT void FixtureStarve(int iOn) {
#if defined(__linux__)
    if (iOn != 0) {
        pthread_getaffinity_np(pthread_self(), sizeof(g_tAffinityBefore), &g_tAffinityBefore);
        cpu_set_t tOne;
        CPU_ZERO(&tOne);
        int iCpu = sched_getcpu();
        CPU_SET(iCpu >= 0 ? iCpu : 0, &tOne);
        pthread_setaffinity_np(pthread_self(), sizeof(tOne), &tOne);
        g_bStopBusy.store(false);
        std::atomic<int> nRunning{0};
        for (int i = 0; i < 3; i++) {
            g_aBusy.emplace_back([tOne, &nRunning] {
                pthread_setaffinity_np(pthread_self(), sizeof(tOne), &tOne);
                nRunning.fetch_add(1);
                while (!g_bStopBusy.load(std::memory_order_relaxed)) {
                }
            });
        }
        while (nRunning.load() < 3) std::this_thread::yield();
    } else {
        g_bStopBusy.store(true);
        for (std::thread& t : g_aBusy) t.join();
        g_aBusy.clear();
        pthread_setaffinity_np(pthread_self(), sizeof(g_tAffinityBefore), &g_tAffinityBefore);
    }
#else
    (void)iOn;
#endif
}

// Calls the callback of registration i (counted from 0), or the last one
// for -1, as the driver's own thread would, with its number and user
// pointer, whether or not it was unregistered since.
FIXTURE_EXPORT void FixtureNotify(int i) {
    if (i < 0) i = FixtureRegistrations() - 1;
    if (i < 0 || i >= FixtureRegistrations()) return;
    const Registration& t = g_aRegistrations[static_cast<size_t>(i)];
    t.pfn(t.ulNotification, 0, nullptr, t.pvUser);
}
