// The board's file system through the file services of the system device
// and the channel, in-process behind the exports: the power-on files, the
// round trip of a download and an upload, the board's limits and every
// refusal leaving the files as they were, transfers in board time with
// their progress, aborted by close and de-initialisation, and unrequested
// packets handed to the packet callback.
#include "sim_board.h"
#include "sim_files.h"
#include "sim_mailbox.h"
#include "sim_model.h"
#include "set_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::DirectoryEntry;
using sim::Handle;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirmware = sim::kFileModeFirmware;
constexpr uint32_t kConfig = sim::kFileModeConfiguration;
constexpr uint32_t kFile = sim::kFileModeFile;
constexpr uint32_t kSystem = sim::kFileAreaSystem;

// The cast truncates, so the result never exceeds the time that really passed, and a lower bound
// checked against it cannot pass too early.
int64_t MillisSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A pattern that shows misplaced data. Values wrap at 256: Bytes(3, 250) is 250, 1, 8. A shift by
// one chunk of 1556 bytes changes each byte by 1556 * 7 modulo 256, which is 140, so swapped or
// repeated chunks do not compare equal. Different seeds differ in every byte.
std::vector<uint8_t> Bytes(size_t n, uint8_t bSeed) {
    std::vector<uint8_t> ab(n);
    for (size_t i = 0; i < n; i++) ab[i] = static_cast<uint8_t>(i * 7 + bSeed);
    return ab;
}

// The exports take plain void pointers for names and data, so const arguments need the cast.
void* Pv(const void* pv) {
    return const_cast<void*>(pv);
}

// Turns a callback into the void pointer the exports expect. C++ has no static_cast from a
// function pointer to void*, so the bits are copied, which relies on both kinds of pointer having
// the same size.
template <typename TFn>
void* Fn(TFn pfn) {
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    return pv;
}

// What the progress callback saw.
struct ProgressCall {
    uint32_t ulDone, ulTotal;
    uint8_t bFinished;
    uint32_t ulStatus;
    // Whether the callback ran on the thread that the log holds as its caller.
    bool bOnCaller;
};
struct ProgressLog {
    // Set to the thread that creates the log. When another thread runs the transfer, it must store
    // its own id here first, or bOnCaller is false for each call.
    std::thread::id tCaller = std::this_thread::get_id();
    std::vector<ProgressCall> aCalls;
    std::function<void()> fnOnCall;   // run inside each call
};

// The call is recorded before the hook runs, so a hook that looks at aCalls.size() sees 1 during
// the first call. The log has no lock: the test reads it from another thread only after the
// transfer's future has delivered its result.
void OnProgress(uint32_t ulDone, uint32_t ulTotal, uint8_t bFinished, uint32_t ulStatus, void* pvUser) {
    ProgressLog* pLog = static_cast<ProgressLog*>(pvUser);
    pLog->aCalls.push_back({ulDone, ulTotal, bFinished, ulStatus, std::this_thread::get_id() == pLog->tCaller});
    if (pLog->fnOnCall) pLog->fnOnCall();
}

// A listing entry as the test compares it.
struct Listed {
    std::string zName;
    uint32_t ulSize;
    uint8_t bType;
    // Needed by EXPECT_EQ, both for single entries and for whole listings, where order counts too.
    bool operator==(const Listed& o) const { return zName == o.zName && ulSize == o.ulSize && bType == o.bType; }
};

