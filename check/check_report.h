// The checks of the layer, what each has seen, and the reports made of
// them: one line on standard error when a check first breaks, the summary
// of every check, the JSON report for tools and the `check` lines of the
// trace.
#pragma once

#include <cstdint>
#include <string>

namespace morztrace {
class Writer;
}

namespace check {

// Every check: its short name is stable (tools and tests match on it).
// Guarantees are what the program relies on from the driver; notes are
// what the contract leaves open but a driver's author wants to know.
#define CHECK_LIST(X) \
    X(TextTerminated, "text-terminated", Guarantee, \
      "a text the driver writes ends with a NUL within its field or buffer") \
    X(WriteWithinSize, "write-within-size", Guarantee, \
      "the driver writes nothing outside a record or buffer, by the size passed with it") \
    X(PacketLength, "packet-length", Guarantee, \
      "a received packet's length fits its data area: at most 1556 bytes and within the size passed") \
    X(OpenHandleWritten, "open-handle-written", Guarantee, \
      "an open that returns 0 writes a non-zero handle") \
    X(FailedOpenUntouched, "failed-open-untouched", Guarantee, \
      "an open that fails leaves the caller's handle as it was") \
    X(HandleUnique, "handle-unique", Guarantee, \
      "an open never hands out a handle that is still open") \
    X(HandleLive, "handle-live", Guarantee, \
      "every handle passed back is one the driver handed out, of that kind, and not yet closed") \
    X(OutputWritten, "output-written", Guarantee, \
      "a call that returns 0 writes the output it reports: a count, a state, a text, a record, a packet or the data read") \
    X(StatusDescribed, "status-described", Guarantee, \
      "every status other than 0 is described by xDriverGetErrorDescription (status 0, a non-empty text)") \
    X(CallbackRegistered, "callback-registered", Guarantee, \
      "a callback comes only while its registration is in force, not after its unregistration or the channel's close returned") \
    X(CallbackNumber, "callback-number", Guarantee, \
      "a callback carries the notification number it was registered for") \
    X(CallbackUserPointer, "callback-user-pointer", Guarantee, \
      "a callback carries the registration's user pointer unchanged") \
    X(CallbackAfterDeinit, "callback-after-deinit", Guarantee, \
      "no callback comes after morZDeinitDriver returned 0") \
    X(SyncFromCallback, "sync-from-callback", Guarantee, \
      "xChannelSyncState called from within a callback is accepted (returns 0)") \
    X(WriteAfterReturn, "write-after-return", Guarantee, \
      "the driver writes into an output only until the call returns, never later") \
    X(ReadAfterReturn, "read-after-return", Guarantee, \
      "the driver reads data it was given to send only until the call returns, never later") \
    X(InputUnchanged, "input-unchanged", Guarantee, \
      "the driver leaves what it is given to read (a packet sent, data written, a record passed in) as it was") \
    X(CallTimeout, "call-timeout", Note, \
      "a call given a timeout returns within it, not counting the time the calling thread waited for a processor") \
    X(TextControlBytes, "text-control-bytes", Note, \
      "a text the driver writes carries no control bytes (below 0x20, or 0x7F)")

enum CheckId : int {
#define CHECK_DECLARE_ID(id, name, kind, meaning) k##id,
    CHECK_LIST(CHECK_DECLARE_ID)
#undef CHECK_DECLARE_ID
    kCheckCount
};

// Reads the user's controls from the environment, once, before the first
// check can break: MORZ_CHECK_MUTE (check names, separated by commas,
// that are neither counted nor reported), MORZ_CHECK_ABORT=1 (the process
// is stopped with abort() at the first broken guarantee, after the
// reports are written) and MORZ_CHECK_REPORT (the JSON report's path).
void ReadControls();

// How many occurrences of each check are described in the reports: the
// first ones; later ones are counted.
constexpr int kOccurrences = 3;

// Records one occurrence of a broken check: counted always, written to
// standard error the first time, described in the reports for the first
// kOccurrences, and written to the trace (when one is open) every time.
// A muted check records nothing. Any thread.
void Violation(CheckId eCheck, const char* szEntry, const std::string& zDetail);

// How many times a check has broken so far.
uint64_t ViolationCount(CheckId eCheck);

// Counters of the run, shown with the summary. Any thread.
void CountCall();
void CountCallback(bool bWithinCall, bool bNewThread);

// The trace, open when MORZ_CHECK_TRACE names a file: OpenTrace() once,
// before the first call is traced; Tracing() says whether it is open.
morztrace::Writer& Trace();
void OpenTrace(const char* szPath);
bool Tracing();

// The driver's path as the user gave it, for the reports.
void SetDriverPath(const std::string& zDriver);

// Writes the summary of every check to standard error and, when
// MORZ_CHECK_REPORT names a file, the JSON report to that file (replaced
// whole); szWhen says what brought the summary about. A summary is only
// written again when something has changed since the last one. The JSON
// report is also written each time a check first breaks, so that a run
// that ends early still leaves it. With bAtExit the summary is skipped
// rather than waited for when another thread holds the checks' lock: at
// exit that thread may be gone for good.
void WriteSummary(const char* szWhen, bool bAtExit = false);

// The summary and the JSON report written from a fatal signal's handler
// (or Windows' exception handler): no lock, no allocation, only the
// system's own writes, once per process; szWhen names the signal.
void WriteCrashReports(const char* szWhen);

// An access fault at pvAddr, offered by the fault handler before anything
// else: true when it fell on a page of the layer's that the driver may
// still reach after a call returned (the page is then opened and the
// access resumes). Safe in a signal handler. Defined in check_layer.cpp.
bool TakeLateAccess(const void* pvAddr);

// One line on standard error, prefixed with the layer's name.
void Say(const std::string& zLine);

}  // namespace check
