// BoardChannelEnumDemo against the fake driver: the board and channel
// lists, their ends, records the driver only partly writes, and fields
// at the edges of their widths and ranges.
#include "demos/board_channel_enum.h"
#include "demos/morz_demos.h"
#include "fixture.h"
#include "records/morz_records.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs BoardChannelEnumDemo against a fake driver that lists made-up boards and channels, and
// checks the printed report. The fixture's hooks look records up in aBoards by index and answer
// kNoMoreItems past the end, which is how the demo learns that a list is over. A test fills
// aBoards before it calls Run, or puts in hooks of its own where the driver should leave fields
// unwritten. The last test stands on SystemTest instead, so it binds the driver itself and gets
// none of these hooks.
const char kBanner[] = "\n---------- Board/Channel enumeration demo ----------\n";
// The state is zero although each list ended in a refusal: the end of a list does not count as a
// failure of the demo.
const char kEnd[] =
    " State = 0x00000000\n"
    "----------------------------------------------------\n";

// The channel hook goes by the size of atChannels and not by tInfo.channelCount, so a test can let
// the two disagree.
struct FakeBoard {
    BoardInfoRecord tInfo;
    std::vector<ChannelInfoRecord> atChannels;
};

BoardInfoRecord MakeBoard(const char* szName, const char* szAlias, uint32_t ulDevice, uint32_t ulSerial,
                          uint32_t ulId, uint32_t ulError, uint32_t ulChannels, uint32_t ulDpm) {
    BoardInfoRecord t;
    std::memset(&t, 0, sizeof(t));
    // Given the whole field size, strncpy fills the rest of the field with NULs after a short text
    // and leaves no NUL after one that takes up the full width.
    std::strncpy(t.boardName, szName, sizeof(t.boardName));
    std::strncpy(t.boardAlias, szAlias, sizeof(t.boardAlias));
    t.deviceNumber = ulDevice;
    t.serialNumber = ulSerial;
    t.boardId = ulId;
    t.systemError = ulError;
    t.channelCount = ulChannels;
    t.dpmSize = ulDpm;
    return t;
}

ChannelInfoRecord MakeChannel(const char* szFirmware, uint16_t usMajor, uint16_t usMinor, uint16_t usRevision,
                              uint16_t usBuild, uint8_t bMonth, uint8_t bDay, uint16_t usYear) {
    ChannelInfoRecord t;
    std::memset(&t, 0, sizeof(t));
    // 0xEE is 238, far more than the 63 characters fwName holds, so using it as a length would
    // change the printed text.
    t.fwNameLength = 0xEE;  // never used as a length
    std::strncpy(t.fwName, szFirmware, sizeof(t.fwName));
    t.fwMajor = usMajor;
    t.fwMinor = usMinor;
    t.fwRevision = usRevision;
    t.fwBuild = usBuild;
    t.fwMonth = bMonth;
    t.fwDay = bDay;
    t.fwYear = usYear;
    return t;
}

class BoardChannelEnumTest : public SystemTest {
protected:
    // A record's position is the index the demo asks for. The hooks read the list at the time of
    // the call, so it can be filled after SetUp.
    std::vector<FakeBoard> aBoards;

    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        // The fake driver lists aBoards and refuses the first index past them.
        fake::Driver().hooks.xDriverEnumBoards = [this](MORZ_HANDLE h, uint32_t ulBoard, uint32_t ulSize,
                                                        BoardInfoRecord* pt) {
            EXPECT_EQ(h, fake::kDriverHandle);
            // The size is written as a number and not as sizeof, so a layout change that alters
            // what the demo passes fails here.
            EXPECT_EQ(ulSize, 109u);
            // With two boards, indexes 0 and 1 are answered and 2 is the first refused.
            if (ulBoard >= aBoards.size()) return fake::kNoMoreItems;
            *pt = aBoards[ulBoard].tInfo;
            // The suffix matters: the lambda names no return type, so its returns must agree in
            // type, and a plain 0 would be an int.
            return 0u;
        };
        fake::Driver().hooks.xDriverEnumChannels = [this](MORZ_HANDLE, uint32_t ulBoard, uint32_t ulChannel,
                                                          uint32_t ulSize, ChannelInfoRecord* pt) {
            EXPECT_EQ(ulSize, 164u);
            // The board index is tested first, because the second half of the condition indexes
            // aBoards with it.
            if (ulBoard >= aBoards.size() || ulChannel >= aBoards[ulBoard].atChannels.size()) return fake::kNoMoreItems;
            *pt = aBoards[ulBoard].atChannels[ulChannel];
            return 0u;
        };
    }

    // Expects the demo to succeed and hands back what it printed, so the callers compare only
    // text.
    std::string Run() {
        EXPECT_EQ(BoardChannelEnumDemo(fake::kDriverHandle), 0u);
        return fake::TakeOutput();
    }
};

