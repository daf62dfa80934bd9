// What the checking layer needs from the operating system: the driver's
// path from the environment, loading it from exactly that path, looking
// its entries up, and keeping the layer itself in memory.
#pragma once

#include <cstdint>
#include <string>

namespace check {

// MORZ_CHECK_DRIVER as UTF-8; false when it is unset or empty.
bool DriverPathFromEnvironment(std::string* pzPath);

// Loads the library at exactly zPath (a bare file name is taken as one in
// the current directory, never searched for). Null on failure, with the
// loader's reason in *pzError.
void* LoadDriver(const std::string& zPath, std::string* pzError);

// The address of an entry that the library itself exports as code; null
// when it has none, with *pbNotCode set when the name is exported but not
// as code (data, which must never be called).
void* DriverEntry(void* pvLibrary, const char* szName, bool* pbNotCode);

// Writes the text to standard error with the system's own call: no lock
// of the C library's streams, which a thread that the process has already
// ended (Windows' ExitProcess) may still hold.
void WriteStandardError(const std::string& zText);

// The same for a fixed buffer, safe in a signal handler.
void WriteStandardErrorRaw(const char* pc, size_t n);

// Replaces the file at szPath with the bytes given, with the system's own
// calls only (safe in a signal handler); false when it cannot.
bool WriteFileRaw(const char* szPath, const char* pc, size_t n);

// Has TakeLateAccess offered every access fault first (one it takes is
// resumed), and WriteCrashReports called when the process meets a fatal signal
// (POSIX: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or a fatal exception
// (Windows, through a vectored exception handler), then lets the process
// end as it would have: the handler that was there before runs, or the
// default action. Once per process.
void InstallCrashNet();

// Memory of the layer's own whose pages can be made inaccessible: n bytes
// (a multiple of PageSize()) reserved once, inaccessible at first; null
// when the system refuses.
size_t PageSize();
void* ReservePages(size_t n);
// Makes the pages of [pv, pv + n) readable and writable, or inaccessible.
// Safe in a signal handler.
bool ProtectPages(void* pv, size_t n, bool bAccess);

// The time this thread has spent waiting for a processor so far, in
// microseconds: runnable, but not running. Less than 0 where the system
// does not tell.
int64_t ThreadWaitMicros();

// Milliseconds on a monotonic clock: enough to tell a call that overran
// its timeout by a wide margin.
int64_t CoarseMillis();

// Keeps the layer loaded until the process ends, so that a callback that a
// driver makes late still finds the layer's code.
void PinLayer();

}  // namespace check
