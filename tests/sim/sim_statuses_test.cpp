// Statuses of the channel's and the file services' entries at the edges of
// their parameters, in-process: a refused call writes nothing, a command is
// checked before the address of its result, a forged search state is a bad
// parameter, and the edge values that are allowed are taken.
#include "sim_files.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace simtest;

constexpr uint32_t kBusOff = 0, kBusOn = 1, kBusRead = 2;
constexpr uint32_t kWatchdogSet = 1, kWatchdogRead = 2;
constexpr uint8_t kUntouched = 0xEE;

class SimStatusTest : public SimBoardTest {
protected:
    void SetUp() override { Start({{"MORZ_SIM_MBX_LATENCY_US", "0"}}); }

    // A search state of channel 0's area, as a find-first leaves it but
    // with its index replaced.
    uint32_t SearchStateWithIndex(uint32_t ulIndex) {
        sim::DirectoryEntry t{};
        EXPECT_EQ(sim::xChannelFindFirstFile(hChannel, &t, nullptr, nullptr), sim::kOk);
        return (t.ulSearch & 0xFFFF0000) | ulIndex;
    }
    uint32_t FindNext(uint32_t ulSearch, std::vector<uint8_t>* pab) {
        pab->assign(sizeof(sim::DirectoryEntry), kUntouched);
        std::memcpy(pab->data(), &ulSearch, sizeof(ulSearch));
        return sim::xChannelFindNextFile(hChannel, pab->data(), nullptr, nullptr);
    }
};

TEST_F(SimStatusTest, EdgeParametersGetTheDocumentedStatus) {
    uint32_t ulState = 0;
    uint32_t ulFiles = 0;   // files of channel 0's area at power-on
    {
        sim::DirectoryEntry t{};
        for (uint32_t ul = sim::xChannelFindFirstFile(hChannel, &t, nullptr, nullptr); ul == sim::kOk;
             ul = sim::xChannelFindNextFile(hChannel, &t, nullptr, nullptr)) {
            ulFiles++;
        }
    }
    ASSERT_GT(ulFiles, 0u);
    std::vector<uint8_t> abInfo(200, kUntouched);
    std::vector<uint8_t> abEntry;
    uint32_t ulMs = 0;
    struct Case {
        const char* szName;
        std::function<uint32_t()> fnCall;
        uint32_t ulExpected;
    };
    const Case aCases[] = {
        {"info, size 0", [&] { return sim::xChannelInfo(hChannel, 0, abInfo.data()); }, sim::kErrBufferTooSmall},
        {"info, one byte short", [&] { return sim::xChannelInfo(hChannel, 163, abInfo.data()); },
         sim::kErrBufferTooSmall},
        {"bus state, unknown command, null state", [&] { return sim::xChannelBusState(hChannel, 9, nullptr, 0); },
         sim::kErrChannelCommand},
        {"bus state, unknown command", [&] { return sim::xChannelBusState(hChannel, 9, &ulState, 0); },
         sim::kErrChannelCommand},
        {"bus state, read, null state", [&] { return sim::xChannelBusState(hChannel, kBusRead, nullptr, 0); },
         sim::kErrInvalidParameter},
        {"bus state, off, null state", [&] { return sim::xChannelBusState(hChannel, kBusOff, nullptr, 0); },
         sim::kErrInvalidParameter},
        {"bus state, on, null state", [&] { return sim::xChannelBusState(hChannel, kBusOn, nullptr, 0); },
         sim::kErrInvalidParameter},
        {"find-next, forged index 0", [&] { return FindNext(SearchStateWithIndex(0), &abEntry); },
         sim::kErrInvalidParameter},
        {"find-next, forged index past the end",
         [&] { return FindNext(SearchStateWithIndex(ulFiles + 1), &abEntry); }, sim::kErrInvalidParameter},
        {"find-next, forged index 0xFFFF", [&] { return FindNext(SearchStateWithIndex(0xFFFF), &abEntry); },
         sim::kErrInvalidParameter},
        {"find-next, after the last file", [&] { return FindNext(SearchStateWithIndex(ulFiles), &abEntry); },
         sim::kErrNoMoreFiles},
        {"watchdog, the largest time", [&] { ulMs = 65535; return sim::xChannelWatchdog(hChannel, kWatchdogSet, &ulMs); },
         sim::kOk},
        {"watchdog, one past the largest",
         [&] { ulMs = 65536; return sim::xChannelWatchdog(hChannel, kWatchdogSet, &ulMs); },
         sim::kErrWatchdogTimeRange},
    };
    for (const Case& c : aCases) {
        abInfo.assign(200, kUntouched);
        EXPECT_EQ(c.fnCall(), c.ulExpected) << c.szName;
        EXPECT_EQ(std::count(abInfo.begin(), abInfo.end(), kUntouched), 200) << c.szName << ": info written";
        if (!abEntry.empty()) {
            EXPECT_EQ(std::count(abEntry.begin() + 4, abEntry.end(), kUntouched),
                      static_cast<long>(abEntry.size() - 4))
                << c.szName << ": entry written";
            abEntry.clear();
        }
    }
    // The largest time was taken, the one past it was not.
    ASSERT_EQ(sim::xChannelWatchdog(hChannel, kWatchdogRead, &ulMs), sim::kOk);
    EXPECT_EQ(ulMs, 65535u);
}

}  // namespace
