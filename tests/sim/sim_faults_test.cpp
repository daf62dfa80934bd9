// The fault list of MORZ_SIM_FAULTS: what each kind of item parses to, why
// an item is rejected or shadowed, and which fault a call gets.
#include "sim_faults.h"
#include "sim_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::FaultKind;
using sim::FaultList;
using sim::ParseFaults;

// Marks a fault that is tied to a call instead of the board clock. Zero would not do, because
// channel-reset@0us is a valid item whose time is 0.
constexpr int64_t kNoTime = -1;
// Expected where an item gives a board time and so names no entry.
constexpr int kNoEntry = -1;

// The fields expected of the single FaultItem that szItem parses to. A fault is triggered either
// by a call of an entry or by a board time, so a row sets iEntry or llAtUs and leaves the other at
// its marker.
struct Applied {
    const char* szItem;
    FaultKind eKind;
    int iEntry;
    // Calls are counted from 1, which leaves 0 free for an item that covers every call, and for
    // one triggered by time.
    uint64_t ullCall;
    int64_t llAtUs;
    // Zero for kinds that carry no status or code, but also a legal status, as in
    // xChannelOpen@0x10=0; only eKind tells the two apart.
    uint32_t ulValue;
    // In microseconds whatever unit the item used: the delay after a call, the time until recovery
    // or the lateness of a confirmation. A bus drop without recovery has kFaultNever here.
    int64_t llDurationUs;
};

TEST(SimFaults, EachKindOfItemParsesToItsFault) {
    // Numbers are decimal unless they start with 0x or 0X, so 010 is 10 and not octal 8, while
    // @0x10 is call 16. Times become microseconds: bus-drop@1500ms=recover:200ms gives llAtUs
    // 1500000 and llDurationUs 200000. Blanks around an item and around its equals sign are
    // dropped.
    const Applied aCases[] = {
        {"xChannelOpen=0x800C0001", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 0, kNoTime, 0x800C0001, 0},
        {" \txChannelOpen = 0x800C0001\t ", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 0, kNoTime, 0x800C0001, 0},
        {"xChannelOpen=010", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 0, kNoTime, 10, 0},
        {"xChannelOpen=0XfF", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 0, kNoTime, 255, 0},
        {"xChannelOpen@3=4294967295", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 3, kNoTime, 0xFFFFFFFF, 0},
        {"xChannelOpen@0x10=0", FaultKind::kCallStatus, sim::kEntry_xChannelOpen, 16, kNoTime, 0, 0},
        {"xChannelGetPacket@1=0x800C0014/after:100ms", FaultKind::kCallStatus, sim::kEntry_xChannelGetPacket, 1,
         kNoTime, 0x800C0014, 100000},
        {"xChannelIORead=7/after:250us", FaultKind::kCallStatus, sim::kEntry_xChannelIORead, 0, kNoTime, 7, 250},
        {"bus-drop@1500ms=recover:200ms", FaultKind::kBusDrop, kNoEntry, 0, 1500000, 0, 200000},
        {"bus-drop@xChannelBusState#2=never", FaultKind::kBusDrop, sim::kEntry_xChannelBusState, 2, kNoTime, 0,
         sim::kFaultNever},
        {"status-error@2s=0xC0000123", FaultKind::kStatusError, kNoEntry, 0, 2000000, 0xC0000123, 0},
        {"watchdog-expire@xChannelIORead#3", FaultKind::kWatchdogExpire, sim::kEntry_xChannelIORead, 3, kNoTime, 0, 0},
        {"channel-reset@0us", FaultKind::kChannelReset, kNoEntry, 0, 0, 0, 0},
        {"late-confirm@xChannelPutPacket#1=after:1500ms", FaultKind::kLateConfirm, sim::kEntry_xChannelPutPacket, 1,
         kNoTime, 0, 1500000},
        {"wrong-confirm@1s", FaultKind::kWrongConfirm, kNoEntry, 0, 1000000, 0, 0},
    };
    for (const Applied& c : aCases) {
        SCOPED_TRACE(c.szItem);
        FaultList t = ParseFaults(c.szItem);
        // GoogleTest evaluates the streamed operand only when the check fails, so azMessages[0] is
        // not touched while the list is empty.
        EXPECT_TRUE(t.azMessages.empty()) << t.azMessages[0];
        // Fatal, because the next line indexes the first item.
        ASSERT_EQ(t.aItems.size(), 1u);
        const sim::FaultItem& r = t.aItems[0];
        EXPECT_EQ(r.eKind, c.eKind);
        EXPECT_EQ(r.iEntry, c.iEntry);
        EXPECT_EQ(r.ullCall, c.ullCall);
        EXPECT_EQ(r.llAtUs, c.llAtUs);
        EXPECT_EQ(r.ulValue, c.ulValue);
        EXPECT_EQ(r.llDurationUs, c.llDurationUs);
    }
}

