// DisplayDriverVersion against the fake driver: the version line, the
// failing calls, and texts that fill their fields without a NUL.
#include "demos/driver_version.h"
#include "demos/morz_demos.h"
#include "fixture.h"

#include <cstring>
#include <string>

namespace {

const char kBanner[] = "\n---------- Display Driver Version ----------\n";

class DriverVersionTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        SetTexts("Toolkit 2.0", "V1.2.3.4");
    }

    // The texts that the fake driver writes, each with its NUL.
    void SetTexts(const std::string& zBase, const std::string& zVersion) {
        fake::Driver().hooks.xDriverGetInformation = [zBase](MORZ_HANDLE h, uint32_t ulSize, DriverInfoRecord* pt) {
            EXPECT_EQ(h, fake::kDriverHandle);
            EXPECT_EQ(ulSize, 36u);
            std::memcpy(pt->baseVersion, zBase.c_str(), zBase.size() + 1);
            return 0u;
        };
        fake::Driver().hooks.morZGetDriverVersion = [zVersion](char* sz, uint32_t ulSize) {
            EXPECT_EQ(ulSize, 32u);
            std::memcpy(sz, zVersion.c_str(), zVersion.size() + 1);
            return 0u;
        };
    }
};

TEST_F(DriverVersionTest, PrintsOneVersionLineAndAnEmptyLine) {
    DisplayDriverVersion(fake::kDriverHandle);
    EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + "Driver Version: V1.2.3.4, based on Toolkit 2.0 \n\n");
}

TEST_F(DriverVersionTest, EmptyTextsStillPrintTheWholeLine) {
    SetTexts("", "");
    DisplayDriverVersion(fake::kDriverHandle);
    EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + "Driver Version: , based on  \n\n");
}

TEST_F(DriverVersionTest, FullWidthTextsPrintTheirWidthAndNothingBeyond) {
    fake::Driver().hooks.xDriverGetInformation = [](MORZ_HANDLE, uint32_t, DriverInfoRecord* pt) {
        std::memset(pt->baseVersion, 'B', sizeof(pt->baseVersion));
        std::memset(pt->abReserved32, 'X', sizeof(pt->abReserved32));
        return 0u;
    };
    fake::Driver().hooks.morZGetDriverVersion = [](char* sz, uint32_t ulSize) {
        std::memset(sz, 'V', ulSize);
        return 0u;
    };
    DisplayDriverVersion(fake::kDriverHandle);
    EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + "Driver Version: " + std::string(32, 'V') + ", based on " +
                                      std::string(32, 'B') + " \n\n");
}

TEST_F(DriverVersionTest, AFailingCallPrintsItsErrorLineOnly) {
    struct Case {
        const char* szEntry;
        uint32_t ulStatus;
        size_t nVersionCalls;
    };
    const Case aCases[] = {
        {"xDriverGetInformation", 0x800C0006, 0},
        {"morZGetDriverVersion", 0xC0000123, 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szEntry);
        fake::Driver().azCalls.clear();
        fake::FailCall(c.szEntry, c.ulStatus);
        DisplayDriverVersion(fake::kDriverHandle);
        char szError[96];
        std::snprintf(szError, sizeof(szError), "Error: 0x%X, <fake description of 0x%08X>\n", c.ulStatus, c.ulStatus);
        EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + szError);
        EXPECT_EQ(fake::CallCount("morZGetDriverVersion"), c.nVersionCalls);
    }
}

}  // namespace