// Gives each test a freshly initialised driver with power-on files and three open handles. Tests
// that need a slower mailbox de-initialise the driver and call Start again, which overwrites the
// handles of the first start.
class SimFilesTest : public ::testing::Test {
protected:
    // Power on with a mailbox latency (µs), the driver, system device and channel 0 open.
    void Start(const std::string& zLatencyUs = "0") {
        // The latency is in the environment before the driver initialises, and a test that wants
        // another one de-initialises first.
        SetEnv("MORZ_SIM_MBX_LATENCY_US", zLatencyUs);
        static char acInit[40];
        // A failed ASSERT leaves only Start, not its caller. When it happens within SetUp,
        // GoogleTest skips the test body.
        ASSERT_EQ(sim::morZInitDriver(acInit), sim::kOk);
        ASSERT_EQ(sim::xDriverOpen(&hDriver), sim::kOk);
        ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
        ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hChannel), sim::kOk);
    }
    void SetUp() override { Start(); }
    // Some tests have already de-initialised the driver when this runs, so the status is not
    // checked. The environment belongs to the whole process, hence the latency is cleared as well.
    void TearDown() override {
        sim::morZDeinitDriver();
        SetEnv("MORZ_SIM_MBX_LATENCY_US", "");
    }

    // Every file of an area, through the system device (or the channel).
    std::vector<Listed> List(uint32_t ulArea, bool bByChannel = false) {
        std::vector<Listed> a;
        // The record is both result and search state: find-next continues from what the previous
        // call left in it, so the same record goes into each call.
        DirectoryEntry t{};
        uint32_t ulStatus = bByChannel ? sim::xChannelFindFirstFile(hChannel, &t, nullptr, nullptr)
                                       : sim::xSysdeviceFindFirstFile(hSys, ulArea, &t, nullptr, nullptr);
        while (ulStatus == sim::kOk) {
            // The search for the NUL is bounded by the field, so a name that fills it completely
            // is still read correctly and nothing beyond it is touched.
            const void* pvEnd = std::memchr(t.szName, '\0', sizeof(t.szName));
            size_t nName = pvEnd ? static_cast<size_t>(static_cast<const char*>(pvEnd) - t.szName) : sizeof(t.szName);
            a.push_back({std::string(t.szName, nName), t.ulSize, t.bType});
            ulStatus = bByChannel ? sim::xChannelFindNextFile(hChannel, &t, nullptr, nullptr)
                                  : sim::xSysdeviceFindNextFile(hSys, ulArea, &t, nullptr, nullptr);
        }
        // The loop ends on any status but kOk; this tells the regular end of the listing from a
        // find that failed.
        EXPECT_EQ(ulStatus, sim::kErrNoMoreFiles);
        return a;
    }

    // Without a log no progress callback is passed. With one, the log is also the user pointer
    // that OnProgress gets back.
    uint32_t Download(uint32_t ulArea, uint32_t ulMode, const char* szName, const std::vector<uint8_t>& ab,
                      ProgressLog* pLog = nullptr) {
        return sim::xSysdeviceDownload(hSys, ulArea, ulMode, Pv(szName), Pv(ab.data()),
                                       static_cast<uint32_t>(ab.size()), pLog ? Fn(&OnProgress) : nullptr, nullptr,
                                       pLog);
    }

    // A file's bytes through the system device, in file mode.
    std::vector<uint8_t> Upload(uint32_t ulArea, const char* szName, uint32_t ulMode = kFile) {
        // Two steps: with no buffer and size 0, the first call reports the size needed, and the
        // second fetches the bytes. For config.cfg that is 40 and then 40 bytes. An empty file
        // already fits the first call, which answers kOk, and the result stays empty.
        uint32_t ulSize = 0;
        std::vector<uint8_t> ab;
        uint32_t ulStatus = sim::xSysdeviceUpload(hSys, ulArea, ulMode, Pv(szName), nullptr, &ulSize, nullptr,
                                                  nullptr, nullptr);
        if (ulStatus == sim::kErrBufferTooSmall) {
            ab.resize(ulSize);
            ulStatus = sim::xSysdeviceUpload(hSys, ulArea, ulMode, Pv(szName), ab.data(), &ulSize, nullptr, nullptr,
                                             nullptr);
        }
        EXPECT_EQ(ulStatus, sim::kOk) << szName;
        // The size reported by the last call must match the buffer, so a file that came back
        // shorter than announced is noticed.
        EXPECT_EQ(ulSize, ab.size());
        return ab;
    }

    // Every area's listing and contents, to show that a refusal changed nothing.
    std::vector<std::vector<uint8_t>> Snapshot() {
        // Two elements for each file, its name and then its contents, in listing order. The
        // power-on state gives 12 elements for six files, and a file added, removed, moved or
        // altered makes two snapshots differ.
        std::vector<std::vector<uint8_t>> a;
        for (uint32_t ulArea : {kSystem, 0u, 1u}) {
            for (const Listed& t : List(ulArea)) {
                a.push_back(std::vector<uint8_t>(t.zName.begin(), t.zName.end()));
                a.push_back(Upload(ulArea, t.zName.c_str()));
            }
        }
        return a;
    }

    Handle hDriver = nullptr;
    Handle hSys = nullptr;
    Handle hChannel = nullptr;
};

// A file shorter than a header gives an all-zero header, so the caller's comparison fails instead
// of reading past the end. Copying also avoids any demand on the alignment of the bytes.
sim::FirmwareImageHeader HeaderOf(const std::vector<uint8_t>& ab) {
    sim::FirmwareImageHeader t{};
    if (ab.size() >= sizeof(t)) std::memcpy(&t, ab.data(), sizeof(t));
    return t;
}

// ---- the power-on files -------------------------------------------------------

TEST_F(SimFilesTest, ThePowerOnFilesMatchTheBoardIdentity) {
    // The 56 bytes of board.cfg are the four lines checked below: 11 + 17 + 13 + 15, newlines
    // included.
    EXPECT_EQ(List(kSystem), (std::vector<Listed>{{"bootldr.fw", 24 * 1024, kFirmware},
                                                  {"board.cfg", 56, kConfig}}));
    EXPECT_EQ(List(0), (std::vector<Listed>{{"master.fw", 96 * 1024, kFirmware}, {"config.cfg", 40, kConfig}}));
    EXPECT_EQ(List(1), (std::vector<Listed>{{"device.fw", 96 * 1024, kFirmware}, {"config.cfg", 40, kConfig}}));
    // The channel sees its own area, the one the system device lists as its number.
    EXPECT_EQ(List(0, true), List(0));

    std::vector<uint8_t> abBoard = Upload(kSystem, "board.cfg", kConfig);
    EXPECT_EQ(std::string(abBoard.begin(), abBoard.end()),
              "name=morZ0\nalias=PressLine1\nserial=21774\ndevice=1251100\n");
    // Each channel's firmware image names the firmware and version that the
    // enumeration reports for that channel.
    for (uint32_t ulChannel : {0u, 1u}) {
        sim::ChannelInfoLayout tInfo{};
        ASSERT_EQ(sim::xDriverEnumChannels(hDriver, 0, ulChannel, sizeof(tInfo), &tInfo), sim::kOk);
        // Firmware mode is used on purpose: it also shows that the power-on images are of the
        // firmware kind, since a mode that does not fit the file's kind is refused.
        sim::FirmwareImageHeader t = HeaderOf(Upload(ulChannel, ulChannel == 0 ? "master.fw" : "device.fw", kFirmware));
        EXPECT_EQ(std::string(t.szName), std::string(tInfo.szFwName));
        // The unary plus passes a copy of the value. EXPECT_EQ would otherwise bind a reference to
        // the field itself, which a packed layout does not allow.
        EXPECT_EQ(+t.usMajor, +tInfo.usFwMajor);
        EXPECT_EQ(+t.usMinor, +tInfo.usFwMinor);
        EXPECT_EQ(+t.usRevision, +tInfo.usFwRevision);
        EXPECT_EQ(+t.usBuild, +tInfo.usFwBuild);
        EXPECT_EQ(+t.usYear, +tInfo.usFwYear);
        EXPECT_EQ(+t.ulImageSize, 96u * 1024);
    }
}

