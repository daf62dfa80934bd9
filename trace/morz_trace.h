// The trace that the simulated board and the checking layer write: one
// text line per driver call, callback, board event and broken guarantee,
// each stamped with the time since the run began and the thread that made
// it. One format for both writers, so that one set of tools reads both;
// trace/README.md is its grammar.
//
// This is outside the program: it shares nothing with src/ but the
// driver's binary interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace morztrace {

// Microseconds on the steady clock (no fixed origin; differences only).
int64_t NowMicros();

// What a trace line says about the thread that wrote it. Each thread is
// "main" (the thread that opened the trace), "driver" (a thread that has
// called MarkDriverThread: the board firmware's own thread) or "thread-N",
// N counting the other threads in the order the trace first meets them.
void MarkDriverThread();

// "0x1234abcd" for a pointer, "NULL" for a null one.
std::string Pointer(const void* pv);

// "0x%08X" of a status.
std::string Status(uint32_t ulStatus);

// A text as a C string literal: in double quotes, at most ulMax bytes of
// it (up to its first NUL), with \" \\ \n \r \t and \xHH for every other
// byte below 0x20 or from 0x7F, so that a line never breaks and never
// carries a terminal's escape sequence.
std::string Quoted(const char* szText, size_t ulMax);

// One trace file. Open() is called once, lines may come from any thread.
class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Opens zPath for appending and writes the run's header line
    // ("# morz-trace 1 <szSource> pid=<pid>"); the calling thread becomes
    // "main" and now becomes time 0. A path that cannot be opened is
    // reported once on standard error, prefixed with szWho, and the writer
    // stays closed. Returns whether the trace is open.
    bool Open(const std::string& zPath, const char* szSource, const char* szWho);
    bool IsOpen() const;
    // Microseconds since Open().
    int64_t Elapsed() const;

    // "<t> <thread> call <entry>(<args>) = <status> <dur>us[ -> <outputs>][ [injected]]"
    // llStart is NowMicros() when the call began.
    void Call(int64_t llStart, const char* szEntry, const std::string& zArgs, uint32_t ulStatus,
              const std::string& zOutputs, bool bInjected);
    // "<t> <thread> callback notify(<notification>, <len>, <data>, <user>) <dur>us"
    void Callback(int64_t llStart, uint32_t ulNotification, uint32_t ulDataLen, const void* pvData,
                  const void* pvUser);
    // "<t> driver board <event>[ <detail>]": in the name of the firmware's
    // thread, whichever thread writes it.
    void Board(const std::string& zEvent, const std::string& zDetail);
    // The same for an event that happened at llTime (NowMicros()), written
    // later: a board model that brings itself up to date in arrears.
    void Board(int64_t llTime, const std::string& zEvent, const std::string& zDetail);
    // "<t> <thread> check <check> <entry>: <detail>"
    void Check(const std::string& zCheck, const std::string& zEntry, const std::string& zDetail);

    // Closes the file; later lines are dropped.
    void Close();

private:
    // szThread: the thread column; null: the calling thread's name.
    void Line(int64_t llTime, const std::string& zRest, const char* szThread = nullptr);

    mutable std::mutex m_lock;
    FILE* m_pFile = nullptr;
    int64_t m_llOrigin = 0;
};

}  // namespace morztrace
