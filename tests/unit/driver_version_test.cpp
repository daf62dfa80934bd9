// DisplayDriverVersion against the fake driver: the version line, the
// failing calls, and texts that fill their fields without a NUL.
#include "demos/driver_version.h"
#include "demos/morz_demos.h"
#include "fixture.h"

#include <algorithm>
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

    // The texts that the fake driver writes, each with its NUL while it
    // fits its field; the record's bytes after the base text are 'X'.
    void SetTexts(const std::string& zBase, const std::string& zVersion) {
        fake::Driver().hooks.xDriverGetInformation = [zBase](MORZ_HANDLE h, uint32_t ulSize, DriverInfoRecord* pt) {
            EXPECT_EQ(h, fake::kDriverHandle);
            EXPECT_EQ(ulSize, 36u);
            std::memcpy(pt->baseVersion, zBase.c_str(), std::min(zBase.size() + 1, sizeof(pt->baseVersion)));
            std::memset(pt->abReserved32, 'X', sizeof(pt->abReserved32));
            return 0u;
        };
        fake::Driver().hooks.morZGetDriverVersion = [zVersion](char* sz, uint32_t ulSize) {
            EXPECT_EQ(ulSize, 32u);
            std::memcpy(sz, zVersion.c_str(), std::min<size_t>(zVersion.size() + 1, ulSize));
            return 0u;
        };
    }
};

// One line with both texts, then an empty line. A text that fills its
// field without a NUL prints its whole width and nothing beyond it.
TEST_F(DriverVersionTest, TheVersionLineShowsBothTextsUpToTheirFieldsEnd) {
    struct Case {
        const char* szName;
        std::string zBase, zVersion;
        std::string zLine;
    };
    const Case aCases[] = {
        {"texts", "Toolkit 2.0", "V1.2.3.4", "Driver Version: V1.2.3.4, based on Toolkit 2.0 \n\n"},
        {"empty texts", "", "", "Driver Version: , based on  \n\n"},
        {"full-width texts", std::string(32, 'B'), std::string(32, 'V'),
         "Driver Version: " + std::string(32, 'V') + ", based on " + std::string(32, 'B') + " \n\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        SetTexts(c.zBase, c.zVersion);
        DisplayDriverVersion(fake::kDriverHandle);
        EXPECT_EQ(fake::TakeOutput(), kBanner + c.zLine);
    }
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
