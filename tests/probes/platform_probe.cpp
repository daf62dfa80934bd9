// A probe of the real platform layer: it links rt_posix.cpp (rt_win32.cpp
// in the Windows build) with a MorzMain of its own, which does what its
// first argument names and ends through ExitProcess. The end-to-end tests run it with output through a
// pipe and read what arrived.
#include "platform/rt_platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// u32 values through the length-l conversions, and a text longer than
// the platform's stack buffer.
void ProbeFormat() {
    uint32_t ulMax = 0xFFFFFFFFu;
    uint32_t ulSmall = 0x0000ABCDu;
    RtPrintf("%lu %08lX %08lX\n", static_cast<unsigned long>(ulMax), static_cast<unsigned long>(ulMax),
             static_cast<unsigned long>(ulSmall));
    RtPrintf("%u %X %08x\n", static_cast<unsigned int>(ulMax), static_cast<unsigned int>(ulMax),
             static_cast<unsigned int>(ulSmall));
    std::string zLong(10000, 'x');
    RtPrintf("%s|\n", zLong.c_str());
}

// Something left in the C stream's buffer (as a driver library might
// leave it) must still reach the pipe when the process exits.
void ProbeFlush() {
    std::printf("through stdio\n");
    RtPrintf("through RtPrintf\n");
}

// RtPrintf writes through: a process killed right after it loses nothing.
[[noreturn]] void ProbeCrash() {
    RtPrintf("before the crash\n");
#if defined(_WIN32)
    std::abort();  // ends the process at once, C streams unflushed
#else
    raise(SIGKILL);
    for (;;) {
    }
#endif
}

// Two threads print long lines at once; every line must arrive whole.
void ProbeThreads() {
    auto printLines = [](char c) {
        std::string zLine(5000, c);
        for (int i = 0; i < 200; i++) RtPrintf("%s\n", zLine.c_str());
    };
    std::thread tA(printLines, 'A');
    std::thread tB(printLines, 'B');
    tA.join();
    tB.join();
}

// The arguments as the platform's start-up hands them over: their count
// and each one's code points.
void ProbeArgs(int argc, wchar_t* argv[]) {
    RtPrintf("argc %d\n", argc);
    for (int i = 2; i < argc; i++) {
        for (const wchar_t* p = argv[i]; *p != 0; p++) RtPrintf("%X ", static_cast<unsigned int>(*p));
        RtPrintf("\n");
    }
}

// Sleeps 100 ms and gives the time that really passed, in ms.
long TimedSleep100() {
    auto tStart = std::chrono::steady_clock::now();
    Sleep(100);
    auto tEnd = std::chrono::steady_clock::now();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tStart).count());
}

#if defined(_WIN32)

// A pause lasts its full time (Windows has no signals to interrupt it).
void ProbeSleep() {
    RtPrintf("slept %ld ms, %d signals\n", TimedSleep100(), 0);
}

#else

std::atomic<int> g_nSignals{0};

void CountSignal(int) {
    g_nSignals++;
}

// Signals every lUs microseconds from now on, interrupting whatever call
// is waiting (no SA_RESTART); 0 stops them.
void InterruptEvery(long lUs) {
    struct sigaction tAction;
    std::memset(&tAction, 0, sizeof(tAction));
    tAction.sa_handler = CountSignal;
    sigaction(SIGALRM, &tAction, nullptr);
    struct itimerval tTimer;
    std::memset(&tTimer, 0, sizeof(tTimer));
    tTimer.it_interval.tv_usec = lUs;
    tTimer.it_value.tv_usec = lUs;
    setitimer(ITIMER_REAL, &tTimer, nullptr);
}

// A pause interrupted by signals every 5 ms still lasts its full time.
void ProbeSleep() {
    InterruptEvery(5000);
    long lElapsedMs = TimedSleep100();
    InterruptEvery(0);
    RtPrintf("slept %ld ms, %d signals\n", lElapsedMs, g_nSignals.load());
}

#endif

// One text far larger than a pipe holds, numbered line by line so that a
// lost or repeated piece shows, printed while signals arrive every
// millisecond (POSIX): the write is cut short and interrupted again and
// again, and must resume exactly where it stopped. With "nonblock" the
// output is made non-blocking first, as a driver might leave it.
void ProbeBigWrite(bool bNonblock) {
    std::string zText;
    for (int i = 0; i < 100000; i++) zText += "line " + std::to_string(i) + " of the big write\n";
#if !defined(_WIN32)
    if (bNonblock) fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    InterruptEvery(1000);
#else
    (void)bNonblock;
#endif
    RtPrintf("%s", zText.c_str());
    RtPrintf("end\n");
}

void PrintLookup(RtModule hModule, const char* szName) {
    RtProc pfn = GetProcAddress(hModule, szName);
    if (pfn != nullptr) {
        RtPrintf("%s: found\n", szName);
    } else {
        RtPrintf("%s: %lu\n", szName, static_cast<unsigned long>(GetLastError()));
    }
}

// Load the driver library by its bare name, as the binding does, and look
// up a name it has, one it may lack, one it lacks and one that only a
// library it depends on has.
void ProbeLoad() {
    RtModule hModule = LoadLibraryW(u"morZRTX64Drv.rtdll");
    if (hModule == nullptr) {
        RtPrintf("load: %lu\n", static_cast<unsigned long>(GetLastError()));
        return;
    }
    RtPrintf("load: ok\n");
    PrintLookup(hModule, "xDriverOpen");
    PrintLookup(hModule, "xChannelSyncState");
    PrintLookup(hModule, "noSuchEntry");
    PrintLookup(hModule, "malloc");
    RtPrintf("free: %d\n", FreeLibrary(hModule));
}

}  // namespace

void MorzMain(int argc, wchar_t* argv[]) {
    std::wstring zMode = argc > 1 ? argv[1] : L"";
    if (zMode == L"format") ProbeFormat();
    else if (zMode == L"flush") ProbeFlush();
    else if (zMode == L"crash") ProbeCrash();
    else if (zMode == L"threads") ProbeThreads();
    else if (zMode == L"args") ProbeArgs(argc, argv);
    else if (zMode == L"sleep") ProbeSleep();
    else if (zMode == L"load") ProbeLoad();
    else if (zMode == L"bigwrite") ProbeBigWrite(false);
    else if (zMode == L"bigwrite-nonblock") ProbeBigWrite(true);
    else RtPrintf("unknown mode\n");
    ExitProcess(0);
}
