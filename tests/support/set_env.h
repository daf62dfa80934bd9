// Set (or, with an empty value, blank) a variable of the test process's own
// environment, on both systems.
#pragma once

#include <cstdlib>
#include <string>

inline void SetEnv(const std::string& zName, const std::string& zValue) {
#if defined(_WIN32)
    _putenv_s(zName.c_str(), zValue.c_str());
#else
    setenv(zName.c_str(), zValue.c_str(), 1);
#endif
}
