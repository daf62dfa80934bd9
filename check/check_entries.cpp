// The entries that carry checks of their own: the ones the program calls.
// Each checks what it is given back against the driver's contract, hands
// guarded copies of the caller's records and buffers down, and passes the
// status back unchanged.
#include "check_layer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using check::CallScope;
using check::FormatArgs;
using check::GuardedCopy;
using check::Handle;
using check::HandleKind;
using check::InputSnapshot;
using check::Way;

namespace {

// The byte count of the init record is needed in three places that must agree: the snapshot around
// the init call, the private copy taken after it, and the comparison at de-init. A wrong size
// would either leave the tail of the record unwatched or read past the end of the program's own
// memory.
constexpr uint32_t kInitRecordSize = 40;
// These two command values steer ByCommand, which serves the block entries and the user block. The
// number decides the direction of the data and so which kind of protection the caller's buffer
// gets; other values count as both ways.
constexpr uint32_t kBlockRead = 1;
constexpr uint32_t kBlockWrite = 2;

// The trace's item for a handle an open wrote ("hChannel=0x…").
std::string HandleOutput(const char* szName, const Handle* ph) {
    // The pointer is tested before it is read, because an open may be called with a null output.
    // The empty string then stands for no output, as it does in the other trace helpers here.
    return ph != nullptr ? std::string(szName) + "=" + morztrace::Pointer(*ph) : std::string();
}

// An output the driver left alone gives an empty string rather than a stale or filler number.
// Scalars relies on this: it skips empty items when it joins the outputs, so the trace shows just
// the values that were really written.
std::string ValueOutput(const char* szName, const GuardedCopy& tValue) {
    return tValue.Written() ? std::string(szName) + "=" + std::to_string(tValue.Value()) : std::string();
}

// The trace's name of a u32 output, one word as the trace's outputs are
// (the same names as the simulated board's: trace/README.md); szWhat is
// the output's name in the layer's messages.
std::string TraceName(const char* szWhat) {
    // The match is on the whole text, not a part of it, so "value" becomes "missed" while
    // "watchdog value" becomes "ms". A new output whose trace name should differ from its message
    // name needs a row here.
    static const std::pair<const char*, const char*> kNames[] = {
        {"receive count", "recv"}, {"send count", "send"}, {"watchdog value", "ms"}, {"value", "missed"},
        {"lock state", "state"},   {"DMA state", "state"},  {"ready state", "state"},
    };
    for (const auto& t : kNames) {
        if (std::strcmp(t.first, szWhat) == 0) return t.second;
    }
    // A name without a row falls through with its spaces replaced, so that it stays one word in
    // the trace. "state" comes out unchanged, and a name such as "area size" would become
    // "area_size".
    std::string z(szWhat);
    for (char& c : z) {
        if (c == ' ') c = '_';
    }
    return z;
}

// A scalar output: the caller's u32, copied with guards on both sides (a
// driver that writes it as a u64 writes into the guard).
uint32_t ScalarSize(const void* pv) {
    // A null output has size 0, which tells both the guarded copy and MustWrite that there is
    // nothing to protect or to demand. The caller's null therefore never counts as an output the
    // driver forgot.
    return pv != nullptr ? sizeof(uint32_t) : 0;
}

// An output the call must write when it returns 0 (unknown when it went
// down uncopied).
void MustWrite(const char* szEntry, uint32_t ulStatus, const GuardedCopy& tCopy, uint32_t ulSize, const char* szWhat) {
    // Each test excuses the call: it failed, there are no bytes to look at, the size is 0, the
    // output went down uncopied so nothing is known, or it was written. What is left is a success
    // that touched nothing.
    if (ulStatus != 0 || tCopy.Bytes() == nullptr || ulSize == 0 || !tCopy.Copied() || tCopy.Written()) return;
    // The wording depends on the output. A 4-byte "receive count" gives "returned 0 and wrote no
    // receive count", while a 4-byte "lock state" gives "returned 0 and wrote nothing into the
    // 4-byte lock state". Renaming an output so that it gains or loses the word "count" changes
    // the message.
    check::Violation(check::kOutputWritten, szEntry,
                     ulSize == sizeof(uint32_t) && std::strstr(szWhat, "count") != nullptr
                         ? std::string("returned 0 and wrote no ") + szWhat
                         : std::string("returned 0 and wrote nothing into the ") + std::to_string(ulSize) + "-byte " +
                               szWhat);
}

// A received packet: its length fits the data area and the size passed.
void CheckPacket(const char* szEntry, const uint8_t* pbPacket, uint32_t ulSize) {
    // Returning early for a size below the header does two jobs: the length at byte 16 is not read
    // from a buffer too short to hold it, and the unsigned subtractions below cannot wrap to a
    // huge number.
    if (pbPacket == nullptr || ulSize < check::kPacketHeaderSize) return;
    uint32_t ulLen = 0;
    // The length is copied out byte by byte because the packet is a plain byte buffer with no
    // promised alignment for a u32.
    std::memcpy(&ulLen, pbPacket + 16, sizeof(ulLen));
    // Both limits matter. A small buffer makes the second one bite: with room for 100 data bytes
    // after the header, a length of 101 is a violation even though the full data area would hold
    // it. The message names the smaller of the two limits, here 100.
    if (ulLen > check::kPacketDataSize || ulLen > ulSize - check::kPacketHeaderSize) {
        check::Violation(check::kPacketLength, szEntry,
                         "len " + std::to_string(ulLen) + " in a " + std::to_string(ulSize) +
                             "-byte packet, whose data area holds " +
                             std::to_string(std::min(check::kPacketDataSize, ulSize - check::kPacketHeaderSize)));
    }
}

// The packet is viewed as ten u32 words, so word 4 is the length at byte 16 that CheckPacket
// tests, word 6 is at byte 24 and word 7 at byte 28. A packet shorter than its header yields no
// text instead of words read from beyond it.
std::string PacketOutput(const uint8_t* pbPacket, uint32_t ulSize) {
    if (pbPacket == nullptr || ulSize < check::kPacketHeaderSize) return std::string();
    uint32_t aul[10];
    std::memcpy(aul, pbPacket, sizeof(aul));
    return "len=" + std::to_string(aul[4]) + ", cmd=" + check::Hex32(aul[7]) + ", sta=" + check::Hex32(aul[6]);
}

// The bytes of a packet the caller sends: its header and len data bytes,
// at most the data area.
uint32_t PacketSize(const void* pvPacket) {
    // A null packet counts as 0 bytes, so Send has nothing to copy and the driver's own answer to
    // the null goes back to the caller.
    if (pvPacket == nullptr) return 0;
    uint32_t ulLen = 0;
    std::memcpy(&ulLen, static_cast<const uint8_t*>(pvPacket) + 16, sizeof(ulLen));
    // The length is limited before the header is added. A caller's length of 0xFFFFFFFF therefore
    // gives the header plus a full data area, where adding first would wrap to a tiny size. The
    // driver still sees the caller's own length field in the copied header.
    return check::kPacketHeaderSize + std::min(ulLen, check::kPacketDataSize);
}

// The terminating NUL is counted, so a snapshot also notices a driver that overwrites the end of
// the string: "abc" gives 4 and an empty string gives 1. Null gives 0, which is what xDriverOpen
// ends up with, having no board name.
uint32_t TextSize(const char* sz) {
    return sz != nullptr ? static_cast<uint32_t>(std::strlen(sz) + 1) : 0;
}

// Runs the environment-driven set-up at the first initialise and not again, so a program that
// de-initialises and initialises once more keeps the same settings and trace. The flag is set
// before the work, which means that a trace that could not be opened is not tried a second time.
void OpenTraceOnce() {
    static bool s_bTried = false;
    if (s_bTried) return;
    s_bTried = true;
    check::ReadControls();
    const char* szPath = std::getenv("MORZ_CHECK_TRACE");
    // An unset variable and an empty one both mean no trace.
    if (szPath != nullptr && szPath[0] != '\0') check::OpenTrace(szPath);
}

// The init record, which the driver may read until the process ends: a
// copy of it as the program passed it, compared again at de-init.
const uint8_t* g_pbInitRecord = nullptr;
// This copy is filled after morZInitDriver succeeds and is the baseline for de-init. It works
// together with g_pbInitRecord, which points at the program's live record: the program must keep
// that memory valid until de-init has compared the two.
uint8_t g_abInitRecord[kInitRecordSize];

// An entry that fills an output the caller passes with its size (a
// record, a buffer, data read): the copy guarded, written on success.
// fnCall makes the call with the pointer to hand down.
struct NoFilled {
    // Stands in when an entry has no content of its own to check, so that Output can call fnFilled
    // without asking whether one was given.
    void operator()(const uint8_t*) const {}
};

// The size is passed twice by the callers, once here for the guards and once inside fnCall for the
// driver, and the two must be the same number. A timeout of -1 marks an entry that has none. A
// caller's u32 timeout is widened to 64 bits, so even 0xFFFFFFFF arrives as 4294967295 and cannot
// be mistaken for -1.
template <typename FCall, typename FArgs, typename FFilled = NoFilled>
uint32_t Output(const char* szEntry, const char* szWhat, Handle hChannel, void* pv, uint32_t ulSize, bool bMust,
                int64_t llTimeoutMs, FCall fnCall, FArgs fnArgs, FFilled fnFilled = FFilled()) {
    CallScope tScope(szEntry, hChannel, llTimeoutMs >= 0);
    GuardedCopy tCopy(szEntry, szWhat, pv, ulSize);
    // The driver gets the copy's pointer, not pv. An fnCall that captured the caller's pointer and
    // ignored its argument would bypass the guards, and MustWrite would then report an output that
    // was in fact written.
    uint32_t ulStatus = fnCall(tCopy.Data());
    // Finish comes straight after the call and before anything looks at the result: MustWrite, the
    // content check and the trace all build on the state it leaves.
    tCopy.Finish();
    if (bMust) MustWrite(szEntry, ulStatus, tCopy, ulSize, szWhat);
    // Content is examined after a success that really wrote something. After a failure the bytes
    // mean nothing, and checking text in them would raise false violations.
    if (ulStatus == 0 && tCopy.Written()) fnFilled(tCopy.Bytes());
    tScope.Done(ulStatus, fnArgs, [] { return std::string(); }, llTimeoutMs);
    return ulStatus;
}

// Data to send: handed down in a copy that the driver can still read
// after the call, as the caller's bytes (SentInput).
template <typename FCall, typename FArgs>
uint32_t Send(const char* szEntry, const char* szWhat, Handle hChannel, const void* pv, uint32_t ulSize,
              int64_t llTimeoutMs, FCall fnCall, FArgs fnArgs) {
    // The scope is opened before the input is prepared and closed by Done after it is finished,
    // the same bracket as in Output. The third argument says whether the entry has a timeout at
    // all, not how long it is.
    CallScope tScope(szEntry, hChannel, llTimeoutMs >= 0);
    check::SentInput tInput(pv, ulSize);
    // fnCall must use the pointer it is given, since the copy is what lets a read after the return
    // be told apart. The trace arguments, in contrast, are formatted from the caller's original
    // pointer.
    uint32_t ulStatus = fnCall(tInput.Data());
    tInput.Finish(szEntry, szWhat);
    tScope.Done(ulStatus, fnArgs, [] { return std::string(); }, llTimeoutMs);
    return ulStatus;
}

// An entry that reads what the caller passes: handed down as the
// caller's own memory, checked unchanged after the call.
template <typename FCall, typename FArgs>
uint32_t Input(const char* szEntry, const char* szWhat, Handle hChannel, const void* pv, uint32_t ulSize,
               int64_t llTimeoutMs, FCall fnCall, FArgs fnArgs) {
    // Unlike Output and Send, this helper hands no pointer to fnCall. The caller's lambda already
    // holds the real address, because the driver is meant to work on the caller's own memory while
    // the snapshot remembers what it contained.
    CallScope tScope(szEntry, hChannel, llTimeoutMs >= 0);
    InputSnapshot tSnapshot(pv, ulSize);
    uint32_t ulStatus = fnCall();
    tSnapshot.Finish(szEntry, szWhat);
    tScope.Done(ulStatus, fnArgs, [] { return std::string(); }, llTimeoutMs);
    return ulStatus;
}

// A record the driver reads and fills: the caller's bytes go down in a
// guarded copy and every byte comes back.
template <typename FCall, typename FArgs>
uint32_t InOut(const char* szEntry, const char* szWhat, Handle hChannel, void* pv, uint32_t ulSize, FCall fnCall,
               FArgs fnArgs) {
    CallScope tScope(szEntry, hChannel);
    // Way::InOut makes the caller's bytes visible to the driver through the copy. There is no
    // MustWrite here: a driver may validly write back the same values, and that cannot be told
    // from writing nothing.
    GuardedCopy tCopy(szEntry, szWhat, pv, ulSize, Way::InOut);
    uint32_t ulStatus = fnCall(tCopy.Data());
    tCopy.Finish();
    tScope.Done(ulStatus, fnArgs);
    return ulStatus;
}

// A read or write by command (the block entries, the user block): a read
// is an output, a write an input, any other command both ways.
template <typename FCall, typename FArgs>
uint32_t ByCommand(const char* szEntry, const char* szWhat, Handle hChannel, uint32_t ulCmd, void* pv, uint32_t ulSize,
                   FCall fnCall, FArgs fnArgs) {
    // Choosing by command avoids false reports. Command 1 must fill the buffer, so it is held to
    // MustWrite; command 2 must leave it alone, so it is compared afterwards; an unknown command
    // such as 7 is held to neither rule, just guarded.
    if (ulCmd == kBlockRead) return Output(szEntry, szWhat, hChannel, pv, ulSize, true, -1, fnCall, fnArgs);
    if (ulCmd == kBlockWrite) {
        // Input calls its function without an argument, so the lambda puts the caller's pointer
        // back in. The same fnCall can then serve all three branches.
        return Input(szEntry, szWhat, hChannel, pv, ulSize, -1, [&] { return fnCall(pv); }, fnArgs);
    }
    return InOut(szEntry, szWhat, hChannel, pv, ulSize, fnCall, fnArgs);
}

// Entries with u32 outputs: each guarded; bMust says which the call must
// write on success. fnCall gets the pointers to hand down.
template <size_t N, typename FCall, typename FArgs>
uint32_t Scalars(const char* szEntry, Handle hChannel, uint32_t* const (&apul)[N], const char* const (&aszWhat)[N],
                 const bool (&abMust)[N], int64_t llTimeoutMs, FCall fnCall, FArgs fnArgs, Way eWay = Way::Out) {
    // N comes from the braced lists at the call site, so the pointers, names and must-write flags
    // have to be equally long and in the same order. Entry i of each list describes the same
    // output.
    CallScope tScope(szEntry, hChannel, llTimeoutMs >= 0);
    // The optionals allow an array whose copies are built one at a time in the loop below, each
    // with its own name and pointer. They live until the end of the function because the trace
    // lambda still reads their values.
    std::optional<GuardedCopy> apCopy[N];
    uint32_t* apulDown[N];
    for (size_t i = 0; i < N; i++) {
        apCopy[i].emplace(szEntry, aszWhat[i], apul[i], ScalarSize(apul[i]), eWay);
        // The driver receives an array of pointers to the copies, in the caller's order. The
        // entry's lambda then spreads it over the real parameters, for example apul[0] for the
        // receive count and apul[1] for the send count.
        apulDown[i] = static_cast<uint32_t*>(apCopy[i]->Data());
    }
    uint32_t ulStatus = fnCall(apulDown);
    for (size_t i = 0; i < N; i++) {
        // Each copy is finished before its must-write test, as in Output. A failure to write one
        // output does not stop the loop, so a call that forgot both counts gets two violations.
        apCopy[i]->Finish();
        if (abMust[i]) MustWrite(szEntry, ulStatus, *apCopy[i], ScalarSize(apul[i]), aszWhat[i]);
    }
    tScope.Done(
        ulStatus, fnArgs,
        [&] {
            std::string z;
            for (size_t i = 0; i < N; i++) {
                // Items are joined with a comma between them and none at the ends. If both counts
                // were written the result reads like "recv=2, send=1"; if just the second was, it
                // is "send=1" with no leading comma.
                std::string zOne = ValueOutput(TraceName(aszWhat[i]).c_str(), *apCopy[i]);
                if (!zOne.empty()) z += (z.empty() ? "" : ", ") + zOne;
            }
            return z;
        },
        llTimeoutMs);
    return ulStatus;
}

// The three closes: the handle checked, then given up whatever the status;
// a channel's registrations still in force end with its close.
uint32_t Close(const char* szEntry, HandleKind eKind, uint32_t (*pfnReal)(Handle), Handle h) {
    // The three closes pass their slot straight from the table, so the null test sits here once
    // for all of them. It comes before the handle is given up: with no driver call made, the layer
    // must go on regarding the handle as open.
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The handle is judged before the driver sees it, while the layer's record of it is still that
    // of an open handle. After HandleClosed below, the same question would have a different
    // answer.
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry);
    uint32_t ulStatus = pfnReal(h);
    // A channel's registrations are dealt with first, then the handle itself. Both steps stand
    // outside any test of the status, so a close that fails still ends the handle's life for the
    // layer, and using it afterwards counts as use of a closed handle.
    if (eKind == HandleKind::Channel) check::ChannelClosed(h);
    check::HandleClosed(szEntry, eKind, h);
    tScope.Done(ulStatus, [&] { return FormatArgs(h); });
    return ulStatus;
}

