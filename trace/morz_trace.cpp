/*
 * Turns driver calls, callbacks, board events and check results into text lines appended to one
 * file. Call, Callback, Board and Check only build the text; they pass it to Line, which takes the
 * lock, makes the time relative to Open, adds the thread's name and flushes. Lines written before
 * a successful Open or after Close are dropped. The thread names live in globals rather than in a
 * Writer, and Open starts them afresh.
 */
#include "morz_trace.h"

#include <chrono>
#include <cinttypes>
#include <map>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#define MORZ_TRACE_GETPID _getpid
#else
#include <unistd.h>
#define MORZ_TRACE_GETPID getpid
#endif

namespace morztrace {
namespace {

// One flag per thread, so it is read and set without the lock. Nothing clears it, not even a new
// Open.
thread_local bool t_bDriver = false;

// Thread names, guarded by the writer's lock. The main thread is the one
// that opened the trace.
std::thread::id g_mainThread;
std::map<std::thread::id, unsigned> g_mapOtherThreads;

// Needs the caller to hold the writer's lock, as it may add to the map. The driver mark wins even
// on the thread that opened the trace. The first other thread finds an empty map and becomes
// thread-1, the next thread-2.
std::string ThreadName() {
    if (t_bDriver) return "driver";
    std::thread::id id = std::this_thread::get_id();
    if (id == g_mainThread) return "main";
    auto it = g_mapOtherThreads.find(id);
    if (it == g_mapOtherThreads.end()) {
        unsigned n = static_cast<unsigned>(g_mapOtherThreads.size()) + 1;
        it = g_mapOtherThreads.emplace(id, n).first;
    }
    return "thread-" + std::to_string(it->second);
}

}  // namespace

int64_t NowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void MarkDriverThread() {
    t_bDriver = true;
}

std::string Pointer(const void* pv) {
    if (pv == nullptr) return "NULL";
    char az[32];
    std::snprintf(az, sizeof(az), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pv));
    return az;
}

std::string Status(uint32_t ulStatus) {
    char az[16];
    std::snprintf(az, sizeof(az), "0x%08" PRIX32, ulStatus);
    return az;
}

std::string Quoted(const char* szText, size_t ulMax) {
    if (szText == nullptr) return "NULL";
    std::string z = "\"";
    // The limit is tested before the byte is read, so a full buffer without a NUL is not overrun.
    // It counts input bytes: 0x1B uses up one but adds four characters.
    for (size_t i = 0; i < ulMax && szText[i] != '\0'; i++) {
        // Where char is signed, 0xE9 would be negative and print as \xFFFFFFE9; unsigned, it gives
        // \xE9.
        unsigned char c = static_cast<unsigned char>(szText[i]);
        switch (c) {
        case '"': z += "\\\""; break;
        case '\\': z += "\\\\"; break;
        case '\n': z += "\\n"; break;
        case '\r': z += "\\r"; break;
        case '\t': z += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char az[8];
                std::snprintf(az, sizeof(az), "\\x%02X", c);
                z += az;
            } else {
                z += static_cast<char>(c);
            }
        }
    }
    return z + "\"";
}

Writer::~Writer() {
    Close();
}

bool Writer::Open(const std::string& zPath, const char* szSource, const char* szWho) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A repeated Open keeps the first file and time origin and ignores its arguments.
    if (m_pFile != nullptr) return true;
    // Binary, so that every platform ends a line with LF alone.
    m_pFile = std::fopen(zPath.c_str(), "ab");
    if (m_pFile == nullptr) {
        std::fprintf(stderr, "%s: cannot open the trace file %s\n", szWho, zPath.c_str());
        return false;
    }
    m_llOrigin = NowMicros();
    g_mainThread = std::this_thread::get_id();
    g_mapOtherThreads.clear();
    std::fprintf(m_pFile, "# morz-trace 1 %s pid=%ld\n", szSource, static_cast<long>(MORZ_TRACE_GETPID()));
    std::fflush(m_pFile);
    return true;
}

bool Writer::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pFile != nullptr;
}

// Takes no lock and relies on Open having run; before that the origin is 0 and the raw clock
// reading comes back.
int64_t Writer::Elapsed() const {
    return NowMicros() - m_llOrigin;
}

void Writer::Line(int64_t llTime, const std::string& zRest, const char* szThread) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pFile == nullptr) return;
    int64_t llSince = llTime - m_llOrigin;
    // A call that began before Open would get a negative time; it is shown at 0.
    if (llSince < 0) llSince = 0;
    // Flushed per line, so the trace is complete up to a crash.
    std::fprintf(m_pFile, "%" PRId64 " %s %s\n", llSince, szThread != nullptr ? szThread : ThreadName().c_str(),
                 zRest.c_str());
    std::fflush(m_pFile);
}

void Writer::Call(int64_t llStart, const char* szEntry, const std::string& zArgs, uint32_t ulStatus,
                  const std::string& zOutputs, bool bInjected) {
    // Measured before the text is built and the lock awaited, so neither counts. The line carries
    // the start time but is written at the end: a call lasting from 100 to 180 comes after its
    // callback stamped 120.
    int64_t llDuration = NowMicros() - llStart;
    std::string z = "call " + std::string(szEntry) + "(" + zArgs + ") = " + Status(ulStatus) + " " +
                    std::to_string(llDuration) + "us";
    if (!zOutputs.empty()) z += " -> " + zOutputs;
    if (bInjected) z += " [injected]";
    Line(llStart, z);
}

void Writer::Callback(int64_t llStart, uint32_t ulNotification, uint32_t ulDataLen, const void* pvData,
                      const void* pvUser) {
    int64_t llDuration = NowMicros() - llStart;
    Line(llStart, "callback notify(" + std::to_string(ulNotification) + ", " + std::to_string(ulDataLen) +
                      ", " + Pointer(pvData) + ", " + Pointer(pvUser) + ") " + std::to_string(llDuration) +
                      "us");
}

void Writer::Board(const std::string& zEvent, const std::string& zDetail) {
    Board(NowMicros(), zEvent, zDetail);
}

void Writer::Board(int64_t llTime, const std::string& zEvent, const std::string& zDetail) {
    // A board event is the firmware's, whichever thread writes its line.
    Line(llTime, "board " + zEvent + (zDetail.empty() ? "" : " " + zDetail), "driver");
}

void Writer::Check(const std::string& zCheck, const std::string& zEntry, const std::string& zDetail) {
    Line(NowMicros(), "check " + zCheck + " " + zEntry + ": " + zDetail);
}

void Writer::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second Close, such as the destructor's, finds a null pointer and does nothing.
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
}

}  // namespace morztrace
