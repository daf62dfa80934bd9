// BusHostStateDemo against the fake driver: the six commands, their
// success and error lines, and the state each leaves for the next.
#include "demos/morz_demos.h"
#include "fixture.h"

#include <string>
#include <vector>

namespace {

// The whole output is compared byte for byte, so the leading line break belongs to the expected
// text as much as the words do.
const char kBanner[] = "\n--- Set Bus / Host State Demo ---\n";
const char kDashes[] = "----------------------------------------------------\n";

// Both hooks report to Record, so calls to two different driver entries land in one list in the
// order they were made. The tests compare that list and then the printed text, in which the
// numbers come from the hooks.
class BusHostStateTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        // Clearing the log after the binding lets the call lists checked later begin with the
        // demonstration's own calls.
        fake::Driver().azCalls.clear();
        // A fake that writes a distinct state for each command that writes
        // one, so that every printed number shows which call left it.
        fake::Driver().hooks.xChannelHostState = [this](MORZ_HANDLE h, uint32_t ulCmd, uint32_t* pul,
                                                        uint32_t ulTimeout) {
            Record(h, ulCmd, pul, ulTimeout);
            // Only the read command writes. READY and NOT_READY leave the caller's variable as it
            // was, which is why a failure after them still shows an older number.
            if (ulCmd == MORZ_HOST_STATE_READ) *pul = 11;
            return 0u;
        };
        fake::Driver().hooks.xChannelBusState = [this](MORZ_HANDLE h, uint32_t ulCmd, uint32_t* pul,
                                                       uint32_t ulTimeout) {
            // The offset of 100 keeps a bus command apart from a host command of the same number
            // in the shared list.
            Record(h, 100 + ulCmd, pul, ulTimeout);
            *pul = ulCmd == MORZ_BUS_STATE_ON ? 21 : 20;
            return 0u;
        };
    }

    void Record(MORZ_HANDLE h, uint32_t ulCmd, uint32_t* pul, uint32_t ulTimeout) {
        // These checks run for each host and bus call that reaches a hook, so one wrong handle or
        // timeout fails the test whichever command caused it.
        EXPECT_EQ(h, fake::kChannelHandle);
        EXPECT_EQ(ulTimeout, 1000u);
        apulStates.push_back(pul);
        aulCommands.push_back(ulCmd);
    }

    // Only the addresses are compared after a run. Nothing may read through them then, because the
    // variable they point at belongs to the demonstration.
    std::vector<uint32_t*> apulStates;
    std::vector<uint32_t> aulCommands;  // bus commands as 100 + command
};

// Entry i is the line of command i + 1. Both tests rely on that order, and the second replaces a
// single entry by its index.
const char* const kaSuccessLines[6] = {
    "Set MORZ_HOST_STATE_READY!\n",
    "MORZ_HOST_STATE_READ, state 11l !\n",
    "MORZ_BUS_STATE_ON, state 21l !\n",
    "MORZ_BUS_STATE_OFF, state 20l !\n",
    "Set MORZ_HOST_STATE_NOT_READY!\n",
    "MORZ_HOST_STATE_READ, state 11l !\n",
};

TEST_F(BusHostStateTest, SixCommandsSucceedInTheirOrder) {
    EXPECT_EQ(BusHostStateDemo(fake::kDriverHandle), 0u);
    std::string zExpected = kBanner;
    for (const char* sz : kaSuccessLines) zExpected += sz;
    EXPECT_EQ(fake::TakeOutput(), zExpected + " State = 0x00000000\n" + kDashes);
    EXPECT_EQ(aulCommands, (std::vector<uint32_t>{MORZ_HOST_STATE_READY, MORZ_HOST_STATE_READ,
                                                   100 + MORZ_BUS_STATE_ON, 100 + MORZ_BUS_STATE_OFF,
                                                   MORZ_HOST_STATE_NOT_READY, MORZ_HOST_STATE_READ}));
    ASSERT_EQ(apulStates.size(), 6u);
    // Sharing one variable is what lets a failed command print the number left by an earlier one.
    for (uint32_t* pul : apulStates) EXPECT_EQ(pul, apulStates[0]) << "one state variable for all six";
    EXPECT_NE(apulStates[0], nullptr);
    EXPECT_EQ(fake::Driver().azCalls.back(), "xChannelClose");
}