// The three opens: fnCall makes the call, fnArgs the trace's arguments;
// what it wrote to *ph is checked against what *ph held before. The board
// name is an input.
template <typename FCall, typename FArgs>
uint32_t Open(const char* szEntry, HandleKind eKind, const char* szOutput, const char* szBoard, Handle* ph,
              FCall fnCall, FArgs fnArgs) {
    CallScope tScope(szEntry);
    // The old value has to be read before the call, as the driver writes straight into *ph, with
    // no guarded copy in between. OpenDone needs it to tell a handle that was written from one
    // that was left as it was.
    Handle hBefore = ph != nullptr ? *ph : nullptr;
    InputSnapshot tBoard(szBoard, TextSize(szBoard));
    uint32_t ulStatus = fnCall();
    tBoard.Finish(szEntry, "the board name");
    // OpenDone gets the status as well as both values, and it runs for failed opens too. The trace
    // shows the handle on success alone, since after a failure *ph may hold whatever the caller
    // had there.
    check::OpenDone(szEntry, eKind, ulStatus, hBefore, ph);
    tScope.Done(ulStatus, fnArgs, [&] { return ulStatus == 0 ? HandleOutput(szOutput, ph) : std::string(); });
    return ulStatus;
}

// The firmware name of a channel's information record.
void CheckFirmwareName(const char* szEntry, const uint8_t* pbRecord, uint32_t ulSize) {
    // The name's position is known for one layout, so the check runs when the caller asked for
    // exactly that record size. It covers the 63 bytes from 49 to 111, and the final true asks for
    // a NUL within them, unlike the base version of the driver record.
    if (ulSize == check::kChannelInfoSize) check::CheckText(szEntry, "the firmware name", pbRecord + 49, 63, true);
}

}  // namespace