// Each string has one defect and must yield no fault and exactly one message. The reasons here may
// be just a part of the message, since they are searched for as substrings.
TEST(SimFaults, AMalformedItemIsRejectedWithItsReason) {
    struct Rejected {
        const char* szItem;
        const char* szReason;
    };
    // Several rows sit just past a limit: 0x100000000 is 4294967296, one more than 32 bits hold,
    // and 86401s is one second over a day. A duration needs its unit, so a bare 100 is refused
    // instead of being given a default one.
    const Rejected aCases[] = {
        {"xChannelOpen@-1=1", "call number '-1' is not a decimal or 0x hex number"},
        {"xChannelOpen@+3=1", "call number '+3' is not a decimal or 0x hex number"},
        {"xChannelOpen@0=1", "call number 0: an entry's calls are counted from 1"},
        {"xChannelOpen@ 3=1", "a blank inside 'xChannelOpen@ 3'"},
        {"xChannelOpen=0x800C 0001", "a blank inside '0x800C 0001'"},
        {"wrong-confirm @ 1s", "a blank inside 'wrong-confirm @ 1s'"},
        {"xChannelOpen@=1", "call number '' is not"},
        {"xChanelOpen=1", "unknown entry 'xChanelOpen'"},
        {"xChannelOpen=0x100000000", "status '0x100000000' is not a decimal or 0x hex number up to 4294967295"},
        {"xChannelOpen=-1", "status '-1' is not"},
        {"xChannelOpen=12ab", "status '12ab' is not"},
        {"xChannelOpen=0x", "status '0x' is not"},
        {"xChannelOpen", "no status: expected xChannelOpen=STATUS"},
        {"xChannelOpen@2=", "no status: expected xChannelOpen@2=STATUS"},
        {"xChannelOpen=1/after:100", "delay '100' is not a number with its unit us, ms or s"},
        {"xChannelOpen=1/after:2d", "delay '2d' is not"},
        {"xChannelOpen=1/after:86401s", "up to one day"},
        {"xChannelOpen=1/before:1ms", "'/before:1ms' after the status: expected /after:DURATION"},
        {"=5", "no entry or fault kind"},
        {"bus-dorp@1ms=never", "unknown fault kind 'bus-dorp'"},
        {"bus-drop=never", "no time: expected bus-drop@TIME or bus-drop@ENTRY#N"},
        {"bus-drop@1500ms", "no value: expected bus-drop@1500ms=never or =recover:DURATION"},
        {"bus-drop@1500=never", "board time '1500' is not a number with its unit"},
        {"bus-drop@1s=recover", "value 'recover': expected =never or =recover:DURATION"},
        {"bus-drop@1s=recover:-1ms", "duration '-1ms' is not"},
        {"status-error@1s=0xC00001234", "code '0xC00001234' is not"},
        {"watchdog-expire@xChannelIORead#3=1", "watchdog-expire takes no value"},
        {"watchdog-expire@xChanelIORead#1", "unknown entry 'xChanelIORead'"},
        {"wrong-confirm@xChannelPutPacket#0", "call number 0"},
        {"wrong-confirm@xChannelPutPacket", "board time 'xChannelPutPacket' is not"},
        {"late-confirm@xChannelPutPacket#1=1500ms", "value '1500ms': expected =after:DURATION"},
    };
    for (const Rejected& c : aCases) {
        SCOPED_TRACE(c.szItem);
        FaultList t = ParseFaults(c.szItem);
        EXPECT_TRUE(t.aItems.empty());
        ASSERT_EQ(t.azMessages.size(), 1u);
        const std::string& zMessage = t.azMessages[0];
        // rfind with start position 0 can match only at the beginning, so this checks the prefix
        // of the message.
        EXPECT_EQ(zMessage.rfind("ignoring MORZ_SIM_FAULTS item '", 0), 0u) << zMessage;
        EXPECT_NE(zMessage.find(c.szReason), std::string::npos) << zMessage;
    }
}

