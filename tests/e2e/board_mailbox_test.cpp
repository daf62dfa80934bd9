// The simulated board's two mailboxes, the system device's and channel 0's,
// called through the driver's exports: a call that finds the send mailbox
// full or the receive mailbox empty fails only once its timeout has passed,
// and a confirmation goes back the way its request came.
#include "sim_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

using Handle = void*;

constexpr uint32_t kOk = 0;
constexpr uint32_t kErrSendTimeout = 0x800C0013;
constexpr uint32_t kErrReceiveTimeout = 0x800C0014;

struct Packet {  // 1596 bytes: ten header words and the data area
    uint32_t dest, src, destId, srcId, len, id, sta, cmd, ext, rout;
    uint8_t data[1556];
};
static_assert(sizeof(Packet) == 1596, "packet");

// One mailbox: its two entries and the handle they take.
struct Mailbox {
    const char* szName;
    Handle h = nullptr;
    uint32_t (*pfnPut)(Handle, void*, uint32_t) = nullptr;
    uint32_t (*pfnGet)(Handle, uint32_t, void*, uint32_t) = nullptr;
};

class BoardMailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Loaded()) << e2e::SimPath();
        auto pfnInit = lib.Entry<uint32_t (*)(void*)>("morZInitDriver");
        auto pfnDriverOpen = lib.Entry<uint32_t (*)(Handle*)>("xDriverOpen");
        auto pfnSysdeviceOpen = lib.Entry<uint32_t (*)(Handle, const char*, Handle*)>("xSysdeviceOpen");
        auto pfnChannelOpen = lib.Entry<uint32_t (*)(Handle, const char*, uint32_t, Handle*)>("xChannelOpen");
        tSystem.pfnPut = lib.Entry<uint32_t (*)(Handle, void*, uint32_t)>("xSysdevicePutPacket");
        tSystem.pfnGet = lib.Entry<uint32_t (*)(Handle, uint32_t, void*, uint32_t)>("xSysdeviceGetPacket");
        tChannel.pfnPut = lib.Entry<uint32_t (*)(Handle, void*, uint32_t)>("xChannelPutPacket");
        tChannel.pfnGet = lib.Entry<uint32_t (*)(Handle, uint32_t, void*, uint32_t)>("xChannelGetPacket");
        pfnSysdeviceClose = lib.Entry<uint32_t (*)(Handle)>("xSysdeviceClose");
        pfnChannelClose = lib.Entry<uint32_t (*)(Handle)>("xChannelClose");
        pfnDriverClose = lib.Entry<uint32_t (*)(Handle)>("xDriverClose");
        pfnDeinit = lib.Entry<uint32_t (*)()>("morZDeinitDriver");

        uint32_t aulInit[10] = {1, 15, 500};  // the program's init record
        ASSERT_EQ(pfnInit(aulInit), kOk);
        bInitialised = true;
        ASSERT_EQ(pfnDriverOpen(&hDriver), kOk);
        ASSERT_EQ(pfnSysdeviceOpen(hDriver, "morZ0", &tSystem.h), kOk);
        ASSERT_EQ(pfnChannelOpen(hDriver, "morZ0", 0, &tChannel.h), kOk);
    }

    void TearDown() override {
        if (!bInitialised) return;
        if (tChannel.h != nullptr) pfnChannelClose(tChannel.h);
        if (tSystem.h != nullptr) pfnSysdeviceClose(tSystem.h);
        if (hDriver != nullptr) pfnDriverClose(hDriver);
        pfnDeinit();
    }

    e2e::SimLibrary lib;
    bool bInitialised = false;
    Handle hDriver = nullptr;
    Mailbox tSystem{"system device"};
    Mailbox tChannel{"channel 0"};
    uint32_t (*pfnSysdeviceClose)(Handle) = nullptr;
    uint32_t (*pfnChannelClose)(Handle) = nullptr;
    uint32_t (*pfnDriverClose)(Handle) = nullptr;
    uint32_t (*pfnDeinit)() = nullptr;
};

int64_t MicrosecondsSince(std::chrono::steady_clock::time_point tStart) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart).count();
}

TEST_F(BoardMailboxTest, AFullOrEmptyMailboxFailsOnlyOnceTheTimeoutHasPassed) {
    constexpr uint32_t kTimeoutMs = 50;
    // The board's clock may round a time differently from ours by a little.
    constexpr int64_t kAtLeastUs = kTimeoutMs * 1000 - 1000;
    for (const Mailbox& m : {tSystem, tChannel}) {
        SCOPED_TRACE(m.szName);
        Packet tPacket = {};
        tPacket.cmd = 0x2E00;

        auto tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(m.pfnGet(m.h, sizeof(tPacket), &tPacket, kTimeoutMs), kErrReceiveTimeout);
        EXPECT_GE(MicrosecondsSince(tStart), kAtLeastUs) << "an empty receive mailbox";

        // Nobody fetches the confirmations: once a send has waited in vain,
        // the send mailbox stays full.
        int nSent = 0;
        while (nSent < 100 && m.pfnPut(m.h, &tPacket, 20) == kOk) nSent++;
        ASSERT_LT(nSent, 100) << "the send mailbox never filled";

        tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(m.pfnPut(m.h, &tPacket, kTimeoutMs), kErrSendTimeout);
        EXPECT_GE(MicrosecondsSince(tStart), kAtLeastUs) << "a full send mailbox";
    }
}

// The system device's confirmation is checked the same way beside its
// other mailbox rules (sim_board_test.cpp).
TEST_F(BoardMailboxTest, AChannelConfirmationGoesBackTheWayItsRequestCame) {
    Packet tRequest = {};
    tRequest.dest = 0x20;
    tRequest.src = 0x10;
    tRequest.destId = 3;
    tRequest.srcId = 4;
    tRequest.id = 99;
    tRequest.cmd = 0x2E00;
    tRequest.ext = 5;
    tRequest.rout = 6;
    ASSERT_EQ(tChannel.pfnPut(tChannel.h, &tRequest, 1000), kOk);

    Packet tConf;
    std::memset(&tConf, 0xCC, sizeof(tConf));
    ASSERT_EQ(tChannel.pfnGet(tChannel.h, sizeof(tConf), &tConf, 1000), kOk);
    EXPECT_EQ(tConf.dest, 0x10u);
    EXPECT_EQ(tConf.src, 0x20u);
    EXPECT_EQ(tConf.destId, 4u);
    EXPECT_EQ(tConf.srcId, 3u);
    EXPECT_EQ(tConf.id, 99u);
    EXPECT_EQ(tConf.cmd, 0x2E01u);
    EXPECT_EQ(tConf.ext, 5u);
    EXPECT_EQ(tConf.rout, 6u);
}

}  // namespace
