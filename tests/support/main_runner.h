// Runs the system's main routine in-process for the test, benchmark and
// fuzz harnesses. MorzMain never returns: a harness's ExitProcess jumps
// back here through ExitToRunner. The system has no destructors to skip,
// so the jump is safe.
#pragma once

#include "platform/rt_platform.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mainrun {

inline std::jmp_buf g_tExitJump;
inline bool g_bInMain = false;
inline uint32_t g_ulExitCode = 0;

// Run MorzMain(argc, argv) until it calls ExitProcess; returns the exit
// code. The setjmp lives in this frame, whose locals are set before it.
__attribute__((noinline)) inline uint32_t RunMorzMain(int argc, wchar_t** argv) {
    g_bInMain = true;
    if (setjmp(g_tExitJump) == 0) {
        MorzMain(argc, argv);
    }
    g_bInMain = false;
    return g_ulExitCode;
}

// Run MorzMain with the program name alone as its arguments.
inline uint32_t RunMorzMain() {
    static wchar_t azName[] = L"morz-demo";
    static wchar_t* apArgs[] = {azName, nullptr};
    return RunMorzMain(1, apArgs);
}

// The body of a harness's ExitProcess: record the code and jump back into
// RunMorzMain. An exit outside a run is a harness fault and aborts.
[[noreturn]] inline void ExitToRunner(uint32_t ulExitCode) {
    g_ulExitCode = ulExitCode;
    if (!g_bInMain) {
        std::fprintf(stderr, "ExitProcess(%u) called outside mainrun::RunMorzMain\n", ulExitCode);
        std::abort();
    }
    std::longjmp(g_tExitJump, 1);
}

}  // namespace mainrun