// Each command failing alone (its call writes nothing): its error line
// shows the state that the commands before it left, the others print as
// usual, and the state line shows only the sixth command's status.
TEST_F(BusHostStateTest, OneFailingCommandPrintsTheStateLeftBeforeIt) {
    // nth counts calls of that one entry, not commands: NOT_READY is the fifth command but the
    // third xChannelHostState call.
    struct Case {
        const char* szEntry;
        size_t nth;
        std::string zErrorLine;
        const char* szState;
    };
    // The state starts at 0, the first READ makes it 11, ON 21 and OFF 20. A failing ON therefore
    // shows 11 and a failing OFF 21, while NOT_READY and the last READ both show 20.
    const Case aCases[] = {
        {"xChannelHostState", 1, "Error MORZ_HOST_STATE_READY, state 0, error 0x800C010A !\n", "0x00000000"},
        {"xChannelHostState", 2, "Error MORZ_HOST_STATE_READ, state 0, error 0x800C010A !\n", "0x00000000"},
        {"xChannelBusState", 1, "Error MORZ_BUS_STATE_ON, state 11, error 0x800C010A !\n", "0x00000000"},
        {"xChannelBusState", 2, "Error MORZ_BUS_STATE_OFF, state 21, error 0x800C010A !\n", "0x00000000"},
        {"xChannelHostState", 3, "Error MORZ_HOST_STATE_NOT_READY, state 20, error 0x800C010A !\n", "0x00000000"},
        {"xChannelHostState", 4, "Error MORZ_HOST_STATE_READ, state 20, error 0x800C010A !\n", "0x800C010A"},
    };
    for (size_t iFailing = 0; iFailing < 6; iFailing++) {
        const Case& c = aCases[iFailing];
        SCOPED_TRACE("command " + std::to_string(iFailing + 1));
        // The calls are counted per case below, so the log of the case before has to go.
        fake::Driver().azCalls.clear();
        fake::FailCall(c.szEntry, 0x800C010A, c.nth);

        uint32_t ulResult = BusHostStateDemo(fake::kDriverHandle);

        std::string zExpected = kBanner;
        // Only the failing command's line changes. The later lines stay as usual because each
        // successful READ, ON or OFF writes its own number again.
        for (size_t i = 0; i < 6; i++) zExpected += i == iFailing ? c.zErrorLine : std::string(kaSuccessLines[i]);
        EXPECT_EQ(fake::TakeOutput(), zExpected + " State = " + c.szState + "\n" + kDashes);
        EXPECT_EQ(ulResult, iFailing == 5 ? 0x800C010Au : 0u);
        // Six calls in each case show that a failure stops none of the commands after it.
        EXPECT_EQ(fake::CallCount("xChannelHostState") + fake::CallCount("xChannelBusState"), 6u);
        EXPECT_EQ(fake::CallCount("xChannelClose"), 1u);
    }
}

TEST_F(BusHostStateTest, FailedOpenPrintsItsLineAndClosesNothing) {
    fake::Driver().mStatus["xChannelOpen"] = 0x800C0004;
    EXPECT_EQ(BusHostStateDemo(fake::kDriverHandle), 0x800C0004u);
    EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + "Error opening Channel!\n State = 0x800C0004\n" + kDashes);
    // The list must hold the open alone: without a channel there is neither a state command nor a
    // close.
    EXPECT_EQ(fake::Driver().azCalls, std::vector<std::string>{"xChannelOpen"});
}

}  // namespace