// ---- Bring-up -----------------------------------------------------------

CHECK_EXPORT uint32_t morZInitDriver(void* pvInit) {
    // The controls and the trace are set up before the library is loaded and before the first
    // CallScope exists, so that this very call can already be traced. Other entries can count on
    // it because they cannot reach a driver until this one has loaded it.
    OpenTraceOnce();
    // A failed load returns before any scope is opened and without a summary. The table's slots
    // are still null then, and later entries answer kErrEntryMissing.
    if (!check::LoadRealDriver()) return check::kErrLibraryLoad;
    CallScope tScope("morZInitDriver");
    InputSnapshot tRecord(pvInit, kInitRecordSize);
    // The program's own pointer goes down here rather than a copy, because the driver may go on
    // reading the record long after this call. A copy local to this function would be gone by
    // then.
    uint32_t ulStatus = check::Driver().morZInitDriver(pvInit);
    tRecord.Finish(tScope.Entry(), "the init record");
    if (ulStatus == 0) check::InitReturned();
    // The private copy is taken after the call, when tRecord has already reported changes made
    // during it. The copy at de-init therefore reveals later changes and does not repeat the
    // earlier ones. A further successful initialise replaces both pointer and copy.
    if (ulStatus == 0 && pvInit != nullptr) {
        g_pbInitRecord = static_cast<const uint8_t*>(pvInit);
        std::memcpy(g_abInitRecord, pvInit, kInitRecordSize);
    }
    tScope.Done(ulStatus, [&] { return FormatArgs(pvInit); });
    // The program ends its run after a failed initialise.
    if (ulStatus != 0) check::WriteSummary("after morZInitDriver failed");
    return ulStatus;
}

CHECK_EXPORT uint32_t morZDeinitDriver() {
    // A slot is null while the real driver is not loaded, so a program that calls before a
    // successful load gets an error status instead of a jump through a null pointer. The entries
    // below begin with the same test, directly or in a helper, and it comes before any check or
    // scope.
    auto pfnReal = check::Driver().morZDeinitDriver;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The driver is still initialised: the statuses the program did not
    // ask about are described now.
    check::DescribeRemainingStatuses();
    uint32_t ulStatus = 0;
    {
        // The inner block ends the scope before the work that follows, so that the end-of-run
        // checks and the summary are not part of the driver call. The status is declared outside
        // it because they still need it.
        CallScope tScope("morZDeinitDriver");
        ulStatus = pfnReal();
        tScope.Done(ulStatus, [] { return std::string(); });
    }
    // DeinitReturned depends on success, but the checks and the summary after it do not. A de-init
    // that fails still gets its report, since the program may well end without trying again.
    if (ulStatus == 0) check::DeinitReturned();
    // What the driver may have done to the caller's memory since.
    check::CheckQuarantine();
    if (g_pbInitRecord != nullptr && std::memcmp(g_pbInitRecord, g_abInitRecord, kInitRecordSize) != 0) {
        check::Violation(check::kInputUnchanged, "morZDeinitDriver",
                         "the init record passed to morZInitDriver was changed while the driver held it");
        // Taking the changed bytes as the new baseline keeps a second de-init from reporting the
        // same change again. The pointer is kept, so a further change would still be noticed.
        std::memcpy(g_abInitRecord, g_pbInitRecord, kInitRecordSize);
    }
    check::WriteSummary("at morZDeinitDriver");
    return ulStatus;
}

// There is no handle, so none is checked and the channel is null. The size serves as the guard's
// limit, the driver's argument and the range in which the version text must end with a NUL.
CHECK_EXPORT uint32_t morZGetDriverVersion(char* szVersion, uint32_t ulSize) {
    auto pfnReal = check::Driver().morZGetDriverVersion;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    const char* szEntry = "morZGetDriverVersion";
    return Output(
        szEntry, "version", nullptr, szVersion, ulSize, true, -1,
        [&](void* pv) { return pfnReal(static_cast<char*>(pv), ulSize); },
        [&] { return FormatArgs(szVersion, ulSize); },
        [&](const uint8_t* pb) { check::CheckText(szEntry, "the version", pb, ulSize, true); });
}

// The record carries the search in and the result out, hence InOut. With a size the caller chose
// and a layout not checked here, nothing is demanded of its contents.
CHECK_EXPORT uint32_t morZFindDevice(void* pvFind, uint32_t ulSize) {
    auto pfnReal = check::Driver().morZFindDevice;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return InOut(
        "morZFindDevice", "find record", nullptr, pvFind, ulSize, [&](void* pv) { return pfnReal(pv, ulSize); },
        [&] { return FormatArgs(pvFind, ulSize); });
}

// ---- The driver ---------------------------------------------------------

CHECK_EXPORT uint32_t xDriverOpen(Handle* phDriver) {
    auto pfnReal = check::Driver().xDriverOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The output pointer is used directly by the lambda, and the null board name makes the
    // snapshot inside Open empty. The status is kept in a variable because the summary must come
    // after Open has finished its checks and its trace.
    uint32_t ulStatus = Open(
        "xDriverOpen", HandleKind::Driver, "hDriver", nullptr, phDriver, [&] { return pfnReal(phDriver); },
        [&] { return FormatArgs(phDriver); });
    // The program ends its run after a failed open.
    if (ulStatus != 0) check::WriteSummary("after xDriverOpen failed");
    return ulStatus;
}

CHECK_EXPORT uint32_t xDriverClose(Handle hDriver) {
    return Close("xDriverClose", HandleKind::Driver, check::Driver().xDriverClose, hDriver);
}

CHECK_EXPORT uint32_t xDriverGetInformation(Handle hDriver, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xDriverGetInformation;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    const char* szEntry = "xDriverGetInformation";
    check::CheckHandle(szEntry, HandleKind::Driver, hDriver);
    return Output(
        szEntry, "driver record", nullptr, pvInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hDriver, ulSize, pv); }, [&] { return FormatArgs(hDriver, ulSize, pvInfo); },
        [&](const uint8_t* pb) {
            // The base version may fill its 32 bytes without a NUL.
            constexpr uint32_t kulBaseVersion = 32;
            // A record cut to fewer than 32 bytes is skipped rather than checked in part, since
            // reading the full field would go past the caller's size. The final false accepts a
            // name that uses all 32 bytes.
            if (ulSize >= kulBaseVersion) check::CheckText(szEntry, "the base version", pb, kulBaseVersion, false);
        });
}

