// Setting an environment variable of the test's own process (an empty
// value clears a setting of the simulated board), on both systems.
#pragma once

#include <cstdlib>
#include <string>

namespace e2e {

inline void SetEnv(const std::string& zName, const std::string& zValue) {
#if defined(_WIN32)
    _putenv_s(zName.c_str(), zValue.c_str());
#else
    setenv(zName.c_str(), zValue.c_str(), 1);
#endif
}

}  // namespace e2e