TEST_F(BoardChannelEnumTest, NoBoardPrintsBannerAndStateLineOnly) {
    EXPECT_EQ(Run(), std::string(kBanner) + kEnd);
    // With the first board refused there is no board whose channels could be asked for.
    EXPECT_EQ(fake::CallCount("xDriverEnumChannels"), 0u);
}

// Board 1 has no alias (seven lines), u32 values above 0x7FFFFFFF, and a
// channel count that disagrees with the channels the driver lists.
TEST_F(BoardChannelEnumTest, TwoBoardsWithTwoChannelsEach) {
    aBoards.push_back({MakeBoard("morZ0", "Press1", 1251100, 21774, 1, 0, 2, 65536),
                       {MakeChannel("Master FW", 3, 2, 1, 7, 9, 4, 2025), MakeChannel("Device FW", 2, 10, 4, 312, 12, 31, 1999)}});
    // The large values tell unsigned printing from signed: 0xFFFFFFFF must come out as 4294967295
    // and not as -1, and 0x80000000 as 2147483648. Year 0 checks that the year is padded to four
    // digits.
    aBoards.push_back({MakeBoard("morZ1", "", 0xFFFFFFFF, 0x80000000, 0x90000001, 0xC0000005, 7, 0xFFFFFFFE),
                       {MakeChannel("A", 0, 0, 0, 0, 1, 1, 0), MakeChannel("B", 65535, 1, 2, 65535, 10, 10, 2100)}});
    EXPECT_EQ(Run(), std::string(kBanner) +
                         "Found Board morZ0\n"
                         " Alias        : Press1\n"
                         " DeviceNumber : 1251100\n"
                         " SerialNumber : 21774\n"
                         " Board ID     : 1\n"
                         " System Error : 0x00000000\n"
                         " Channels     : 2\n"
                         " DPM Size     : 65536\n"
                         " - Channel 0:\n"
                         "    Firmware : Master FW\n"
                         "    Version  : 3.2.1 build 7\n"
                         "    Date     : 09/04/2025\n"
                         " - Channel 1:\n"
                         "    Firmware : Device FW\n"
                         "    Version  : 2.10.4 build 312\n"
                         "    Date     : 12/31/1999\n"
                         "Found Board morZ1\n"
                         " DeviceNumber : 4294967295\n"
                         " SerialNumber : 2147483648\n"
                         " Board ID     : 2415919105\n"
                         " System Error : 0xC0000005\n"
                         " Channels     : 7\n"
                         " DPM Size     : 4294967294\n"
                         " - Channel 0:\n"
                         "    Firmware : A\n"
                         "    Version  : 0.0.0 build 0\n"
                         "    Date     : 01/01/0000\n"
                         " - Channel 1:\n"
                         "    Firmware : B\n"
                         "    Version  : 65535.1.2 build 65535\n"
                         "    Date     : 10/10/2100\n" +
                         kEnd);
}