CHECK_EXPORT uint32_t xDriverGetErrorDescription(uint32_t ulError, char* szBuffer, uint32_t ulBufferLen) {
    auto pfnReal = check::Driver().xDriverGetErrorDescription;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The steps of Output are written out here because this entry needs two things the helper does
    // not offer: the text in the trace, and a report to DescriptionDone that includes failed
    // lookups.
    CallScope tScope("xDriverGetErrorDescription");
    GuardedCopy tCopy(tScope.Entry(), "description", szBuffer, ulBufferLen);
    uint32_t ulStatus = pfnReal(ulError, static_cast<char*>(tCopy.Data()), ulBufferLen);
    tCopy.Finish();
    MustWrite(tScope.Entry(), ulStatus, tCopy, ulBufferLen, "description");
    // A null or zero-length buffer is a call without any text to judge. This one flag guards each
    // later use of the copy's bytes, so they are not touched when there is no buffer behind them.
    bool bText = szBuffer != nullptr && ulBufferLen > 0;
    if (bText && ulStatus == 0 && tCopy.Written()) {
        check::CheckText(tScope.Entry(), "the description", tCopy.Bytes(), ulBufferLen, true);
    }
    // This is not tied to success. The layer keeps track of which statuses have been described,
    // and de-init asks about the remaining ones, so it has to hear of every lookup that had a
    // buffer, along with how it ended.
    if (bText) check::DescriptionDone(ulError, ulStatus, tCopy.Bytes(), ulBufferLen);
    tScope.Done(
        ulStatus, [&] { return FormatArgs(ulError, szBuffer, ulBufferLen); },
        [&] {
            return bText && ulStatus == 0 && tCopy.Written()
                       ? "text=" + morztrace::Quoted(reinterpret_cast<const char*>(tCopy.Bytes()), ulBufferLen)
                       : std::string();
        });
    return ulStatus;
}

CHECK_EXPORT uint32_t xDriverEnumBoards(Handle hDriver, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo) {
    auto pfnReal = check::Driver().xDriverEnumBoards;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    const char* szEntry = "xDriverEnumBoards";
    check::CheckHandle(szEntry, HandleKind::Driver, hDriver);
    return Output(
        szEntry, "board record", nullptr, pvBoardInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hDriver, ulBoard, ulSize, pv); },
        [&] { return FormatArgs(hDriver, ulBoard, ulSize, pvBoardInfo); },
        [&](const uint8_t* pb) {
            // The offsets hold for the full record alone. The name takes bytes 4 to 19 and the
            // alias bytes 20 to 35, so each check stops exactly where the next field begins, and a
            // name that fills all 16 bytes without a NUL is a violation.
            if (ulSize != check::kBoardInfoSize) return;
            check::CheckText(szEntry, "the board name", pb + 4, 16, true);
            check::CheckText(szEntry, "the board alias", pb + 20, 16, true);
        });
}

// Board and channel numbers are passed on without a range check. Enumeration ends by asking for
// one too many, so a non-zero status is an ordinary answer and raises no demand on the output.
CHECK_EXPORT uint32_t xDriverEnumChannels(Handle hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize,
                                          void* pvChannelInfo) {
    auto pfnReal = check::Driver().xDriverEnumChannels;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    const char* szEntry = "xDriverEnumChannels";
    check::CheckHandle(szEntry, HandleKind::Driver, hDriver);
    return Output(
        szEntry, "channel record", nullptr, pvChannelInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hDriver, ulBoard, ulChannel, ulSize, pv); },
        [&] { return FormatArgs(hDriver, ulBoard, ulChannel, ulSize, pvChannelInfo); },
        [&](const uint8_t* pb) { CheckFirmwareName(szEntry, pb, ulSize); });
}

// ---- The system device --------------------------------------------------

CHECK_EXPORT uint32_t xSysdeviceOpen(Handle hDriver, const char* szBoard, Handle* phSysdevice) {
    auto pfnReal = check::Driver().xSysdeviceOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceOpen", HandleKind::Driver, hDriver);
    return Open(
        "xSysdeviceOpen", HandleKind::Sysdevice, "hSysdevice", szBoard, phSysdevice,
        [&] { return pfnReal(hDriver, szBoard, phSysdevice); },
        [&] { return FormatArgs(hDriver, szBoard, phSysdevice); });
}

CHECK_EXPORT uint32_t xSysdeviceClose(Handle hSysdevice) {
    return Close("xSysdeviceClose", HandleKind::Sysdevice, check::Driver().xSysdeviceClose, hSysdevice);
}

// The channel argument is null because this is a system device; its own handle appears in the
// driver call and the trace. Both counts must be written on success, but a caller may pass null
// for either and that one is then excused.
CHECK_EXPORT uint32_t xSysdeviceGetMBXState(Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    auto pfnReal = check::Driver().xSysdeviceGetMBXState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceGetMBXState", HandleKind::Sysdevice, hSysdevice);
    return Scalars(
        "xSysdeviceGetMBXState", nullptr, {pulRecvCount, pulSendCount}, {"receive count", "send count"}, {true, true},
        -1, [&](uint32_t* const (&apul)[2]) { return pfnReal(hSysdevice, apul[0], apul[1]); },
        [&] { return FormatArgs(hSysdevice, pulRecvCount, pulSendCount); });
}

CHECK_EXPORT uint32_t xSysdevicePutPacket(Handle hSysdevice, void* pvPacket, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xSysdevicePutPacket;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdevicePutPacket", HandleKind::Sysdevice, hSysdevice);
    // PacketSize is worked out from the caller's packet before Send begins, so the copy is as long
    // as the header and its stated data. The packet must be readable to that extent, even if the
    // driver would have rejected it.
    return Send(
        "xSysdevicePutPacket", "the packet", nullptr, pvPacket, PacketSize(pvPacket), ulTimeout,
        [&](void* pv) { return pfnReal(hSysdevice, pv, ulTimeout); },
        [&] { return FormatArgs(hSysdevice, pvPacket, ulTimeout); });
}

// The receive entries: the packet guarded and its length checked.
template <typename FCall, typename FArgs>
uint32_t GetPacket(const char* szEntry, Handle hChannel, FCall fnCall, uint32_t ulSize, void* pvPacket,
                   int64_t llTimeoutMs, FArgs fnArgs) {
    // This differs from Output in its trace text, which needs the packet's own fields. The limits
    // passed to CheckPacket are the caller's size, not the length the packet claims, as that claim
    // is the very thing under test.
    CallScope tScope(szEntry, hChannel, llTimeoutMs >= 0);
    GuardedCopy tCopy(szEntry, "packet", pvPacket, ulSize);
    uint32_t ulStatus = fnCall(tCopy.Data());
    tCopy.Finish();
    MustWrite(szEntry, ulStatus, tCopy, ulSize, "packet");
    // One flag serves both the length check and the trace, so a packet that was not delivered is
    // neither judged nor printed. An ordinary timeout with an empty mailbox thus passes quietly.
    bool bPacket = ulStatus == 0 && tCopy.Written();
    if (bPacket) CheckPacket(szEntry, tCopy.Bytes(), ulSize);
    tScope.Done(
        ulStatus, fnArgs, [&] { return bPacket ? PacketOutput(tCopy.Bytes(), ulSize) : std::string(); },
        llTimeoutMs);
    return ulStatus;
}

CHECK_EXPORT uint32_t xSysdeviceGetPacket(Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xSysdeviceGetPacket;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceGetPacket", HandleKind::Sysdevice, hSysdevice);
    return GetPacket(
        "xSysdeviceGetPacket", nullptr, [&](void* pv) { return pfnReal(hSysdevice, ulSize, pv, ulTimeout); }, ulSize,
        pvPacket, ulTimeout, [&] { return FormatArgs(hSysdevice, ulSize, pvPacket, ulTimeout); });
}

CHECK_EXPORT uint32_t xSysdeviceInfo(Handle hSysdevice, uint32_t ulCmd, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xSysdeviceInfo;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceInfo", HandleKind::Sysdevice, hSysdevice);
    return Output(
        "xSysdeviceInfo", "system record", nullptr, pvInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hSysdevice, ulCmd, ulSize, pv); },
        [&] { return FormatArgs(hSysdevice, ulCmd, ulSize, pvInfo); });
}

