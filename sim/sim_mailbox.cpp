/*
 * Carries each request through a mailbox: MailboxAccept puts it in aSend, RunFirmware takes it
 * into tInWork, MailboxTimer turns it into an answer in aQueue, and RunFirmware moves that into
 * aRecv for MailboxDeliver. RunFirmware is called again after every step that may let another one
 * proceed. All state is in the Mailbox and no lock is taken here, so the caller holds the board
 * lock throughout.
 */
#include "sim_mailbox.h"

#include "sim_model.h"

#include <cstring>
#include <string>

namespace sim {
namespace {

constexpr uint32_t kNotifyRxMailboxFull = 1;
constexpr uint32_t kNotifyTxMailboxEmpty = 2;

std::string HeaderDetail(const Mailbox& m, const PacketHeader& t) {
    return std::string("mailbox=") + m.szName + " cmd=" + std::to_string(t.ulCmd) + " id=" + std::to_string(t.ulId) +
           " sta=" + std::to_string(t.ulSta) + " len=" + std::to_string(t.ulLen);
}

void Raise(const Mailbox& m, int64_t llAt, uint32_t ulNotification) {
    if (m.bNotify) RaiseChannelEvent(llAt, m.ulBoard, m.ulChannel, ulNotification);
}

// Answers the firmware holds, in the receive mailbox, its queue and work.
size_t AnswersHeld(const Mailbox& m) {
    // The request in work counts as well, because its answer will need a place.
    return m.aRecv.size() + m.aQueue.size() + (m.bBusy ? 1 : 0);
}

// The firmware's steps at board time llNow: move a queued answer into an
// empty receive mailbox, then take the next request if it is idle and has
// room for its answer. An answer without latency is given at once.
void RunFirmware(Mailbox& m, int64_t llNow) {
    if (m.bHalted) return;
    for (;;) {
        if (m.aRecv.empty() && !m.aQueue.empty()) {
            m.aRecv.push_back(std::move(m.aQueue.front()));
            m.aQueue.pop_front();
            // From here on llAt is the time the answer entered the receive mailbox; it is later
            // than its due time if it had to queue.
            m.aRecv.back().llAt = llNow;
            TraceBoardEvent(llNow, "confirmation", HeaderDetail(m, m.aRecv.back().tHeader));
            Raise(m, llNow, kNotifyRxMailboxFull);
        }
        // One answer fits the receive mailbox and ulQueueDepth more the queue. With depth 0, a
        // second request stays in aSend until the first answer has been fetched; with depth 16,
        // requests stop being taken at 17 answers held.
        if (m.bBusy || m.aSend.empty() || AnswersHeld(m) >= 1 + m.ulQueueDepth) return;
        m.tInWork = std::move(m.aSend.front());
        m.aSend.pop_front();
        m.bBusy = true;
        TraceBoardEvent(llNow, "request-taken", HeaderDetail(m, m.tInWork.tHeader));
        Raise(m, llNow, kNotifyTxMailboxEmpty);
        int64_t llLatency = m.llLatencyUs;
        // An override for one request only: a negative value means none, and 0 answers at once.
        if (m.llLateUs >= 0) {
            llLatency = m.llLateUs;
            m.llLateUs = -1;
        }
        if (llLatency > 0) {
            ArmTimer(m.eTimer, m.ulUnit, llNow + llLatency);
            return;
        }
        // This calls RunFirmware again, which goes on to the next request, so nothing is left to
        // do here afterwards. Each nested round holds one more answer, so the room check above
        // ends the recursion.
        MailboxTimer(m, llNow);
        return;
    }
}

}  // namespace

// Source and destination are swapped so the answer goes back to the sender, and the id is kept so
// it can be matched. Setting the lowest bit of the command turns 2 into 3. The length is filled in
// by MailboxTimer.
MailboxPacket ConfirmationOf(const MailboxPacket& tRequest) {
    const PacketHeader& tReq = tRequest.tHeader;
    MailboxPacket tConf;
    PacketHeader& tHdr = tConf.tHeader;
    tHdr.ulDest = tReq.ulSrc;
    tHdr.ulSrc = tReq.ulDest;
    tHdr.ulDestId = tReq.ulSrcId;
    tHdr.ulSrcId = tReq.ulDestId;
    tHdr.ulId = tReq.ulId;
    tHdr.ulCmd = tReq.ulCmd | 1;
    tHdr.ulExt = tReq.ulExt;
    tHdr.ulRout = tReq.ulRout;
    return tConf;
}

void ResetMailbox(Mailbox& m, uint32_t ulUnit, AnswerFn pfnAnswer, TimerKind eTimer, int64_t llLatencyUs,
                  uint32_t ulQueueDepth, const char* szName) {
    // Drops all packets and counters, and puts the board and channel numbers back to their
    // defaults too, so those have to be set after this call.
    m = Mailbox{};
    m.ulUnit = ulUnit;
    m.pfnAnswer = pfnAnswer;
    m.eTimer = eTimer;
    m.llLatencyUs = llLatencyUs;
    m.ulQueueDepth = ulQueueDepth;
    m.szName = szName;
}

// Everything held is lost, and the request in work gets no answer. Requests accepted while halted
// stay in aSend until ResumeMailbox runs the firmware again.
void HaltMailbox(Mailbox& m) {
    m.aSend.clear();
    m.aQueue.clear();
    m.aRecv.clear();
    m.bBusy = false;
    m.bHalted = true;
    ArmTimer(m.eTimer, m.ulUnit, kNever);
}

void ResumeMailbox(Mailbox& m, int64_t llAt) {
    m.bHalted = false;
    RunFirmware(m, llAt);
}

void MailboxTimer(Mailbox& m, int64_t llDue) {
    if (!m.bBusy || m.bHalted) return;
    // Must be cleared before RunFirmware below, which takes no new request while it is set.
    m.bBusy = false;
    MailboxPacket tAnswer = m.pfnAnswer(m.ulUnit, m.tInWork);
    if (m.bMismatch) {
        // The answer to the request after this one: its id and command.
        m.bMismatch = false;
        // An answer with id 7 and command 3 becomes id 8 and command 5, the confirmation of
        // command 4.
        tAnswer.tHeader.ulId += 1;
        tAnswer.tHeader.ulCmd += 2;
    }
    // The data decides the length, whatever the answer function put in the header.
    tAnswer.tHeader.ulLen = static_cast<uint32_t>(tAnswer.abData.size());
    tAnswer.llAt = llDue;
    m.aQueue.push_back(std::move(tAnswer));
    RunFirmware(m, llDue);
}

uint32_t ReadCallerPacket(const void* pvPacket, MailboxPacket* pt) {
    if (pvPacket == nullptr) return kErrInvalidParameter;
    const uint8_t* pb = static_cast<const uint8_t*>(pvPacket);
    std::memcpy(&pt->tHeader, pb, sizeof(PacketHeader));
    // The length comes from the caller, so it is checked before any data is read. On this error
    // the header in pt has already been overwritten.
    if (pt->tHeader.ulLen > kPacketDataSize) return kErrPacketTooLong;
    pt->abData.assign(pb + sizeof(PacketHeader), pb + sizeof(PacketHeader) + pt->tHeader.ulLen);
    return kOk;
}

// Appends without looking at how many requests already wait, so any limit is checked before the
// call.
void MailboxAccept(Mailbox& m, MailboxPacket tRequest) {
    int64_t llNow = BoardNow();
    tRequest.llAt = llNow;
    m.aSend.push_back(std::move(tRequest));
    m.ulPutCount++;
    RunFirmware(m, llNow);
    BoardChanged().notify_all();
}

uint32_t WritePacket(const MailboxPacket& t, uint32_t ulSize, void* pvPacket) {
    if (pvPacket == nullptr) return kErrInvalidParameter;
    size_t nPacket = sizeof(PacketHeader) + t.abData.size();
    if (ulSize < nPacket) return kErrBufferTooSmall;
    uint8_t* pb = static_cast<uint8_t*>(pvPacket);
    std::memcpy(pb, &t.tHeader, sizeof(PacketHeader));
    if (!t.abData.empty()) std::memcpy(pb + sizeof(PacketHeader), t.abData.data(), t.abData.size());
    TraceOutputHeader(t.tHeader);
    return kOk;
}

// The receive mailbox must hold a packet: front() on an empty one is undefined.
uint32_t MailboxDeliver(Mailbox& m, uint32_t ulSize, void* pvPacket) {
    // A buffer too small for the whole packet gets nothing; the packet
    // stays in the mailbox for a call with a larger one.
    uint32_t ulStatus = WritePacket(m.aRecv.front(), ulSize, pvPacket);
    if (ulStatus != kOk) return ulStatus;
    m.aRecv.pop_front();
    m.ulGetCount++;
    // The emptied mailbox can take the next queued answer at once, and the place gained may let a
    // waiting request be taken.
    RunFirmware(m, BoardNow());
    BoardChanged().notify_all();
    return kOk;
}

// Unlike AnswersHeld, leaves out the request in work, which has no answer to fetch yet.
uint32_t PendingReceive(const Mailbox& m) {
    return static_cast<uint32_t>(m.aRecv.size() + m.aQueue.size());
}

}  // namespace sim
