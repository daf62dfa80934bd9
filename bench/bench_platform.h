// The benchmarks' platform layer: the loader opens a given library file or
// serves a quiet in-process fake driver; output is formatted and dropped,
// pauses are summed instead of waited, ExitProcess jumps back to RunMain.
// Nothing here allocates while the fake serves a run, and all of it counts
// as "inside the fake" for the allocation counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// LoadLibraryW opens this file, whatever name it is asked for.
void UseLibraryFile(const char* szPath);

// LoadLibraryW serves the in-process fake: opens write handles, board and
// channel 0 exist, every other call returns 0 and writes nothing.
void UseQuietFake();

// Run the system's main routine until ExitProcess; returns the exit code.
uint32_t RunMain();

// Sum of the pauses asked for since the last reset, in milliseconds.
uint64_t SleptMilliseconds();
void ResetSleeps();

// The pauses asked for since the last reset, in order (milliseconds).
size_t Pauses(const uint32_t** ppaulPauses);

// Above 0 while the platform or the fake runs on this thread.
extern thread_local int t_iInFake;

}  // namespace bench