TEST_F(BoardChannelEnumTest, ABoardWhoseChannelsCannotBeListedIsFollowedByTheNext) {
    // The record claims one channel but the list is empty, so the refusal comes at channel 0 and
    // no channel line may appear. The numbers differ from field to field, so swapped fields would
    // show.
    aBoards.push_back({MakeBoard("morZ0", "", 1, 2, 3, 0, 1, 4096), {}});
    aBoards.push_back({MakeBoard("morZ1", "", 5, 6, 7, 0, 1, 8192), {MakeChannel("FW", 1, 0, 0, 1, 2, 3, 2024)}});
    std::string zOut = Run();
    EXPECT_EQ(zOut, std::string(kBanner) +
                        "Found Board morZ0\n"
                        " DeviceNumber : 1\n"
                        " SerialNumber : 2\n"
                        " Board ID     : 3\n"
                        " System Error : 0x00000000\n"
                        " Channels     : 1\n"
                        " DPM Size     : 4096\n"
                        "Found Board morZ1\n"
                        " DeviceNumber : 5\n"
                        " SerialNumber : 6\n"
                        " Board ID     : 7\n"
                        " System Error : 0x00000000\n"
                        " Channels     : 1\n"
                        " DPM Size     : 8192\n"
                        " - Channel 0:\n"
                        "    Firmware : FW\n"
                        "    Version  : 1.0.0 build 1\n"
                        "    Date     : 02/03/2024\n" +
                        kEnd);
}

// A driver that writes only some fields: what it leaves unwritten shows the
// previous board's or the previous channel's values, except that the
// channel record starts from zero again for each board.
TEST_F(BoardChannelEnumTest, UnwrittenFieldsKeepWhatThePreviousRecordLeft) {
    // Replaces the fixture's hooks, so aBoards plays no part in this test.
    fake::Driver().hooks.xDriverEnumBoards = [](MORZ_HANDLE, uint32_t ulBoard, uint32_t, BoardInfoRecord* pt) {
        if (ulBoard == 0) {
            *pt = MakeBoard("first", "alias0", 11, 12, 13, 14, 15, 16);
            return 0u;
        }
        if (ulBoard == 1) {
            // Only the name and the DPM size are written for board 1. The alias, the numbers and
            // the channel count must still be those of board 0, which holds only if the demo
            // passes the same record again without clearing it.
            std::strncpy(pt->boardName, "second", sizeof(pt->boardName));
            pt->dpmSize = 32;
            return 0u;
        }
        return fake::kNoMoreItems;
    };
    fake::Driver().hooks.xDriverEnumChannels = [](MORZ_HANDLE, uint32_t, uint32_t ulChannel, uint32_t,
                                                  ChannelInfoRecord* pt) {
        if (ulChannel == 0) {
            // Writes the name alone, so the version and date show what the record held before the
            // call. On the second board they must be zeros again, not the major version 4 and
            // month 6 left by the first board's channel 1.
            std::strncpy(pt->fwName, "only a name", sizeof(pt->fwName));
            return 0u;
        }
        if (ulChannel == 1) {
            // The name is left alone here, so channel 1 repeats the text of channel 0.
            pt->fwMajor = 4;
            pt->fwMonth = 6;
            return 0u;
        }
        return fake::kNoMoreItems;
    };
    // One text serves both boards, which is what proves the fresh start: a record carried over
    // would print version 4.0.0 for channel 0 of the second board.
    const std::string zChannels =
        " - Channel 0:\n"
        "    Firmware : only a name\n"
        "    Version  : 0.0.0 build 0\n"
        "    Date     : 00/00/0000\n"
        " - Channel 1:\n"
        "    Firmware : only a name\n"
        "    Version  : 4.0.0 build 0\n"
        "    Date     : 06/00/0000\n";
    EXPECT_EQ(Run(), std::string(kBanner) +
                         "Found Board first\n"
                         " Alias        : alias0\n"
                         " DeviceNumber : 11\n"
                         " SerialNumber : 12\n"
                         " Board ID     : 13\n"
                         " System Error : 0x0000000E\n"
                         " Channels     : 15\n"
                         " DPM Size     : 16\n" +
                         zChannels +
                         "Found Board second\n"
                         " Alias        : alias0\n"
                         " DeviceNumber : 11\n"
                         " SerialNumber : 12\n"
                         " Board ID     : 13\n"
                         " System Error : 0x0000000E\n"
                         " Channels     : 15\n"
                         " DPM Size     : 32\n" +
                         zChannels + kEnd);
}

