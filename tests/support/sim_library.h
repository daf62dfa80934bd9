// The simulated driver loaded into the test's own process, for tests that
// call its exports directly.
#pragma once

#include "process_runner.h"

#include <cstring>

namespace e2e {

class SimLibrary {
public:
    SimLibrary() : m_pv(OpenLibrary(SimPath())) {}
    ~SimLibrary() {
        if (m_pv != nullptr) CloseLibrary(m_pv);
    }
    SimLibrary(const SimLibrary&) = delete;
    SimLibrary& operator=(const SimLibrary&) = delete;

    bool Loaded() const { return m_pv != nullptr; }

    // The export of that name as a function of type TFn, or null.
    template <typename TFn>
    TFn Entry(const char* szName) const {
        void* pv = LibraryEntry(m_pv, szName);
        TFn pfn = nullptr;
        std::memcpy(&pfn, &pv, sizeof(pfn));
        return pfn;
    }

private:
    void* m_pv;
};

}  // namespace e2e