// The resets: a handle and a timeout.
template <typename FCall, typename FArgs>
uint32_t Reset(const char* szEntry, HandleKind eKind, Handle h, uint32_t ulTimeout, FCall fnCall, FArgs fnArgs) {
    // The caller has already tested the slot for null, as this helper sees the driver function
    // only inside fnCall. The handle is checked according to its kind, and a system device leaves
    // the scope's channel null.
    check::CheckHandle(szEntry, eKind, h);
    CallScope tScope(szEntry, eKind == HandleKind::Channel ? h : nullptr, true);
    uint32_t ulStatus = fnCall();
    // A timeout is passed for each reset, 0 included. Zero is a real timeout here and is distinct
    // from the -1 that other helpers use for an entry without one.
    tScope.Done(ulStatus, fnArgs, [] { return std::string(); }, ulTimeout);
    return ulStatus;
}

CHECK_EXPORT uint32_t xSysdeviceReset(Handle hSysdevice, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xSysdeviceReset;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Reset(
        "xSysdeviceReset", HandleKind::Sysdevice, hSysdevice, ulTimeout, [&] { return pfnReal(hSysdevice, ulTimeout); },
        [&] { return FormatArgs(hSysdevice, ulTimeout); });
}

CHECK_EXPORT uint32_t xSysdeviceBootstart(Handle hSysdevice, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xSysdeviceBootstart;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Reset(
        "xSysdeviceBootstart", HandleKind::Sysdevice, hSysdevice, ulTimeout,
        [&] { return pfnReal(hSysdevice, ulTimeout); }, [&] { return FormatArgs(hSysdevice, ulTimeout); });
}

// ---- The channel ----------------------------------------------------------

CHECK_EXPORT uint32_t xChannelOpen(Handle hDriver, const char* szBoard, uint32_t ulChannel, Handle* phChannel) {
    auto pfnReal = check::Driver().xChannelOpen;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelOpen", HandleKind::Driver, hDriver);
    // Checking hDriver is left to this function because Open knows the kind of the new handle, not
    // of the parent. The two kinds differ: a driver handle goes in and a channel handle comes out.
    return Open(
        "xChannelOpen", HandleKind::Channel, "hChannel", szBoard, phChannel,
        [&] { return pfnReal(hDriver, szBoard, ulChannel, phChannel); },
        [&] { return FormatArgs(hDriver, szBoard, ulChannel, phChannel); });
}

CHECK_EXPORT uint32_t xChannelClose(Handle hChannel) {
    return Close("xChannelClose", HandleKind::Channel, check::Driver().xChannelClose, hChannel);
}

CHECK_EXPORT uint32_t xChannelReset(Handle hChannel, uint32_t ulMode, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelReset;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return Reset(
        "xChannelReset", HandleKind::Channel, hChannel, ulTimeout, [&] { return pfnReal(hChannel, ulMode, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulMode, ulTimeout); });
}

// The parameters are void pointers to match this entry's slot in the table. They are cast to u32
// pointers for the guards, which is what limits each count to four bytes.
CHECK_EXPORT uint32_t xChannelGetMBXState(void* hChannel, void* pvRecvCount, void* pvSendCount) {
    auto pfnReal = check::Driver().xChannelGetMBXState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelGetMBXState", HandleKind::Channel, hChannel);
    return Scalars(
        "xChannelGetMBXState", hChannel, {static_cast<uint32_t*>(pvRecvCount), static_cast<uint32_t*>(pvSendCount)},
        {"receive count", "send count"}, {true, true}, -1,
        [&](uint32_t* const (&apul)[2]) { return pfnReal(hChannel, apul[0], apul[1]); },
        [&] { return FormatArgs(hChannel, pvRecvCount, pvSendCount); });
}