// ---- download and upload --------------------------------------------------------

TEST_F(SimFilesTest, ADownloadIsStoredReplacesItsNamesakeAndUploadsAsItWasWritten) {
    // Long enough for more than one chunk, with a shorter last one.
    std::vector<uint8_t> abFirst = Bytes(5000, 1);
    // Downloaded through the channel, seen through the system device.
    ASSERT_EQ(sim::xChannelDownload(hChannel, kFile, Pv("Notes.txt"), abFirst.data(), 5000, nullptr, nullptr,
                                    nullptr),
              sim::kOk);
    EXPECT_EQ(List(0).back(), (Listed{"Notes.txt", 5000, kFile}));
    EXPECT_EQ(Upload(0, "Notes.txt"), abFirst);

    // The same name in another case replaces it, keeps its place and its
    // first spelling, and takes the new kind.
    std::vector<uint8_t> abSecond = Bytes(70, 9);
    // Names match without regard to case. The listing afterwards still has three files, in the
    // same order and with the first spelling, while size and kind come from this download.
    ASSERT_EQ(Download(0, kConfig, "NOTES.TXT", abSecond), sim::kOk);
    EXPECT_EQ(List(0), (std::vector<Listed>{{"master.fw", 96 * 1024, kFirmware},
                                            {"config.cfg", 40, kConfig},
                                            {"Notes.txt", 70, kConfig}}));
    // Larger than the 70-byte file and filled with 0xEE, so that the bytes behind the file show
    // whether the upload wrote too far.
    std::vector<uint8_t> ab(100, 0xEE);
    uint32_t ulSize = static_cast<uint32_t>(ab.size());
    ASSERT_EQ(sim::xChannelUpload(hChannel, kConfig, Pv("notes.txt"), ab.data(), &ulSize, nullptr, nullptr, nullptr),
              sim::kOk);
    // The size goes in as the capacity, 100, and comes back as the file's length.
    EXPECT_EQ(ulSize, 70u);
    EXPECT_EQ(std::vector<uint8_t>(ab.begin(), ab.begin() + 70), abSecond);
    EXPECT_EQ(ab[70], 0xEE) << "written beyond the file";

    // An empty file, with no data pointer at all.
    ASSERT_EQ(sim::xSysdeviceDownload(hSys, kSystem, kFile, Pv("empty"), nullptr, 0, nullptr, nullptr, nullptr),
              sim::kOk);
    EXPECT_EQ(List(kSystem).back(), (Listed{"empty", 0, kFile}));
    ulSize = 0;
    // A null buffer with size 0 is enough here because nothing has to be copied. The same call for
    // a file with contents answers kErrBufferTooSmall, which the Upload helper relies on.
    EXPECT_EQ(sim::xSysdeviceUpload(hSys, kSystem, kFile, Pv("empty"), nullptr, &ulSize, nullptr, nullptr, nullptr),
              sim::kOk);
}

// Two views are compared: the stored image, read back through the file services, and the running
// firmware, reported by the enumeration. The download may change only the first, from version 3 to
// 4.
TEST_F(SimFilesTest, AFirmwareDownloadStoresTheImageButTheRunningFirmwareStays) {
    std::vector<uint8_t> abImage = Upload(0, "master.fw", kFirmware);
    sim::FirmwareImageHeader t = HeaderOf(abImage);
    t.usMajor = 4;
    // The header is at the very start of the image, so the patched copy goes back to offset 0; the
    // length stays the same and the image remains acceptable.
    std::memcpy(abImage.data(), &t, sizeof(t));
    ASSERT_EQ(sim::xChannelDownload(hChannel, kFirmware, Pv("master.fw"), abImage.data(),
                                    static_cast<uint32_t>(abImage.size()), nullptr, nullptr, nullptr),
              sim::kOk);
    EXPECT_EQ(+HeaderOf(Upload(0, "master.fw")).usMajor, 4);
    sim::ChannelInfoLayout tInfo{};
    ASSERT_EQ(sim::xDriverEnumChannels(hDriver, 0, 0, sizeof(tInfo), &tInfo), sim::kOk);
    EXPECT_EQ(+tInfo.usFwMajor, 3) << "only a reset starts the new firmware";
}

// ---- refusals --------------------------------------------------------------------

