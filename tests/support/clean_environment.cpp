// Linked into every test program that loads a driver into its own process
// or starts one from it: before the first test, the process sheds the
// MORZ_ variables it inherited (the simulated board's MORZ_SIM_* and every
// other driver's settings), so that a developer's own settings change no
// test. A test that wants a setting passes it to the process it starts, or
// sets it in a child of its own. MORZ_UPDATE_GOLDEN stays: it is the tests'
// own switch, read by the tests and by no driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cwctype>
#else
#include <cstdlib>

extern char** environ;
#endif

namespace {

#if defined(_WIN32)

// Names compare without regard to case, as Windows does.
std::wstring Upper(std::wstring z) {
    for (wchar_t& c : z) c = static_cast<wchar_t>(towupper(c));
    return z;
}

void ClearDriverEnvironment() {
    std::vector<std::wstring> azNames;
    wchar_t* pBlock = GetEnvironmentStringsW();
    for (const wchar_t* p = pBlock; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring zEntry = p;
        std::wstring zName = Upper(zEntry.substr(0, zEntry.find(L'=', 1)));
        if (zName.rfind(L"MORZ_", 0) == 0 && zName != L"MORZ_UPDATE_GOLDEN") {
            azNames.push_back(zEntry.substr(0, zEntry.find(L'=', 1)));
        }
    }
    if (pBlock != nullptr) FreeEnvironmentStringsW(pBlock);
    // Both the C runtime's copy, which getenv reads, and the process's own.
    for (const std::wstring& zName : azNames) {
        _wputenv((zName + L"=").c_str());
        SetEnvironmentVariableW(zName.c_str(), nullptr);
    }
}

#else

void ClearDriverEnvironment() {
    std::vector<std::string> azNames;
    for (char** pp = environ; *pp != nullptr; pp++) {
        std::string zEntry = *pp;
        std::string zName = zEntry.substr(0, zEntry.find('='));
        if (zName.rfind("MORZ_", 0) == 0 && zName != "MORZ_UPDATE_GOLDEN") azNames.push_back(zName);
    }
    for (const std::string& zName : azNames) unsetenv(zName.c_str());
}

#endif

class CleanEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ClearDriverEnvironment(); }
};

// gtest owns and deletes the environment.
const ::testing::Environment* const g_pCleanEnvironment = ::testing::AddGlobalTestEnvironment(new CleanEnvironment);

}  // namespace
