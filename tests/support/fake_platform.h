// A fake of the platform layer for in-process tests: captured output,
// recorded pauses, and a loader that serves the fake driver's entries and
// can refuse the library or leave any one entry out.
#pragma once

#include "platform/rt_platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct PlatformState {
    std::string zOutput;                  // everything RtPrintf printed
    std::vector<uint32_t> aulSleeps;      // every pause, in milliseconds
    bool bLibraryPresent = true;          // false: LoadLibraryW fails (126)
    std::string zMissingEntry;            // GetProcAddress refuses this name (127)
    uint32_t ulLoadError = RT_ERROR_MOD_NOT_FOUND;     // last error of a refused load
    uint32_t ulLookupError = RT_ERROR_PROC_NOT_FOUND;  // last error of a refused name
    std::vector<std::string> azLookups;   // names asked of GetProcAddress, in order
    std::u16string zLoadedName;           // the name given to LoadLibraryW
    int nLoads = 0;                       // successful LoadLibraryW calls
    int nFrees = 0;                       // FreeLibrary calls
    int nLoaded = 0;                      // loads minus frees
};

// The fake's state; tests read and set it between runs.
PlatformState& Platform();

// Back to the defaults above, output and records cleared.
void ResetPlatform();

// The module handle that the fake LoadLibraryW returns.
RtModule FakeModule();

// Run the system's main routine until it calls ExitProcess; returns the
// exit code. Arguments default to the program name alone.
uint32_t RunMain(int argc = 0, wchar_t** argv = nullptr);

// The output captured so far, and clear it.
std::string TakeOutput();

}  // namespace fake