// Texts that fill their fields without a NUL print their full width and
// nothing of the bytes that follow them in the record.
TEST_F(BoardChannelEnumTest, FullWidthTextsPrintTheirWidthOnly) {
    BoardInfoRecord tBoard = MakeBoard("", "", 1, 2, 3, 0, 1, 64);
    // Overwrites the empty texts from MakeBoard up to the last byte, so no NUL is left inside
    // either field.
    std::memset(tBoard.boardName, 'N', sizeof(tBoard.boardName));
    std::memset(tBoard.boardAlias, 'A', sizeof(tBoard.boardAlias));
    // These are four bytes of 'A', the letter that fills the alias, so a print that ran on would
    // give more than 16 of them.
    tBoard.boardId = 0x41414141;  // text-like bytes right after the alias
    // The year 0x4646 is likewise two bytes of 'F', the letter that fills the firmware name.
    ChannelInfoRecord tChannel = MakeChannel("", 1, 2, 3, 4, 5, 6, 0x4646);
    std::memset(tChannel.fwName, 'F', sizeof(tChannel.fwName));
    aBoards.push_back({tBoard, {tChannel}});

    std::string zOut = Run();
    // The line break right after the sixteenth letter is part of the searched text, so one
    // character too many makes the search fail.
    EXPECT_NE(zOut.find("Found Board " + std::string(16, 'N') + "\n Alias        : " + std::string(16, 'A') + "\n"),
              std::string::npos)
        << zOut;
    EXPECT_NE(zOut.find("    Firmware : " + std::string(63, 'F') + "\n"), std::string::npos) << zOut;
}

}  // namespace

namespace {

// A driver that never refuses an index must not keep the report growing
// for ever: each list ends after ENUM_INDEX_LIMIT entries.
TEST_F(SystemTest, EnumerationOfADriverThatNeverRefusesEnds) {
    ASSERT_EQ(fake::BindFakeDriver(), 0u);
    // Both hooks succeed without writing anything, so the records print as the demo prepared them,
    // with empty texts and zeros.
    fake::Driver().hooks.xDriverEnumBoards = [](MORZ_HANDLE, uint32_t, uint32_t, BoardInfoRecord*) { return 0u; };
    fake::Driver().hooks.xDriverEnumChannels = [](MORZ_HANDLE, uint32_t, uint32_t, uint32_t, ChannelInfoRecord*) { return 0u; };
    // Reaching the limit is no error either: the demo still returns 0.
    EXPECT_EQ(BoardChannelEnumDemo(fake::kDriverHandle), 0u);
    EXPECT_EQ(fake::CallCount("xDriverEnumBoards"), ENUM_INDEX_LIMIT);
    // Each board gets a full channel list. The last index shown is 255, so the limit is 256, which
    // makes 256 * 256 = 65536 channel calls.
    EXPECT_EQ(fake::CallCount("xDriverEnumChannels"), ENUM_INDEX_LIMIT * ENUM_INDEX_LIMIT);
    std::string zOutput = fake::TakeOutput();
    EXPECT_NE(zOutput.find(" - Channel 255:\n"), std::string::npos);
    EXPECT_EQ(zOutput.find(" - Channel 256:\n"), std::string::npos);
    // The state line follows directly on channel 255, so the last board's list also ran to the
    // limit.
    std::string zEnd = " - Channel 255:\n    Firmware : \n    Version  : 0.0.0 build 0\n    Date     : 00/00/0000\n"
                       " State = 0x00000000\n----------------------------------------------------\n";
    // Must hold before the subtraction below: with a shorter output the unsigned difference would
    // wrap around and substr would throw.
    ASSERT_GE(zOutput.size(), zEnd.size());
    EXPECT_EQ(zOutput.substr(zOutput.size() - zEnd.size()), zEnd);
}

}  // namespace
