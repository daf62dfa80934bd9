// A platform layer for in-process runs of the whole series against the
// real simulated driver: the loader opens the built simulator library
// (MORZ_SIM_PATH) whatever name it is asked for, output is captured, pauses
// are recorded instead of waited and ExitProcess jumps back to RunMain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simhost {

struct State {
    std::string zOutput;             // everything RtPrintf printed
    std::vector<uint32_t> aulSleeps; // every pause, in milliseconds
    int nLoaded = 0;                 // loads minus frees
};

State& Host();

// Run the system's main routine until it calls ExitProcess; returns the
// exit code.
uint32_t RunMain();

}  // namespace simhost
