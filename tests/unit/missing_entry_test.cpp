// Each of the 58 entries left out of the library, one at a time: the run
// reports the missing entry and the failed initialisation, unloads the
// library, leaves the table unbound and calls nothing in the driver.
#include "fixture.h"

#include <cstring>
#include <string>

namespace {

using MissingEntryTest = SystemTest;

bool TableIsUnbound() {
    static const DriverEntryTable tZero{};
    return std::memcmp(&g_tDriverEntryTable, &tZero, sizeof(tZero)) == 0;
}

TEST_F(MissingEntryTest, EveryMissingEntryFailsTheBindingTheSameWay) {
    for (const DriverEntryName& tName : g_tDriverLookupOrder.at) {
        SCOPED_TRACE(tName.szName);
        fake::ResetPlatform();
        fake::ResetDriver();
        fake::UnbindFakeDriver();
        fake::Platform().zMissingEntry = tName.szName;

        EXPECT_EQ(fake::RunMain(), 0u);
        EXPECT_EQ(fake::TakeOutput(),
                  "ERROR: Loading functions from morzRTXDrv.dll: 127\n"
                  "Error initializing driver\n"
                  "Error: 0x800B0031, <>\n");
        EXPECT_EQ(fake::Platform().nLoads, 1);
        EXPECT_EQ(fake::Platform().nLoaded, 0);
        EXPECT_TRUE(TableIsUnbound());
        EXPECT_TRUE(fake::Driver().azCalls.empty());
        // The lookups stop at the missing name.
        ASSERT_FALSE(fake::Platform().azLookups.empty());
        EXPECT_EQ(fake::Platform().azLookups.back(), tName.szName);
    }
}

}  // namespace