TEST_F(SimFilesTest, ARefusedDownloadAnswersTheBoardsStatusAndChangesNoFile) {
    std::vector<uint8_t> abImage = Upload(0, "master.fw", kFirmware);
    std::vector<uint8_t> abForeign = abImage;
    sim::FirmwareImageHeader tForeign = HeaderOf(abForeign);
    // Flips a single bit of the device class. Size and all other fields remain those of a valid
    // image, so the class alone must cause the refusal.
    tForeign.usDeviceClass ^= 0x40;
    std::memcpy(abForeign.data(), &tForeign, sizeof(tForeign));
    // The header still announces 96 KiB, 98304 bytes, but only 98303 are passed.
    std::vector<uint8_t> abTruncated(abImage.begin(), abImage.end() - 1);
    std::vector<uint8_t> abSmall = Bytes(10, 3);
    // A name of 16 characters with no NUL anywhere after it.
    const char acLong[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};

    // One refused download and its status. pvName is untyped so that a row can pass a null pointer
    // or characters without a terminating NUL.
    struct Case {
        const char* szWhat;
        uint32_t ulArea, ulMode;
        const void* pvName;
        const void* pvData;
        uint32_t ulSize;
        uint32_t ulStatus;
    };
    const Case aCases[] = {
        {"null name", 0, kFile, nullptr, abSmall.data(), 10, sim::kErrInvalidParameter},
        {"empty name", 0, kFile, "", abSmall.data(), 10, sim::kErrInvalidFileName},
        {"16 characters", 0, kFile, acLong, abSmall.data(), 10, sim::kErrInvalidFileName},
        {"a slash", 0, kFile, "cfg/x", abSmall.data(), 10, sim::kErrInvalidFileName},
        {"a blank", 0, kFile, "a b", abSmall.data(), 10, sim::kErrInvalidFileName},
        {"a leading dot", 0, kFile, ".cfg", abSmall.data(), 10, sim::kErrInvalidFileName},
        {"mode 0", 0, 0, "x.bin", abSmall.data(), 10, sim::kErrUnknownTransferMode},
        {"mode 4", 0, 4, "x.bin", abSmall.data(), 10, sim::kErrUnknownTransferMode},
        {"null data", 0, kFile, "x.bin", nullptr, 10, sim::kErrInvalidParameter},
        // The size is refused before a byte is read: the 10 bytes given are never overrun.
        {"256 KiB + 1", 0, kFile, "x.bin", abSmall.data(), sim::kFileSizeMax + 1, sim::kErrFileTooLarge},
        {"firmware mode, no image", 0, kFirmware, "master.fw", abSmall.data(), 10, sim::kErrInvalidFirmwareImage},
        {"firmware of another board", 0, kFirmware, "master.fw", abForeign.data(),
         static_cast<uint32_t>(abForeign.size()), sim::kErrInvalidFirmwareImage},
        {"truncated image", 0, kFirmware, "master.fw", abTruncated.data(), static_cast<uint32_t>(abTruncated.size()),
         sim::kErrInvalidFirmwareImage},
        {"channel 2", 2, kFile, "x.bin", abSmall.data(), 10, sim::kErrInvalidChannel},
        {"area 0xFFFFFFFE", 0xFFFFFFFE, kFile, "x.bin", abSmall.data(), 10, sim::kErrInvalidChannel},
    };
    // One snapshot serves for all rows: had any of them stored, replaced or damaged a file, the
    // comparison after the loop would fail.
    std::vector<std::vector<uint8_t>> aBefore = Snapshot();
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(sim::xSysdeviceDownload(hSys, c.ulArea, c.ulMode, Pv(c.pvName), Pv(c.pvData), c.ulSize, nullptr,
                                          nullptr, nullptr),
                  c.ulStatus);
        // The channel entry has no area parameter and works on channel 0 here, so only rows for
        // area 0 can be repeated through it. Both entries must answer alike.
        if (c.ulArea == 0) {
            EXPECT_EQ(sim::xChannelDownload(hChannel, c.ulMode, Pv(c.pvName), Pv(c.pvData), c.ulSize, nullptr,
                                            nullptr, nullptr),
                      c.ulStatus);
        }
    }
    EXPECT_EQ(Snapshot(), aBefore);
}

