// A mailbox of the dual-port memory and the firmware behind it, shared by
// the system device and the communication channels.
//
// The host puts a request into the send mailbox (one packet). The firmware
// takes it when it is idle and has room for the answer (TX_MBX_EMPTY),
// works on it for the answer latency, and then puts the confirmation into
// the receive mailbox (one packet; RX_MBX_FULL when it lands there) or,
// while that is still full, into its own queue of answers of a set depth.
// While the firmware is busy or its queue is full, the next request stays in
// the send mailbox and a further put waits for it to be taken, up to its
// timeout. Every step happens at a board time; the confirmation keeps the
// time it landed, so that a waiting get can tell whether it came in time.
#pragma once

#include "sim_firmware.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

constexpr uint32_t kPacketHeaderSize = 40;
constexpr uint32_t kPacketDataSize = 1556;

#pragma pack(push, 1)
struct PacketHeader {
    uint32_t ulDest, ulSrc, ulDestId, ulSrcId, ulLen, ulId, ulSta, ulCmd, ulExt, ulRout;
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == kPacketHeaderSize, "packet header is 40 bytes");

// A packet as the mailbox keeps it: the header and its len data bytes.
struct MailboxPacket {
    PacketHeader tHeader{};
    std::vector<uint8_t> abData;
    int64_t llAt = 0;   // board time it entered its current place
};

// The firmware's answer to one request (a confirmation).
using AnswerFn = MailboxPacket (*)(uint32_t ulUnit, const MailboxPacket& tRequest);

// The confirmation's routing: addressed back to the sender, naming the
// request by id and command (the command with its answer bit set).
MailboxPacket ConfirmationOf(const MailboxPacket& tRequest);

struct Mailbox {
    // Set at power-on.
    uint32_t ulUnit = 0;
    AnswerFn pfnAnswer = nullptr;
    TimerKind eTimer = TimerKind::kSysdevMailbox;
    int64_t llLatencyUs = 0;
    uint32_t ulQueueDepth = 0;            // answers the firmware holds beyond the receive mailbox
    bool bNotify = false;                 // raise the channel's mailbox notifications
    uint32_t ulBoard = 0, ulChannel = 0;  // the channel, when bNotify
    const char* szName = "";              // for the trace

    std::deque<MailboxPacket> aSend;      // the send mailbox: at most one request
    std::deque<MailboxPacket> aQueue;     // answers waiting for the receive mailbox
    std::deque<MailboxPacket> aRecv;      // the receive mailbox: at most one confirmation
    bool bBusy = false;                   // working on tInWork until llDue
    bool bHalted = false;                 // the firmware is in a reset: it takes no request
    MailboxPacket tInWork;
    uint32_t ulPutCount = 0;
    uint32_t ulGetCount = 0;
    // Injected faults (sim_faults.h), each for the next answer only.
    int64_t llLateUs = -1;                // >= 0: the next request taken is answered this late
    bool bMismatch = false;               // the next confirmation names another request
};

// Power-on state with these parameters. Caller holds the board lock.
void ResetMailbox(Mailbox& m, uint32_t ulUnit, AnswerFn pfnAnswer, TimerKind eTimer, int64_t llLatencyUs,
                  uint32_t ulQueueDepth, const char* szName);

// A reset of the firmware behind the mailbox: HaltMailbox drops every
// packet in it (request, answer in work, queued answers, confirmation) and
// stops the firmware; ResumeMailbox starts it again. The counts of puts
// and gets stay. Caller holds the board lock.
void HaltMailbox(Mailbox& m);
void ResumeMailbox(Mailbox& m, int64_t llAt);

// The mailbox timer fell due: the answer in work is done.
void MailboxTimer(Mailbox& m, int64_t llDue);

// Copy a caller's packet (the header, then len data bytes) into *pt:
// kOk, kErrInvalidParameter or kErrPacketTooLong.
uint32_t ReadCallerPacket(const void* pvPacket, MailboxPacket* pt);

// The host's put and get, holding the board lock through lk; bClosed tells
// whether the caller's handle was closed, or its close began, meanwhile. Put: kOk,
// kErrSendTimeout or kErrAborted. Get: kOk (the packet written),
// kErrReceiveTimeout, kErrBufferTooSmall (the confirmation stays) or
// kErrAborted.
template <typename TClosed>
uint32_t PutPacket(BoardLock& lk, Mailbox& m, MailboxPacket tRequest, uint32_t ulTimeout, TClosed bClosed);
template <typename TClosed>
uint32_t GetPacket(BoardLock& lk, Mailbox& m, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout, TClosed bClosed);

// Copy a packet (its header, then its len data bytes) into a caller's
// buffer of ulSize bytes: kOk, kErrInvalidParameter, or kErrBufferTooSmall
// (nothing written) when the whole packet does not fit.
uint32_t WritePacket(const MailboxPacket& t, uint32_t ulSize, void* pvPacket);

// Pending receive: confirmations that the host can fetch.
uint32_t PendingReceive(const Mailbox& m);

// The mailbox of a channel of the board, and of a board's system device
// (defined with their owners). Caller holds the board lock.
Mailbox& ChannelMailbox(uint32_t ulChannel);
Mailbox& SysdeviceMailbox(uint32_t ulBoard);

// ---- definitions ------------------------------------------------------------
void MailboxAccept(Mailbox& m, MailboxPacket tRequest);
uint32_t MailboxDeliver(Mailbox& m, uint32_t ulSize, void* pvPacket);

template <typename TClosed>
uint32_t PutPacket(BoardLock& lk, Mailbox& m, MailboxPacket tRequest, uint32_t ulTimeout, TClosed bClosed) {
    int64_t llDeadline = DeadlineAfter(ulTimeout);
    uint32_t ulStatus = WaitOnBoard(lk, llDeadline, [&] { return m.aSend.empty(); }, bClosed);
    if (ulStatus == kErrTimeoutInternal) return kErrSendTimeout;
    if (ulStatus != kOk) return ulStatus;
    MailboxAccept(m, std::move(tRequest));
    return kOk;
}

template <typename TClosed>
uint32_t GetPacket(BoardLock& lk, Mailbox& m, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout, TClosed bClosed) {
    int64_t llDeadline = DeadlineAfter(ulTimeout);
    // Only a confirmation that landed by the deadline counts.
    uint32_t ulStatus = WaitOnBoard(
        lk, llDeadline, [&] { return !m.aRecv.empty() && m.aRecv.front().llAt <= llDeadline; }, bClosed);
    if (ulStatus == kErrTimeoutInternal) return kErrReceiveTimeout;
    if (ulStatus != kOk) return ulStatus;
    return MailboxDeliver(m, ulSize, pvPacket);
}

}  // namespace sim