// Eight items are not blank: four are kept and four are reported. An item is shadowed only by an
// earlier one with the same trigger, so xChannelClose@1=7 survives after xChannelClose=2, but a
// second xChannelClose does not. Times are compared by value, which makes 1s and 1000ms the same
// trigger.
TEST(SimFaults, AListKeepsEveryGoodItemAndNamesTheShadowedOnes) {
    FaultList t = ParseFaults(
        " xChannelOpen@3=0x800C0001, xChannelClose=2 ,,xChannelOpen@3=5, xChannelClose=6,"
        "xChannelClose@1=7, bus-drop@1s=never, bus-drop@1000ms=recover:1ms, bogus, ");
    std::vector<std::string> azApplied;
    // zText is the item without its surrounding blanks: the list starts with a blank, the first
    // expected text does not.
    for (const sim::FaultItem& r : t.aItems) azApplied.push_back(r.zText);
    EXPECT_EQ(azApplied, (std::vector<std::string>{"xChannelOpen@3=0x800C0001", "xChannelClose=2",
                                                   "xChannelClose@1=7", "bus-drop@1s=never"}));
    // Messages come in list order, and shadowed and malformed items share the one list.
    EXPECT_EQ(t.azMessages,
              (std::vector<std::string>{
                  "ignoring MORZ_SIM_FAULTS item 'xChannelOpen@3=5': shadowed by 'xChannelOpen@3=0x800C0001', "
                  "which names the same call before it",
                  "ignoring MORZ_SIM_FAULTS item 'xChannelClose=6': shadowed by 'xChannelClose=2', which names "
                  "every call of the entry before it",
                  "ignoring MORZ_SIM_FAULTS item 'bus-drop@1000ms=recover:1ms': shadowed by 'bus-drop@1s=never', "
                  "which names the same board time before it",
                  "ignoring MORZ_SIM_FAULTS item 'bogus': unknown entry 'bogus'"}));
    // Empty items between commas are skipped silently; they are neither faults nor errors.
    EXPECT_TRUE(ParseFaults(" , ,, ").aItems.empty());
    EXPECT_TRUE(ParseFaults(" , ,, ").azMessages.empty());
}

// The status each call of an entry gets: ENTRY@N wins over ENTRY for its
// call whatever their order; the every-call fault takes the other calls.
TEST(SimFaults, AnItemForOneCallWinsOverOneForEveryCall) {
    for (const char* szList : {"xDriverGetInformation=1, xDriverGetInformation@2=2/after:1ms",
                               "xDriverGetInformation@2=2/after:1ms, xDriverGetInformation=1"}) {
        SCOPED_TRACE(szList);
        // Installing a list has to restart the count of calls as well. Otherwise the second pass
        // would begin at call 4 and the item for call 2 would never match.
        sim::SetFaults(szList);
        std::vector<uint32_t> aulStatus;
        std::vector<int64_t> allDelay;
        for (int i = 0; i < 3; i++) {
            uint32_t ulStatus = 0;
            int64_t llDelay = 0;
            // Each take counts as one call of the entry, so the three rounds are calls 1, 2 and 3.
            ASSERT_TRUE(sim::TakeCallFault(sim::kEntry_xDriverGetInformation, &ulStatus, &llDelay));
            aulStatus.push_back(ulStatus);
            allDelay.push_back(llDelay);
        }
        // Call 2 gets its own item with status 2 and a delay of 1 ms, which is 1000 µs. Calls 1
        // and 3 fall back to the every-call item, which has no delay.
        EXPECT_EQ(aulStatus, (std::vector<uint32_t>{1, 2, 1}));
        EXPECT_EQ(allDelay, (std::vector<int64_t>{0, 1000, 0}));
        uint32_t ulStatus = 0;
        int64_t llDelay = 0;
        // An entry the list does not name gets no fault.
        EXPECT_FALSE(sim::TakeCallFault(sim::kEntry_xDriverOpen, &ulStatus, &llDelay));
    }
    // The installed list outlives this test, so it is replaced here to keep its faults out of
    // later tests in the same process.
    sim::SetFaults("");
}

}  // namespace