TEST_F(SimFilesTest, UploadAndFindRefuseWhatTheirContractsExclude) {
    std::vector<uint8_t> ab(64, 0xA5);
    uint32_t ulSize = 64;
    // Leaves out the callbacks, which play no part in these refusals.
    auto Up = [&](uint32_t ulArea, uint32_t ulMode, const char* szName, void* pvData, uint32_t* pulSize) {
        return sim::xSysdeviceUpload(hSys, ulArea, ulMode, Pv(szName), pvData, pulSize, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(Up(0, kFile, "nothing.bin", ab.data(), &ulSize), sim::kErrFileNotFound);
    EXPECT_EQ(Up(kSystem, kFile, "master.fw", ab.data(), &ulSize), sim::kErrFileNotFound) << "another area's file";
    // Configuration and firmware mode demand a file of that kind, while file mode reads either, as
    // the Upload helper does by default.
    EXPECT_EQ(Up(0, kFirmware, "config.cfg", ab.data(), &ulSize), sim::kErrFileKindMismatch);
    EXPECT_EQ(Up(0, kConfig, "master.fw", ab.data(), &ulSize), sim::kErrFileKindMismatch);
    EXPECT_EQ(Up(0, 7, "config.cfg", ab.data(), &ulSize), sim::kErrUnknownTransferMode);
    EXPECT_EQ(Up(0, kFile, "config.cfg", ab.data(), nullptr), sim::kErrInvalidParameter);
    EXPECT_EQ(Up(0, kFile, "config.cfg", nullptr, &ulSize), sim::kErrInvalidParameter);
    EXPECT_EQ(Up(3, kFile, "config.cfg", ab.data(), &ulSize), sim::kErrInvalidChannel);
    // Too small a buffer gets nothing but the size it needs.
    ulSize = 39;
    EXPECT_EQ(Up(0, kFile, "config.cfg", ab.data(), &ulSize), sim::kErrBufferTooSmall);
    EXPECT_EQ(ulSize, 40u);
    // The buffer kept its fill through all the calls above, so no refused upload wrote even a part
    // of a file.
    EXPECT_EQ(ab, std::vector<uint8_t>(64, 0xA5));

    DirectoryEntry t{};
    EXPECT_EQ(sim::xChannelFindFirstFile(hChannel, nullptr, nullptr, nullptr), sim::kErrInvalidParameter);
    EXPECT_EQ(sim::xSysdeviceFindFirstFile(hSys, 2, &t, nullptr, nullptr), sim::kErrInvalidChannel);
    // A find-next needs the search state of a find-first of the same area.
    EXPECT_EQ(sim::xChannelFindNextFile(hChannel, &t, nullptr, nullptr), sim::kErrInvalidParameter);
    // Starts a search in the system area. The channel and area 1 must both refuse to continue it,
    // and the refusals must not damage it: the find-next after them still delivers the second
    // file, board.cfg.
    ASSERT_EQ(sim::xSysdeviceFindFirstFile(hSys, kSystem, &t, nullptr, nullptr), sim::kOk);
    EXPECT_EQ(sim::xChannelFindNextFile(hChannel, &t, nullptr, nullptr), sim::kErrInvalidParameter);
    EXPECT_EQ(sim::xSysdeviceFindNextFile(hSys, 1, &t, nullptr, nullptr), sim::kErrInvalidParameter);
    ASSERT_EQ(sim::xSysdeviceFindNextFile(hSys, kSystem, &t, nullptr, nullptr), sim::kOk);
    EXPECT_STREQ(t.szName, "board.cfg");
    // Past the end the record stays as it was.
    DirectoryEntry tLast = t;
    EXPECT_EQ(sim::xSysdeviceFindNextFile(hSys, kSystem, &t, nullptr, nullptr), sim::kErrNoMoreFiles);
    EXPECT_EQ(std::memcmp(&t, &tLast, sizeof(t)), 0);
}

TEST_F(SimFilesTest, HandlesThatAreNotOpenAndADriverNotInitialisedAreRefused) {
    DirectoryEntry t{};
    std::vector<uint8_t> ab = Bytes(8, 0);
    uint32_t ulSize = 8;
    // All eight entries with the handle given; each must answer ulStatus.
    auto Expect = [&](Handle hS, Handle hC, uint32_t ulStatus) {
        EXPECT_EQ(sim::xSysdeviceFindFirstFile(hS, 0, &t, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xSysdeviceFindNextFile(hS, 0, &t, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xSysdeviceDownload(hS, 0, kFile, Pv("a"), ab.data(), 8, nullptr, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xSysdeviceUpload(hS, 0, kFile, Pv("config.cfg"), ab.data(), &ulSize, nullptr, nullptr,
                                        nullptr),
                  ulStatus);
        EXPECT_EQ(sim::xChannelFindFirstFile(hC, &t, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xChannelFindNextFile(hC, &t, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xChannelDownload(hC, kFile, Pv("a"), ab.data(), 8, nullptr, nullptr, nullptr), ulStatus);
        EXPECT_EQ(sim::xChannelUpload(hC, kFile, Pv("config.cfg"), ab.data(), &ulSize, nullptr, nullptr, nullptr),
                  ulStatus);
    };
    {
        SCOPED_TRACE("each the other's kind");
        // Both handles are open, but each belongs to the other kind of entry. Being valid
        // somewhere is not enough.
        Expect(hChannel, hSys, sim::kErrInvalidHandle);
    }
    {
        SCOPED_TRACE("closed");
        ASSERT_EQ(sim::xChannelClose(hChannel), sim::kOk);
        ASSERT_EQ(sim::xSysdeviceClose(hSys), sim::kOk);
        Expect(hSys, hChannel, sim::kErrInvalidHandle);
    }
    {
        SCOPED_TRACE("not initialised");
        ASSERT_EQ(sim::morZDeinitDriver(), sim::kOk);
        // The handles were closed before, yet the status is now kErrNotInitialized: the check of
        // the driver's state comes before the check of the handle.
        Expect(hSys, hChannel, sim::kErrNotInitialized);
    }
}

// ---- the board's limits ---------------------------------------------------------

TEST_F(SimFilesTest, ALockedConfigurationRefusesANewConfigurationOfThatChannelOnly) {
    std::vector<uint8_t> abOld = Upload(0, "config.cfg");
    // The second argument is 1 to lock and 0 to unlock. The lock must hold on both ways to the
    // file, the system device's and the channel's own.
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 1, nullptr, 0), sim::kOk);
    std::vector<uint8_t> abNew = Bytes(64, 3);
    EXPECT_EQ(Download(0, kConfig, "config.cfg", abNew), sim::kErrConfigLocked);
    EXPECT_EQ(sim::xChannelDownload(hChannel, kConfig, Pv("config.cfg"), abNew.data(),
                                    static_cast<uint32_t>(abNew.size()), nullptr, nullptr, nullptr),
              sim::kErrConfigLocked);
    // Reading goes on under the lock, and the refused downloads left the old bytes in place.
    EXPECT_EQ(Upload(0, "config.cfg"), abOld);
    EXPECT_EQ(Download(0, kFile, "notes.txt", abNew), sim::kOk) << "a plain file is no configuration";
    EXPECT_EQ(Download(1, kConfig, "config.cfg", abNew), sim::kOk) << "the lock is channel 0's";
    EXPECT_EQ(Download(kSystem, kConfig, "board.cfg", abNew), sim::kOk) << "the system area has no lock";

    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 0, nullptr, 0), sim::kOk);
    // The same download that was refused before now succeeds, so the lock was the only obstacle.
    EXPECT_EQ(Download(0, kConfig, "config.cfg", abNew), sim::kOk);
    EXPECT_EQ(Upload(0, "config.cfg"), abNew);
}

TEST_F(SimFilesTest, AFullAreaOrVolumeRefusesANewFileButTheOldFileStays) {
    // Eight files to an area: six more beside the two of the system area.
    std::vector<uint8_t> abSmall = Bytes(100, 5);
    // f0 to f5 bring the system area to its eight files.
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(Download(kSystem, kFile, ("f" + std::to_string(i)).c_str(), abSmall), sim::kOk);
    }
    EXPECT_EQ(Download(kSystem, kFile, "ninth", abSmall), sim::kErrTooManyFiles);
    // F0 counts as f0 because names ignore case, so the full area still takes it, even with a
    // larger size.
    EXPECT_EQ(Download(kSystem, kFile, "F0", Bytes(200, 6)), sim::kOk) << "replacing needs no new place";
    EXPECT_EQ(List(kSystem).size(), 8u);

    // The volume holds 1 MiB: three more files of 256 KiB leave less than 64 KiB.
    std::vector<uint8_t> abLarge = Bytes(sim::kFileSizeMax, 7);
    // The power-on files take 24 + 96 + 96 = 216 KiB and a few bytes, the three large files 768
    // KiB. About 40 KiB of the 1024 remain, too little for the 64 KiB configuration below.
    for (const char* sz : {"big1", "big2", "big3"}) ASSERT_EQ(Download(1, kFile, sz, abLarge), sim::kOk) << sz;
    std::vector<uint8_t> abOld = Upload(0, "config.cfg");
    EXPECT_EQ(Download(0, kConfig, "config.cfg", Bytes(64 * 1024, 8)), sim::kErrFileSystemFull);
    // The room is checked before the old file is given up, so a refused replacement does not cost
    // the channel its configuration.
    EXPECT_EQ(Upload(0, "config.cfg"), abOld);
    // Replacing a large file with one as large fits: its own bytes count as free.
    EXPECT_EQ(Download(1, kFile, "big3", Bytes(sim::kFileSizeMax, 9)), sim::kOk);
    EXPECT_EQ(Upload(1, "big3"), Bytes(sim::kFileSizeMax, 9));
}

TEST_F(SimFilesTest, OfTwoDownloadsThatEachFitAloneTheOneStoredSecondFindsTheVolumeFull) {
    sim::morZDeinitDriver();
    // With 2 ms for each chunk, a file of 256 KiB, 169 chunks, takes about a third of a second, so
    // the two transfers overlap.
    Start("2000");
    // Two files of 256 KiB leave less than 512 KiB of the volume.
    std::vector<uint8_t> abLarge = Bytes(sim::kFileSizeMax, 7);
    // 216 KiB of power-on files and 512 KiB here leave a little under 296 KiB: room for one more
    // file of 256 KiB, but not for two.
    for (const char* sz : {"big1", "big2"}) ASSERT_EQ(Download(1, kFile, sz, abLarge), sim::kOk) << sz;
    // Both fit when they begin (A waits in its first progress call until B
    // has begun too); the one that ends first takes the room.
    ProgressLog tLogA, tLogB;
    // Set on B's thread and polled on A's, hence atomic.
    std::atomic<bool> bBegun{false};
    std::future<uint32_t> fB;
    tLogA.fnOnCall = [&] {
        // OnProgress has already recorded the current call, so 1 means the first. Without this
        // check each chunk of A would start another B.
        if (tLogA.aCalls.size() != 1) return;
        // launch::async is essential: a deferred task would start only at fB.get(), and A would
        // wait in its callback forever.
        fB = std::async(std::launch::async, [&] {
            // The log was created on the test's thread, but this thread makes the call.
            tLogB.tCaller = std::this_thread::get_id();
            uint32_t ulB = sim::xChannelDownload(hChannel, kFile, Pv("b.bin"), abLarge.data(),
                                                 static_cast<uint32_t>(abLarge.size()), Fn(&OnProgress), nullptr,
                                                 &tLogB);
            bBegun = true;   // a refusal at once must not leave A waiting
            return ulB;
        });
        while (!bBegun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // B's first progress call proves that it was not refused at the start, so from here on both
    // transfers are under way.
    tLogB.fnOnCall = [&] { bBegun = true; };
    uint32_t ulA = Download(0, kFile, "a.bin", abLarge, &tLogA);
    ASSERT_TRUE(fB.valid());
    // get() waits for B to end, so tLogB can be read afterwards without a lock.
    uint32_t aulStatus[] = {ulA, fB.get()};
    // Either transfer may win; sorting makes the checks independent of which one does.
    std::sort(std::begin(aulStatus), std::end(aulStatus));
    EXPECT_EQ(aulStatus[0], sim::kOk);
    EXPECT_EQ(aulStatus[1], sim::kErrFileSystemFull);
    for (ProgressLog* p : {&tLogA, &tLogB}) {
        ASSERT_FALSE(p->aCalls.empty());
        EXPECT_EQ(p->aCalls.back().bFinished, 1);
        // The loser too has moved all its bytes. The lack of room shows only when the file is to
        // be stored, so a start that was accepted does not guarantee success.
        EXPECT_EQ(p->aCalls.back().ulDone, sim::kFileSizeMax);
    }
    // The two power-on files of channel 0 and the winner.
    EXPECT_EQ(List(0).size(), 3u) << "one of the two stored";
}

// ---- transfers in board time ------------------------------------------------------

TEST_F(SimFilesTest, ATransferTakesAMailboxLatencyPerChunkAndReportsItsProgressOnTheCallersThread) {
    sim::morZDeinitDriver();
    Start("20000");
    // 5000 bytes are four chunks of at most 1556 bytes.
    std::vector<uint8_t> ab = Bytes(5000, 2);
    ProgressLog tLog;
    auto t = Clock::now();
    ASSERT_EQ(Download(0, kFile, "data.bin", ab, &tLog), sim::kOk);
    EXPECT_GE(MillisSince(t), 80);
    ASSERT_EQ(tLog.aCalls.size(), 4u);
    // The count is cumulative and includes the chunk just moved. The last step is only 332 bytes,
    // from 4668 to 5000.
    uint32_t aulDone[] = {1556, 3112, 4668, 5000};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(tLog.aCalls[i].ulDone, aulDone[i]);
        EXPECT_EQ(tLog.aCalls[i].ulTotal, 5000u);
        // Only the last call is marked finished, and it arrives with the last chunk instead of as
        // an extra call.
        EXPECT_EQ(tLog.aCalls[i].bFinished, i == 3 ? 1 : 0);
        EXPECT_EQ(tLog.aCalls[i].ulStatus, sim::kOk);
        EXPECT_TRUE(tLog.aCalls[i].bOnCaller);
    }

    ProgressLog tUpLog;
    std::vector<uint8_t> abBack(5000);
    uint32_t ulSize = 5000;
    t = Clock::now();
    ASSERT_EQ(sim::xChannelUpload(hChannel, kFile, Pv("data.bin"), abBack.data(), &ulSize, Fn(&OnProgress), nullptr,
                                  &tUpLog),
              sim::kOk);
    EXPECT_GE(MillisSince(t), 80);
    EXPECT_EQ(abBack, ab);
    ASSERT_EQ(tUpLog.aCalls.size(), 4u);
    EXPECT_EQ(tUpLog.aCalls.back().bFinished, 1);

    // A find is one exchange.
    DirectoryEntry tEntry{};
    t = Clock::now();
    ASSERT_EQ(sim::xChannelFindFirstFile(hChannel, &tEntry, nullptr, nullptr), sim::kOk);
    EXPECT_GE(MillisSince(t), 20);
}

// Ends a running download in three ways from another thread. Each must make the blocked call
// return kErrAborted after a final progress call, and must leave the stored configuration alone.
// The driver restarts for each way, so none depends on the one before.
TEST_F(SimFilesTest, CloseDeinitialisationOrResetAbortsATransferAndTheOldFileStays) {
    enum class By { kClose, kDeinit, kReset };
    for (By eBy : {By::kClose, By::kDeinit, By::kReset}) {
        SCOPED_TRACE(eBy == By::kClose ? "close" : eBy == By::kDeinit ? "de-init" : "reset");
        sim::morZDeinitDriver();
        Start("20000");
        std::vector<uint8_t> abOld = Upload(0, "config.cfg");
        // 100 chunks: two seconds of board time.
        std::vector<uint8_t> ab = Bytes(100 * sim::kFileChunkSize, 4);
        ProgressLog tLog;
        auto fDownload = std::async(std::launch::async, [&] {
            tLog.tCaller = std::this_thread::get_id();
            return sim::xChannelDownload(hChannel, kConfig, Pv("config.cfg"), ab.data(),
                                         static_cast<uint32_t>(ab.size()), Fn(&OnProgress), nullptr, &tLog);
        });
        // At 20 ms a chunk, about five of the 100 are done by now: the transfer is surely neither
        // finished nor likely to be still starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (eBy == By::kDeinit) {
            ASSERT_EQ(sim::morZDeinitDriver(), sim::kOk);
        } else if (eBy == By::kClose) {
            ASSERT_EQ(sim::xChannelClose(hChannel), sim::kOk);
        } else {
            // The abort is called directly for channel 0, with the board mutex held around it. The
            // block releases the lock before the test waits; holding it longer could block the
            // transfer that is meant to end.
            sim::BoardLock lk(sim::BoardMutex());
            sim::AbortFileTransfers(0);
        }
        // The limit turns a transfer that never ends into a failure. It is far longer than the two
        // seconds of an undisturbed one, so the status below has to tell whether the abort worked.
        ASSERT_EQ(fDownload.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the transfer went on";
        EXPECT_EQ(fDownload.get(), sim::kErrAborted);
        ASSERT_FALSE(tLog.aCalls.empty());
        EXPECT_EQ(tLog.aCalls.back().bFinished, 1);
        EXPECT_EQ(tLog.aCalls.back().ulStatus, sim::kErrAborted);
        // Less than the whole file was moved, so the abort came in the middle and not after the
        // last chunk.
        EXPECT_LT(tLog.aCalls.back().ulDone, ab.size());
        // De-initialisation has also ended the system device handle that Upload needs. After a
        // close only the channel handle is gone, so the file can still be read.
        if (eBy != By::kDeinit) {
            EXPECT_EQ(Upload(0, "config.cfg"), abOld);
        }
        if (eBy == By::kReset) {
            // An abort must not stick to the channel: the next download starts normally.
            std::vector<uint8_t> abSmall = Bytes(10, 1);
            EXPECT_EQ(Download(0, kFile, "after.bin", abSmall), sim::kOk) << "only the running transfer ended";
        }
    }
}

// Closes the channel from inside its own transfer, on the same thread. This works only if the
// callback runs without anything held that xChannelClose has to wait for.
TEST_F(SimFilesTest, AProgressCallbackThatClosesTheHandleEndsTheTransfer) {
    std::vector<uint8_t> ab = Bytes(10 * sim::kFileChunkSize, 4);
    ProgressLog tLog;
    Handle h = hChannel;
    tLog.fnOnCall = [&tLog, h] {
        // Only the second call closes, so the handle is closed once, even though the hook runs
        // again for the final call.
        if (tLog.aCalls.size() == 2) sim::xChannelClose(h);
    };
    EXPECT_EQ(sim::xChannelDownload(hChannel, kFile, Pv("part.bin"), ab.data(), static_cast<uint32_t>(ab.size()),
                                    Fn(&OnProgress), nullptr, &tLog),
              sim::kErrAborted);
    // Two calls for chunks and a third that reports the abort. The other eight of the ten chunks
    // are never moved.
    ASSERT_EQ(tLog.aCalls.size(), 3u);
    EXPECT_EQ(tLog.aCalls[2].ulStatus, sim::kErrAborted);
    EXPECT_EQ(List(0).size(), 2u) << "nothing stored";
}

// ---- unrequested packets ----------------------------------------------------------

struct PacketLog {
    std::vector<sim::PacketHeader> aHeaders;
};

// Copies the header while the call lasts and keeps no pointer to the packet, so the log does not
// depend on how long the packet lives.
void OnPacket(const void* pvPacket, void* pvUser) {
    sim::PacketHeader t{};
    std::memcpy(&t, pvPacket, sizeof(t));
    static_cast<PacketLog*>(pvUser)->aHeaders.push_back(t);
}

TEST_F(SimFilesTest, UnfetchedConfirmationsGoToThePacketCallbackOrStayInTheMailbox) {
    // Room for the header and the largest data part, as the same buffer serves for sending and
    // receiving.
    uint8_t abPacket[sim::kPacketHeaderSize + sim::kPacketDataSize] = {};
    sim::PacketHeader tRequest{};
    // An arbitrary id, by which the confirmation is recognised in the callback.
    tRequest.ulId = 77;
    tRequest.ulCmd = 0x40;
    std::memcpy(abPacket, &tRequest, sizeof(tRequest));
    DirectoryEntry tEntry{};

    // Without a callback the confirmation waits for the host's own get.
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, abPacket, 100), sim::kOk);
    ASSERT_EQ(sim::xChannelFindFirstFile(hChannel, &tEntry, nullptr, nullptr), sim::kOk);
    // The find in between has used the same channel but left the confirmation alone, so the get
    // still finds it.
    ASSERT_EQ(sim::xChannelGetPacket(hChannel, sizeof(abPacket), abPacket, 1000), sim::kOk);

    // With one, a transfer hands it over: the host's get then finds none.
    PacketLog tLog;
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, abPacket, 100), sim::kOk);
    // A get with size 0 waits for the packet and refuses it without taking it out. This makes sure
    // the confirmation is in the mailbox before the find runs, so the callback is bound to see it.
    ASSERT_EQ(sim::xChannelGetPacket(hChannel, 0, abPacket, 1000), sim::kErrBufferTooSmall) << "it has landed";
    ASSERT_EQ(sim::xChannelFindFirstFile(hChannel, &tEntry, Fn(&OnPacket), &tLog), sim::kOk);
    ASSERT_EQ(tLog.aHeaders.size(), 1u);
    EXPECT_EQ(+tLog.aHeaders[0].ulId, 77u);
    EXPECT_EQ(+tLog.aHeaders[0].ulCmd, 0x41u);
    // The packet was handed over, not copied: it reaches either the callback or the host's get,
    // never both. Timeout 0 suffices, since nothing more is expected.
    EXPECT_EQ(sim::xChannelGetPacket(hChannel, sizeof(abPacket), abPacket, 0), sim::kErrReceiveTimeout);

    // The system device's mailbox for a system device call.
    ASSERT_EQ(sim::xSysdevicePutPacket(hSys, abPacket, 100), sim::kOk);
    std::vector<uint8_t> ab = Bytes(10, 1);
    ASSERT_EQ(sim::xSysdeviceDownload(hSys, kSystem, kFile, Pv("x"), ab.data(), 10, nullptr, Fn(&OnPacket), &tLog),
              sim::kOk);
    // The log is shared with the channel part above, so 2 means one packet from each mailbox.
    EXPECT_EQ(tLog.aHeaders.size(), 2u);
}

}  // namespace
