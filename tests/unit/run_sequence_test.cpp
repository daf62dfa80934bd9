// The run sequence end to end in-process: bring-up failures and the
// order of the whole series.
#include "app/morz_app.h"
#include "fixture.h"

#include <string>

namespace {

using RunSequenceTest = SystemTest;

TEST_F(RunSequenceTest, MissingLibraryPrintsThreeLinesAndExitsZero) {
    fake::Platform().bLibraryPresent = false;
    EXPECT_EQ(fake::RunMain(), 0u);
    EXPECT_EQ(fake::TakeOutput(),
              "ERROR: Loading morzRTXDrv.dll: 126\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
    EXPECT_EQ(fake::Platform().zLoadedName, u"morZRTX64Drv.rtdll");
    EXPECT_EQ(fake::Platform().nFrees, 0);
    EXPECT_TRUE(fake::Driver().azCalls.empty());
}

TEST_F(RunSequenceTest, LibraryInitFailureIsDescribedByTheLibrary) {
    fake::Driver().mStatus["morZInitDriver"] = 0xC0000005;
    EXPECT_EQ(fake::RunMain(), 0u);
    EXPECT_EQ(fake::TakeOutput(),
              "Error initializing driver\n"
              "Error: 0xC0000005, <fake description of 0xC0000005>\n");
    EXPECT_EQ(fake::CallCount("xDriverOpen"), 0u);
    EXPECT_EQ(fake::CallCount("xDriverClose"), 0u);
    EXPECT_EQ(fake::CallCount("morZDeinitDriver"), 0u);
    EXPECT_EQ(fake::Platform().nLoaded, 1);
}

TEST_F(RunSequenceTest, ShowErrorOfZeroPrintsNothingAndCallsNothing) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    fake::Driver().azCalls.clear();
    ShowError(0);
    EXPECT_EQ(fake::TakeOutput(), "");
    EXPECT_TRUE(fake::Driver().azCalls.empty());
}

}  // namespace
