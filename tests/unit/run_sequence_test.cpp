// The run sequence end to end in-process: bring-up failures, the order of
// the whole series and ShowError. A missing library or entry is the
// binding's failure (binding_test.cpp).
#include "app/morz_app.h"
#include "fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using RunSequenceTest = SystemTest;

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

// The status in hexadecimal as it is, short ones unpadded, and the
// library's description of it; status 0 prints nothing and asks nothing.
TEST_F(RunSequenceTest, ShowErrorPrintsTheStatusAndTheLibrarysDescription) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    struct Case {
        uint32_t ulStatus;
        const char* szOutput;
    };
    const Case aCases[] = {
        {0, ""},
        {0x5, "Error: 0x5, <fake description of 0x00000005>\n"},
        {0x1234, "Error: 0x1234, <fake description of 0x00001234>\n"},
        {0x800C0004, "Error: 0x800C0004, <fake description of 0x800C0004>\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.ulStatus);
        fake::Driver().azCalls.clear();
        ShowError(c.ulStatus);
        EXPECT_EQ(fake::TakeOutput(), c.szOutput);
        EXPECT_EQ(fake::Driver().azCalls, c.ulStatus == 0 ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"xDriverGetErrorDescription"});
    }
}

TEST_F(RunSequenceTest, FailingOpenRunsNoDemonstrationAndClosesNothing) {
    fake::Driver().mStatus["xDriverOpen"] = 0x800C0002;
    EXPECT_EQ(fake::RunMain(), 0u);
    EXPECT_EQ(fake::TakeOutput(),
              "Error opening driver\n"
              "Error: 0x800C0002, <fake description of 0x800C0002>\n");
    // The description is the only call after the open: no demonstration,
    // no close, no de-initialise; the driver stays loaded.
    EXPECT_EQ(fake::Driver().azCalls,
              (std::vector<std::string>{"morZInitDriver", "xDriverOpen", "xDriverGetErrorDescription"}));
    EXPECT_EQ(fake::Platform().nLoaded, 1);
}

// Fill a stretch of stack below the caller with a pattern, so that a record
// that MorzMain forgot to zero-fill would show it.
__attribute__((noinline)) void DirtyTheStack() {
    volatile uint8_t abStack[32 * 1024];
    for (size_t i = 0; i < sizeof(abStack); i++) abStack[i] = 0xA5;
}

TEST_F(RunSequenceTest, HandsTheLibraryTheFortyByteInitRecord) {
    uint8_t abSeen[sizeof(DriverInitRecord)];
    std::memset(abSeen, 0xEE, sizeof(abSeen));
    fake::Driver().hooks.morZInitDriver = [&abSeen](DriverInitRecord* ptInit) {
        std::memcpy(abSeen, ptInit, sizeof(abSeen));
        return 0u;
    };

    DirtyTheStack();
    EXPECT_EQ(fake::RunMain(), 0u);

    // u32 1, u32 15, u32 500 (0x1F4), 12 zero bytes, u32 0, 4 zero bytes,
    // a null pointer; little-endian.
    uint8_t abExpected[40] = {};
    abExpected[0] = 1;
    abExpected[4] = 15;
    abExpected[8] = 0xF4;
    abExpected[9] = 0x01;
    static_assert(sizeof(abExpected) == sizeof(DriverInitRecord), "40 bytes");
    EXPECT_EQ(std::vector<uint8_t>(abSeen, abSeen + 40), std::vector<uint8_t>(abExpected, abExpected + 40));
}

TEST_F(RunSequenceTest, NormalRoadClosesWithTheOpenedHandleThenDeinitializes) {
    int iTag = 0;
    MORZ_HANDLE hOpened = &iTag;
    MORZ_HANDLE hClosed = nullptr;
    fake::Driver().hooks.xDriverOpen = [hOpened](MORZ_HANDLE* ph) {
        *ph = hOpened;
        return 0u;
    };
    fake::Driver().hooks.xDriverClose = [&hClosed](MORZ_HANDLE h) {
        hClosed = h;
        return 0u;
    };

    EXPECT_EQ(fake::RunMain(), 0u);

    const std::vector<std::string>& azCalls = fake::Driver().azCalls;
    ASSERT_GE(azCalls.size(), 4u);
    EXPECT_EQ(azCalls[0], "morZInitDriver");
    EXPECT_EQ(azCalls[1], "xDriverOpen");
    EXPECT_EQ(azCalls[azCalls.size() - 2], "xDriverClose");
    EXPECT_EQ(azCalls[azCalls.size() - 1], "morZDeinitDriver");
    EXPECT_EQ(fake::CallCount("xDriverClose"), 1u);
    EXPECT_EQ(fake::CallCount("morZDeinitDriver"), 1u);
    EXPECT_EQ(hClosed, hOpened);
    EXPECT_EQ(fake::Platform().nLoaded, 0);
}

// Variations that must leave the report and the calls exactly as on the
// normal road: arguments, and failures of the close and the de-initialise.
TEST_F(RunSequenceTest, ArgumentsAndShutdownFailuresChangeNothing) {
    ASSERT_EQ(fake::RunMain(), 0u);
    const std::string zBaseOutput = fake::TakeOutput();
    const std::vector<std::string> azBaseCalls = fake::Driver().azCalls;

    static wchar_t azName[] = L"morz-demo";
    static wchar_t azArg1[] = L"--board=morZ1";
    static wchar_t azArg2[] = L"-v";
    static wchar_t* apArgs[] = {azName, azArg1, azArg2, nullptr};

    struct Variant {
        const char* szName;
        void (*pfnSetUp)();
        int argc;
        wchar_t** argv;
    };
    const Variant aVariants[] = {
        {"arguments", [] {}, 3, apArgs},
        {"no argument vector entries", [] {}, 0, apArgs + 3},
        {"close and deinit fail", [] {
             fake::Driver().mStatus["xDriverClose"] = 0x800C0002;
             fake::Driver().mStatus["morZDeinitDriver"] = 0x800C0004;
         }, 1, apArgs},
    };
    for (const Variant& tVariant : aVariants) {
        SCOPED_TRACE(tVariant.szName);
        fake::ResetPlatform();
        fake::ResetDriver();
        fake::UnbindFakeDriver();
        tVariant.pfnSetUp();

        EXPECT_EQ(fake::RunMain(tVariant.argc, tVariant.argv), 0u);

        EXPECT_EQ(fake::TakeOutput(), zBaseOutput);
        EXPECT_EQ(fake::Driver().azCalls, azBaseCalls);
    }
}

TEST_F(RunSequenceTest, ShowErrorPassesItsWholeBufferAndPrintsNothingBeyondIt) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    uint32_t ulSizeSeen = 0;
    // A description that fills the buffer without a closing NUL.
    fake::Driver().hooks.xDriverGetErrorDescription = [&ulSizeSeen](uint32_t, char* szBuffer, uint32_t ulSize) {
        ulSizeSeen = ulSize;
        std::memset(szBuffer, 'x', ulSize);
        return 0u;
    };

    ShowError(0xFFFFFFFF);

    EXPECT_EQ(ulSizeSeen, 1024u);
    EXPECT_EQ(fake::TakeOutput(), "Error: 0xFFFFFFFF, <" + std::string(1024, 'x') + ">\n");
}

}  // namespace