CHECK_EXPORT uint32_t xChannelPutPacket(Handle hChannel, void* pvPacket, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelPutPacket;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelPutPacket", HandleKind::Channel, hChannel);
    return Send(
        "xChannelPutPacket", "the packet", hChannel, pvPacket, PacketSize(pvPacket), ulTimeout,
        [&](void* pv) { return pfnReal(hChannel, pv, ulTimeout); },
        [&] { return FormatArgs(hChannel, pvPacket, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelGetPacket(Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelGetPacket;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelGetPacket", HandleKind::Channel, hChannel);
    return GetPacket(
        "xChannelGetPacket", hChannel, [&](void* pv) { return pfnReal(hChannel, ulSize, pv, ulTimeout); }, ulSize,
        pvPacket, ulTimeout, [&] { return FormatArgs(hChannel, ulSize, pvPacket, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelGetSendPacket(void* hChannel, uint32_t ulSize, void* pvPacket) {
    auto pfnReal = check::Driver().xChannelGetSendPacket;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelGetSendPacket", HandleKind::Channel, hChannel);
    // There is no timeout parameter, hence the -1. The packet read back is held to the same length
    // rule as a received one, as it has the same layout.
    return GetPacket(
        "xChannelGetSendPacket", hChannel, [&](void* pv) { return pfnReal(hChannel, ulSize, pv); }, ulSize, pvPacket,
        -1, [&] { return FormatArgs(hChannel, ulSize, pvPacket); });
}

CHECK_EXPORT uint32_t xChannelInfo(Handle hChannel, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xChannelInfo;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelInfo", HandleKind::Channel, hChannel);
    return Output(
        "xChannelInfo", "channel record", hChannel, pvInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hChannel, ulSize, pv); }, [&] { return FormatArgs(hChannel, ulSize, pvInfo); },
        [&](const uint8_t* pb) { CheckFirmwareName("xChannelInfo", pb, ulSize); });
}

// The entries with one u32 to read back by a command (ulReadCmd; every
// command for ulReadCmd of ~0): written on success when it is read. A
// command that reads the u32 (eWay Way::InOut) gets the caller's value.
template <typename FCall, typename FArgs>
uint32_t OneScalar(const char* szEntry, const char* szWhat, Handle hChannel, uint32_t ulCmd, uint32_t ulReadCmd,
                   uint32_t* pul, int64_t llTimeoutMs, FCall fnCall, FArgs fnArgs, Way eWay = Way::Out) {
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    // Demanding a value on every command would blame the driver for ones that report nothing. With
    // a read command of 2, command 1 leaves the flag false and command 2 sets it; ~0 sets it for
    // any command.
    bool bMust = ulReadCmd == ~0u || ulCmd == ulReadCmd;
    return Scalars(
        szEntry, hChannel, {pul}, {szWhat}, {bMust}, llTimeoutMs,
        [&](uint32_t* const (&apul)[1]) { return fnCall(apul[0]); }, fnArgs, eWay);
}

CHECK_EXPORT uint32_t xChannelConfigLock(void* hChannel, uint32_t ulCmd, void* pvState, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelConfigLock;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The 2 is the command that reads the lock state back. With other commands the state is still
    // guarded and traced if the driver writes it, but its absence is no violation.
    return OneScalar(
        "xChannelConfigLock", "lock state", hChannel, ulCmd, 2, static_cast<uint32_t*>(pvState), ulTimeout,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulCmd, pul, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulCmd, pvState, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelWatchdog(Handle hChannel, uint32_t ulCmd, uint32_t* pulValue) {
    auto pfnReal = check::Driver().xChannelWatchdog;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // The set command (1) reads the time to set from the value.
    constexpr uint32_t kulWatchdogSet = 1;
    // With command 1 the guarded copy must start with the caller's time, or the driver would set
    // the watchdog from the copy's filler. With other commands the value is a pure output, which
    // lets an unwritten one be recognised; command 2 requires it.
    return OneScalar(
        "xChannelWatchdog", "watchdog value", hChannel, ulCmd, 2, pulValue, -1,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulCmd, pul); },
        [&] { return FormatArgs(hChannel, ulCmd, pulValue); }, ulCmd == kulWatchdogSet ? Way::InOut : Way::Out);
}

CHECK_EXPORT uint32_t xChannelHostState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelHostState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // Only the read command reports a state.
    constexpr uint32_t kulHostStateRead = 2;
    return OneScalar(
        "xChannelHostState", "state", hChannel, ulCmd, kulHostStateRead, pulState, ulTimeout,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulCmd, pul, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulCmd, pulState, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelBusState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelBusState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // Passing ~0 means that the state has to be written whatever the command, in contrast to
    // xChannelHostState, where just the read command owes one.
    return OneScalar(
        "xChannelBusState", "state", hChannel, ulCmd, ~0u, pulState, ulTimeout,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulCmd, pul, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulCmd, pulState, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelDMAState(void* hChannel, uint32_t ulCmd, void* pvState) {
    auto pfnReal = check::Driver().xChannelDMAState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return OneScalar(
        "xChannelDMAState", "DMA state", hChannel, ulCmd, 2, static_cast<uint32_t*>(pvState), -1,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulCmd, pul); },
        [&] { return FormatArgs(hChannel, ulCmd, pvState); });
}

CHECK_EXPORT uint32_t xChannelPLCIsReadReady(void* hChannel, uint32_t ulArea, void* pvState) {
    auto pfnReal = check::Driver().xChannelPLCIsReadReady;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    // This entry has no command, so 0 is a placeholder and ~0 makes the state required on each
    // success. The area goes to the driver and the trace only.
    return OneScalar(
        "xChannelPLCIsReadReady", "ready state", hChannel, 0, ~0u, static_cast<uint32_t*>(pvState), -1,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulArea, pul); },
        [&] { return FormatArgs(hChannel, ulArea, pvState); });
}

CHECK_EXPORT uint32_t xChannelPLCIsWriteReady(void* hChannel, uint32_t ulArea, void* pvState) {
    auto pfnReal = check::Driver().xChannelPLCIsWriteReady;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    return OneScalar(
        "xChannelPLCIsWriteReady", "ready state", hChannel, 0, ~0u, static_cast<uint32_t*>(pvState), -1,
        [&](uint32_t* pul) { return pfnReal(hChannel, ulArea, pul); },
        [&] { return FormatArgs(hChannel, ulArea, pvState); });
}

CHECK_EXPORT uint32_t xChannelIOInfo(void* hChannel, uint32_t ulCmd, uint32_t ulArea, uint32_t ulSize, void* pvInfo) {
    auto pfnReal = check::Driver().xChannelIOInfo;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelIOInfo", HandleKind::Channel, hChannel);
    return Output(
        "xChannelIOInfo", "area record", hChannel, pvInfo, ulSize, true, -1,
        [&](void* pv) { return pfnReal(hChannel, ulCmd, ulArea, ulSize, pv); },
        [&] { return FormatArgs(hChannel, ulCmd, ulArea, ulSize, pvInfo); });
}

CHECK_EXPORT uint32_t xChannelIORead(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                     void* pvData, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelIORead;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelIORead", HandleKind::Channel, hChannel);
    // The length is the number of bytes guarded and also the number requested. A read of 0 bytes
    // may succeed without writing, because MustWrite excuses a size of 0.
    return Output(
        "xChannelIORead", "data", hChannel, pvData, ulLength, true, ulTimeout,
        [&](void* pv) { return pfnReal(hChannel, ulArea, ulOffset, ulLength, pv, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelIOWrite(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                      void* pvData, uint32_t ulTimeout) {
    auto pfnReal = check::Driver().xChannelIOWrite;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelIOWrite", HandleKind::Channel, hChannel);
    // The data is an input, so it goes through Send although pvData is not const. The driver gets
    // the copy's address, and the trace shows the one the caller passed.
    return Send(
        "xChannelIOWrite", "the data", hChannel, pvData, ulLength, ulTimeout,
        [&](void* pv) { return pfnReal(hChannel, ulArea, ulOffset, ulLength, pv, ulTimeout); },
        [&] { return FormatArgs(hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout); });
}

CHECK_EXPORT uint32_t xChannelIOReadSendData(void* hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                             void* pvData) {
    auto pfnReal = check::Driver().xChannelIOReadSendData;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelIOReadSendData", HandleKind::Channel, hChannel);
    return Output(
        "xChannelIOReadSendData", "data", hChannel, pvData, ulLength, true, -1,
        [&](void* pv) { return pfnReal(hChannel, ulArea, ulOffset, ulLength, pv); },
        [&] { return FormatArgs(hChannel, ulArea, ulOffset, ulLength, pvData); });
}

// The three block entries: a read fills the caller's buffer, a write reads it.
uint32_t Block(const char* szEntry, uint32_t (*pfnReal)(Handle, uint32_t, uint32_t, uint32_t, void*), Handle hChannel,
               uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData) {
    // The three block entries share one signature, so the slot can be passed in as a function
    // pointer and tested here. xChannelUserBlock has an extra area argument and therefore calls
    // ByCommand itself.
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    return ByCommand(
        szEntry, "block", hChannel, ulCmd, pvData, ulLength,
        [&](void* pv) { return pfnReal(hChannel, ulCmd, ulOffset, ulLength, pv); },
        [&] { return FormatArgs(hChannel, ulCmd, ulOffset, ulLength, pvData); });
}

CHECK_EXPORT uint32_t xChannelControlBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                           void* pvData) {
    return Block("xChannelControlBlock", check::Driver().xChannelControlBlock, hChannel, ulCmd, ulOffset, ulLength,
                 pvData);
}

CHECK_EXPORT uint32_t xChannelCommonStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                                void* pvData) {
    return Block("xChannelCommonStatusBlock", check::Driver().xChannelCommonStatusBlock, hChannel, ulCmd, ulOffset,
                 ulLength, pvData);
}

CHECK_EXPORT uint32_t xChannelExtendedStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                                  void* pvData) {
    return Block("xChannelExtendedStatusBlock", check::Driver().xChannelExtendedStatusBlock, hChannel, ulCmd, ulOffset,
                 ulLength, pvData);
}

CHECK_EXPORT uint32_t xChannelUserBlock(void* hChannel, uint32_t ulArea, uint32_t ulCmd, uint32_t ulOffset,
                                        uint32_t ulLength, void* pvData) {
    auto pfnReal = check::Driver().xChannelUserBlock;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelUserBlock", HandleKind::Channel, hChannel);
    // The area stands before the command in this signature, the reverse of what the block entries
    // might suggest. The command alone chooses the protection; swapping the two numbers would
    // guard a write as if it were a read.
    return ByCommand(
        "xChannelUserBlock", "user block", hChannel, ulCmd, pvData, ulLength,
        [&](void* pv) { return pfnReal(hChannel, ulArea, ulCmd, ulOffset, ulLength, pv); },
        [&] { return FormatArgs(hChannel, ulArea, ulCmd, ulOffset, ulLength, pvData); });
}

// ---- Notifications ----------------------------------------------------------

CHECK_EXPORT uint32_t xChannelRegisterNotification(Handle hChannel, uint32_t ulNotification,
                                                   check::NotifyCallback pfnCallback, void* pvUser) {
    auto pfnReal = check::Driver().xChannelRegisterNotification;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelRegisterNotification", HandleKind::Channel, hChannel);
    CallScope tScope("xChannelRegisterNotification", hChannel);
    int iSlot = -1;
    // The registration is entered before the driver is called, because a notification may arrive
    // before that call returns. The driver is given pfnHanded, the callback chosen by the layer,
    // while the trace shows the program's own.
    check::NotifyCallback pfnHanded = check::RegistrationBegins(hChannel, ulNotification, pfnCallback, pvUser, &iSlot);
    uint32_t ulStatus = pfnReal(hChannel, ulNotification, pfnHanded, pvUser);
    // This runs for success and failure alike, so that an entry made in advance can be settled
    // either way. The slot number ties it to the matching RegistrationBegins.
    check::RegistrationDone(iSlot, ulStatus);
    tScope.Done(ulStatus, [&] { return FormatArgs(hChannel, ulNotification, pfnCallback, pvUser); });
    return ulStatus;
}

CHECK_EXPORT uint32_t xChannelUnregisterNotification(Handle hChannel, uint32_t ulNotification) {
    auto pfnReal = check::Driver().xChannelUnregisterNotification;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelUnregisterNotification", HandleKind::Channel, hChannel);
    CallScope tScope("xChannelUnregisterNotification", hChannel);
    uint32_t ulStatus = pfnReal(hChannel, ulNotification);
    // A refused unregister leaves the registration in force, and its callbacks remain legitimate.
    // Dropping it on failure would make the layer's picture differ from the driver's.
    if (ulStatus == 0) check::Unregistered(hChannel, ulNotification);
    tScope.Done(ulStatus, [&] { return FormatArgs(hChannel, ulNotification); });
    return ulStatus;
}

CHECK_EXPORT uint32_t xChannelSyncState(Handle hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue) {
    auto pfnReal = check::Driver().xChannelSyncState;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    const char* szEntry = "xChannelSyncState";
    check::CheckHandle(szEntry, HandleKind::Channel, hChannel);
    // Whether the call comes from inside a callback is noted before it is made, and the answer is
    // used afterwards together with the status. A refusal outside a callback is passed back
    // without this extra report.
    bool bInCallback = check::InCallback();
    uint32_t ulStatus = Scalars(
        szEntry, hChannel, {pulValue}, {"value"}, {false}, ulTimeout,
        [&](uint32_t* const (&apul)[1]) { return pfnReal(hChannel, ulCmd, ulTimeout, apul[0]); },
        [&] { return FormatArgs(hChannel, ulCmd, ulTimeout, pulValue); });
    if (ulStatus != 0 && bInCallback) check::SyncRefusedInCallback(hChannel, ulStatus);
    return ulStatus;
}

// ---- Files ------------------------------------------------------------------

namespace {

// A found-file record: the search state, the name (16 bytes), the size and
// the kind; 28 bytes.
constexpr uint32_t kFileEntrySize = 28;
// The width is shared by the name passed in by the caller and the name field in a found record. In
// the 28-byte record that field covers bytes 4 to 19, between the 4-byte search state and the two
// closing u32 values.
constexpr uint32_t kFileNameWidth = 16;

// A file's name as the caller passes it: the driver reads at most 16 bytes.
uint32_t NameSize(const void* pvName) {
    if (pvName == nullptr) return 0;
    const char* sz = static_cast<const char*>(pvName);
    uint32_t ulLen = 0;
    while (ulLen < kFileNameWidth && sz[ulLen] != '\0') ulLen++;
    // The NUL is included when it lies within the width. "app.bin" has 7 characters and gives 8,
    // while a name of 16 characters or more stops the loop at 16, and the limit keeps the result
    // there instead of 17.
    return std::min(ulLen + 1, kFileNameWidth);
}

// Find-first fills the record (guarded, written on success); find-next
// reads its search state and fills it again (guarded both ways: what it
// writes may equal what was there). On success the name ends with a NUL
// within its 16 bytes.
template <typename FCall, typename FArgs>
uint32_t FindFile(const char* szEntry, bool bFirst, Handle hChannel, void* pvEntry, FCall fnCall, FArgs fnArgs) {
    CallScope tScope(szEntry, hChannel);
    // A null record becomes size 0, which later keeps the code from adding 4 to a pointer that
    // leads nowhere. The driver is still called, and decides for itself what a null record means.
    uint32_t ulSize = pvEntry != nullptr ? kFileEntrySize : 0;
    GuardedCopy tCopy(szEntry, "file record", pvEntry, ulSize, bFirst ? Way::Out : Way::InOut);
    uint32_t ulStatus = fnCall(tCopy.Data());
    tCopy.Finish();
    if (bFirst) MustWrite(szEntry, ulStatus, tCopy, ulSize, "file record");
    // The two searches prove success differently. Find-first must have written the record, so an
    // unwritten one is left to MustWrite. Find-next may write the same bytes again, so its status
    // is enough and the name is checked regardless.
    bool bFound = ulStatus == 0 && ulSize != 0 && (!bFirst || tCopy.Written());
    if (bFound) check::CheckText(szEntry, "the file name", tCopy.Bytes() + 4, kFileNameWidth, true);
    tScope.Done(ulStatus, fnArgs, [&] {
        return bFound ? "name=" + morztrace::Quoted(reinterpret_cast<const char*>(tCopy.Bytes() + 4), kFileNameWidth)
                      : std::string();
    });
    return ulStatus;
}

// A download: the name and the data are inputs; the data goes down as a
// copy that the driver cannot read after the return (SentInput).
template <typename FCall, typename FArgs>
uint32_t DownloadFile(const char* szEntry, Handle hChannel, const void* pvName, const void* pvData, uint32_t ulSize,
                      FCall fnCall, FArgs fnArgs) {
    CallScope tScope(szEntry, hChannel);
    InputSnapshot tName(pvName, NameSize(pvName));
    // With null data the tracked size is 0, even if the caller gave a size. The driver still
    // receives the original ulSize through the lambda, so its reaction to the mismatch is
    // unchanged. The progress, packet and user arguments also pass through as they are.
    check::SentInput tData(pvData, pvData != nullptr ? ulSize : 0);
    uint32_t ulStatus = fnCall(tData.Data());
    tData.Finish(szEntry, "the file data");
    tName.Finish(szEntry, "the file name");
    tScope.Done(ulStatus, fnArgs);
    return ulStatus;
}

// An upload: the name is an input; the size a guarded u32 both ways (the
// buffer's size in, the file's out); the buffer a guarded output of the
// size passed in, written on success when the file is not empty.
template <typename FCall, typename FArgs>
uint32_t UploadFile(const char* szEntry, Handle hChannel, const void* pvName, void* pvData, void* pvSize,
                    FCall fnCall, FArgs fnArgs) {
    CallScope tScope(szEntry, hChannel);
    InputSnapshot tName(pvName, NameSize(pvName));
    uint32_t ulBuffer = 0;
    // The buffer's size is saved before the call because the driver replaces it with the file's
    // size in the same u32. Without this, the capacity could not be compared with the result
    // afterwards.
    if (pvSize != nullptr) std::memcpy(&ulBuffer, pvSize, sizeof(ulBuffer));
    GuardedCopy tSize(szEntry, "file size", pvSize, ScalarSize(pvSize), Way::InOut);
    // The capacity counts only if there is a buffer. A call that passes null data, for instance to
    // learn the file's size, gives 0 here, and the saved copy below is then empty.
    uint32_t ulData = pvData != nullptr ? ulBuffer : 0;
    // The file may fill only the start of the buffer: the rest stays the
    // caller's own, not the copy's fill.
    std::vector<uint8_t> abCaller(static_cast<const uint8_t*>(pvData), static_cast<const uint8_t*>(pvData) + ulData);
    GuardedCopy tData(szEntry, "upload buffer", pvData, ulData);
    uint32_t ulStatus = fnCall(tData.Data(), tSize.Data());
    // The size is finished before its value is read further down, and the data before the caller's
    // tail is put back. Restoring first would let the copy's bytes overwrite it again.
    tSize.Finish();
    tData.Finish();
    tName.Finish(szEntry, "the file name");
    uint32_t ulFile = pvSize != nullptr ? tSize.Value() : 0;
    if (ulStatus != 0 || ulFile < ulData) {
        // Bytes from ulKeep on are returned to what the caller had. With a 100-byte buffer and a
        // 30-byte file, bytes 30 to 99 are restored; after a failure ulKeep is 0 and all 100 are.
        // A file size equal to the buffer needs no restoring and skips this block.
        uint32_t ulKeep = ulStatus == 0 ? ulFile : 0;
        std::memcpy(static_cast<uint8_t*>(pvData) + ulKeep, abCaller.data() + ulKeep, ulData - ulKeep);
    }
    // An empty file owes no bytes, so it is exempt. The smaller of the two sizes is used because a
    // driver may report a file larger than the buffer: 500 reported against 100 available demands
    // and names 100 bytes.
    if (ulFile != 0) MustWrite(szEntry, ulStatus, tData, std::min(ulFile, ulBuffer), "upload buffer");
    tScope.Done(ulStatus, fnArgs, [&] {
        return ulStatus == 0 && pvSize != nullptr ? "length=" + std::to_string(ulFile) : std::string();
    });
    return ulStatus;
}

}  // namespace

CHECK_EXPORT uint32_t xSysdeviceFindFirstFile(void* hSysdevice, uint32_t ulChannel, void* pvEntry, void* pvPacket,
                                              void* pvUser) {
    auto pfnReal = check::Driver().xSysdeviceFindFirstFile;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceFindFirstFile", HandleKind::Sysdevice, hSysdevice);
    // The search concerns a channel number on a system device, not an open channel, so the scope's
    // channel is null. Just the record is swapped for a guarded copy; the packet and user
    // arguments reach the driver as passed.
    return FindFile(
        "xSysdeviceFindFirstFile", true, nullptr, pvEntry,
        [&](void* pv) { return pfnReal(hSysdevice, ulChannel, pv, pvPacket, pvUser); },
        [&] { return FormatArgs(hSysdevice, ulChannel, pvEntry, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xSysdeviceFindNextFile(void* hSysdevice, uint32_t ulChannel, void* pvEntry, void* pvPacket,
                                             void* pvUser) {
    auto pfnReal = check::Driver().xSysdeviceFindNextFile;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceFindNextFile", HandleKind::Sysdevice, hSysdevice);
    // The false selects the find-next rules in FindFile: the search state left by the previous
    // call must reach the driver in the copy, or the search could not continue.
    return FindFile(
        "xSysdeviceFindNextFile", false, nullptr, pvEntry,
        [&](void* pv) { return pfnReal(hSysdevice, ulChannel, pv, pvPacket, pvUser); },
        [&] { return FormatArgs(hSysdevice, ulChannel, pvEntry, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xChannelFindFirstFile(void* hChannel, void* pvEntry, void* pvPacket, void* pvUser) {
    auto pfnReal = check::Driver().xChannelFindFirstFile;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelFindFirstFile", HandleKind::Channel, hChannel);
    return FindFile(
        "xChannelFindFirstFile", true, hChannel, pvEntry,
        [&](void* pv) { return pfnReal(hChannel, pv, pvPacket, pvUser); },
        [&] { return FormatArgs(hChannel, pvEntry, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xChannelFindNextFile(void* hChannel, void* pvEntry, void* pvPacket, void* pvUser) {
    auto pfnReal = check::Driver().xChannelFindNextFile;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelFindNextFile", HandleKind::Channel, hChannel);
    return FindFile(
        "xChannelFindNextFile", false, hChannel, pvEntry,
        [&](void* pv) { return pfnReal(hChannel, pv, pvPacket, pvUser); },
        [&] { return FormatArgs(hChannel, pvEntry, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xSysdeviceDownload(void* hSysdevice, uint32_t ulChannel, uint32_t ulMode, void* pvName,
                                         void* pvData, uint32_t ulSize, void* pvProgress, void* pvPacket,
                                         void* pvUser) {
    auto pfnReal = check::Driver().xSysdeviceDownload;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceDownload", HandleKind::Sysdevice, hSysdevice);
    // In the lambda pvName is the caller's own pointer and pv the copy of the data. The name is
    // compared after the call, whereas the data is protected even beyond it.
    return DownloadFile(
        "xSysdeviceDownload", nullptr, pvName, pvData, ulSize,
        [&](void* pv) { return pfnReal(hSysdevice, ulChannel, ulMode, pvName, pv, ulSize, pvProgress, pvPacket, pvUser); },
        [&] { return FormatArgs(hSysdevice, ulChannel, ulMode, pvName, pvData, ulSize, pvProgress, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xChannelDownload(void* hChannel, uint32_t ulMode, void* pvName, void* pvData, uint32_t ulSize,
                                       void* pvProgress, void* pvPacket, void* pvUser) {
    auto pfnReal = check::Driver().xChannelDownload;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelDownload", HandleKind::Channel, hChannel);
    return DownloadFile(
        "xChannelDownload", hChannel, pvName, pvData, ulSize,
        [&](void* pv) { return pfnReal(hChannel, ulMode, pvName, pv, ulSize, pvProgress, pvPacket, pvUser); },
        [&] { return FormatArgs(hChannel, ulMode, pvName, pvData, ulSize, pvProgress, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xSysdeviceUpload(void* hSysdevice, uint32_t ulChannel, uint32_t ulMode, void* pvName,
                                       void* pvData, void* pvSize, void* pvProgress, void* pvPacket, void* pvUser) {
    auto pfnReal = check::Driver().xSysdeviceUpload;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xSysdeviceUpload", HandleKind::Sysdevice, hSysdevice);
    // The lambda takes two pointers, the buffer's copy and the size's copy, in the order
    // UploadFile passes them. Exchanging them would have the driver write file data over a 4-byte
    // guarded value.
    return UploadFile(
        "xSysdeviceUpload", nullptr, pvName, pvData, pvSize,
        [&](void* pv, void* pvSz) {
            return pfnReal(hSysdevice, ulChannel, ulMode, pvName, pv, pvSz, pvProgress, pvPacket, pvUser);
        },
        [&] { return FormatArgs(hSysdevice, ulChannel, ulMode, pvName, pvData, pvSize, pvProgress, pvPacket, pvUser); });
}

CHECK_EXPORT uint32_t xChannelUpload(void* hChannel, uint32_t ulMode, void* pvName, void* pvData, void* pvSize,
                                     void* pvProgress, void* pvPacket, void* pvUser) {
    auto pfnReal = check::Driver().xChannelUpload;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelUpload", HandleKind::Channel, hChannel);
    return UploadFile(
        "xChannelUpload", hChannel, pvName, pvData, pvSize,
        [&](void* pv, void* pvSz) { return pfnReal(hChannel, ulMode, pvName, pv, pvSz, pvProgress, pvPacket, pvUser); },
        [&] { return FormatArgs(hChannel, ulMode, pvName, pvData, pvSize, pvProgress, pvPacket, pvUser); });
}

// ---- Memory windows -----------------------------------------------------------

namespace {

// The records of xDriverMemoryPointer (offset, length, the window's first
// byte, the memory's size) and xChannelPLCMemoryPtr (area, direction, the
// image's first byte, its offset, its size), packed: 24 bytes each, the
// pointer at byte 8.
constexpr uint32_t kWindowRecordSize = 16 + sizeof(void*);
// Mapping and unmapping need opposite treatment of the same record, since a map fills it and an
// unmap must leave it as it is. Window selects between them by these values.
constexpr uint32_t kWindowMap = 1;
constexpr uint32_t kWindowUnmap = 2;

// A map reads the record and fills its second half: guarded both ways, and
// on success the pointer not null and the size (at ulSizeAt) not 0. The
// pointer leads into the driver's own memory, meant to outlive the call:
// the layer cannot copy or guard what it points to. An unmap only reads
// the record: unchanged. Another command: guarded both ways.
template <typename FCall, typename FArgs>
uint32_t Window(const char* szEntry, Handle hChannel, uint32_t ulCmd, void* pvRecord, uint32_t ulSizeAt, FCall fnCall,
                FArgs fnArgs) {
    uint32_t ulSize = pvRecord != nullptr ? kWindowRecordSize : 0;
    // Unmap is separated out first because it goes down with the caller's own pointer and a
    // snapshot. The rest of the function handles records that the driver may write.
    if (ulCmd == kWindowUnmap) {
        return Input(szEntry, "window record", hChannel, pvRecord, ulSize, -1, [&] { return fnCall(pvRecord); },
                     fnArgs);
    }
    CallScope tScope(szEntry, hChannel);
    GuardedCopy tCopy(szEntry, "window record", pvRecord, ulSize, Way::InOut);
    uint32_t ulStatus = fnCall(tCopy.Data());
    tCopy.Finish();
    // The contents are judged for a successful map with a record. Other commands have no defined
    // output here, and without a record there are no bytes to read.
    if (ulStatus == 0 && ulCmd == kWindowMap && ulSize != 0) {
        void* pvWindow = nullptr;
        uint32_t ulWindowSize = 0;
        std::memcpy(&pvWindow, tCopy.Bytes() + 8, sizeof(pvWindow));
        // The two records keep their size in different places, which is why the offset is a
        // parameter. Both fields are copied out of the raw bytes, as the packed layout promises no
        // alignment.
        std::memcpy(&ulWindowSize, tCopy.Bytes() + ulSizeAt, sizeof(ulWindowSize));
        // Either fault alone makes the window unusable, but one violation is raised for both,
        // naming the pointer first. The driver's status still goes back unchanged, as this check
        // reports and does not correct.
        if (pvWindow == nullptr || ulWindowSize == 0) {
            check::Violation(check::kOutputWritten, szEntry,
                             std::string("returned 0 for a map and left ") +
                                 (pvWindow == nullptr ? "the pointer null" : "the size 0") + " in the window record");
        }
    }
    tScope.Done(ulStatus, fnArgs);
    return ulStatus;
}

}  // namespace

CHECK_EXPORT uint32_t xDriverMemoryPointer(void* hDriver, uint32_t ulBoard, uint32_t ulCmd, void* pvWindow) {
    auto pfnReal = check::Driver().xDriverMemoryPointer;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xDriverMemoryPointer", HandleKind::Driver, hDriver);
    // The size comes right after the pointer in this record: 8 bytes of offset and length, then
    // the 8-byte pointer, put it at byte 16.
    return Window(
        "xDriverMemoryPointer", nullptr, ulCmd, pvWindow, 8 + sizeof(void*),
        [&](void* pv) { return pfnReal(hDriver, ulBoard, ulCmd, pv); },
        [&] { return FormatArgs(hDriver, ulBoard, ulCmd, pvWindow); });
}

CHECK_EXPORT uint32_t xChannelPLCMemoryPtr(void* hChannel, uint32_t ulCmd, void* pvImage) {
    auto pfnReal = check::Driver().xChannelPLCMemoryPtr;
    if (pfnReal == nullptr) return check::kErrEntryMissing;
    check::CheckHandle("xChannelPLCMemoryPtr", HandleKind::Channel, hChannel);
    // Here the image's offset lies between the pointer and the size, so the size is four bytes
    // further on, at 12 + 8 = 20. Using the other record's 16 would test the offset instead, and a
    // valid image at offset 0 would be reported as having size 0.
    return Window(
        "xChannelPLCMemoryPtr", hChannel, ulCmd, pvImage, 12 + sizeof(void*),
        [&](void* pv) { return pfnReal(hChannel, ulCmd, pv); }, [&] { return FormatArgs(hChannel, ulCmd, pvImage); });
}
