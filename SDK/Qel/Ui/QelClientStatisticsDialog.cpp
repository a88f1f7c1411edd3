// The statistics window: what one refresh reads from the participant and
// the texts of its fields and table rows.
#include "QelClientStatisticsDialog.h"

#include "QelClientStatisticsDialogTesting.h"
#include "QelDiagnosticWindowInternal.h"
#include "SDK/Qel/Client/QelClientMediaSessionControl.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Signaling/QelMedia.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Shows a participant's bandwidth and per-source media statistics in a window with two halves,
// sending and receiving. On each refresh a collector fills a snapshot, by default from the
// participant's session, and Refresh turns it into field texts and rows of strings. The rows stay
// in the implementation object, where the window's tables fetch them through TableRows and
// TableCell, each table carrying a context that says which row list is its own. Tags and column
// ids tie the layout code to the refresh code, so both sides must change together. The
// implementation must outlive the window, since the tables point into it.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// Spelled as UTF-8 bytes, so the text does not depend on the encoding the compiler assumes for the
// source.
constexpr const char* kInfinity = "\xE2\x88\x9E"; // "∞"
// The totals add up this many kinds, but only the first three have a field of their own, so a
// total may exceed the sum of the figures shown above it.
constexpr size_t kMediaKinds = 5;

// The numbering is computed with, not just compared. Tags 6 and 7 are reached as kTagTxVideo + 1
// and + 2, likewise 11 and 12 on the receiving side, and each total follows directly. The six
// table tags must stay consecutive because Refresh loops from the first to the last.
enum
{
    kTagTxAvailable = 4,
    kTagTxVideo = 5,
    kTagTxTotal = 8,
    kTagRxAvailable = 9,
    kTagRxVideo = 10,
    kTagRxTotal = 13,
    kTagTxVideoTable = 14,
    kTagTxAudioTable = 15,
    kTagTxApplicationTable = 16,
    kTagRxVideoTable = 17,
    kTagRxAudioTable = 18,
    kTagRxApplicationTable = 19,
};

// Finished texts rather than numbers: TableCell hands out pointers into these strings, so they
// have to exist for as long as the row does. A column that does not apply is left empty.
struct SendRow
{
    std::string sourceName, encoder, resolution, fps, firNack, iFrames, rtt, bitrate, clockChannel;
};

// The participant's name is repeated in every row, since one table lists the sources of all
// participants.
struct ReceiveRow
{
    std::string participant, sourceName, decoder, resolution, recDecDisp, firNack, lostConcealed,
        reordered, bitrate, fec, clockChannel;
};

// Null selects CollectFromParticipant.
std::atomic<QelClientStatisticsCollectFn> g_collector{nullptr};

std::string Format(const char* format, long long a, long long b = 0, long long c = 0)
{
    // Large enough for the widest use, three numbers with two slashes: 3 * 20 + 2 = 62 characters.
    // Formats with fewer than three numbers leave the extra arguments unread, which snprintf
    // permits.
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

} // namespace

struct QelClientStatisticsDialogImplementation;

namespace
{

// Names one table for its data source.
struct TableContext
{
    // The table callbacks receive a single pointer, so the way back to the rows has to travel in
    // it.
    QelClientStatisticsDialogImplementation* impl;
    // Index into sendRows or receiveRows, 0 to 2; send decides which of the two.
    size_t kind;
    bool send;
};

} // namespace

struct QelClientStatisticsDialogImplementation
{
    QelClientStatisticsDialog* dialog;
    QelDiagnosticWindow window;
    // Replaced as a whole by each refresh and kept in between, so the tables can ask for cells at
    // any time.
    std::vector<SendRow> sendRows[3];       // video, audio, application
    std::vector<ReceiveRow> receiveRows[3]; // likewise
    // Sending tables use 0 to 2, receiving ones 3 to 5. Filled in by AddTables; the window holds
    // pointers to these elements, so they must not move while it exists.
    TableContext contexts[6];
};

namespace
{

// Maps a column id to a member of the row through a table of member pointers. A new column needs
// an entry here as well as in the column arrays further down; an id without an entry yields null,
// which TableCell shows as an empty cell.
const std::string* SendCell(const SendRow& row, const char* id)
{
    struct Entry
    {
        const char* id;
        std::string SendRow::*field;
    };
    static const Entry kEntries[] = {{"TXSourceName", &SendRow::sourceName},
                                     {"TXEncoder", &SendRow::encoder},
                                     {"TXResolution", &SendRow::resolution},
                                     {"TXSampledEncodedFPS", &SendRow::fps},
                                     {"TXFIRNACK", &SendRow::firNack},
                                     {"TXIFrames", &SendRow::iFrames},
                                     {"TXRTT", &SendRow::rtt},
                                     {"TXBitrate", &SendRow::bitrate},
                                     {"TXClockChannel", &SendRow::clockChannel}};
    for (const Entry& e : kEntries)
        if (std::strcmp(e.id, id) == 0)
            return &(row.*e.field);
    return nullptr;
}

// The receiving counterpart of SendCell. The comparison is case-sensitive and the spelling differs
// between the two sides: the id here is "RXBitRate", while the sending one is "TXBitrate".
const std::string* ReceiveCell(const ReceiveRow& row, const char* id)
{
    struct Entry
    {
        const char* id;
        std::string ReceiveRow::*field;
    };
    static const Entry kEntries[] = {{"RXParticipant", &ReceiveRow::participant},
                                     {"RXSourceName", &ReceiveRow::sourceName},
                                     {"RXDecoder", &ReceiveRow::decoder},
                                     {"RXResolution", &ReceiveRow::resolution},
                                     {"RXRecDecDisp", &ReceiveRow::recDecDisp},
                                     {"RXFIRNACK", &ReceiveRow::firNack},
                                     {"RXLostConcealed", &ReceiveRow::lostConcealed},
                                     {"RXReordered", &ReceiveRow::reordered},
                                     {"RXBitRate", &ReceiveRow::bitrate},
                                     {"RXFEC", &ReceiveRow::fec},
                                     {"RXClockChannel", &ReceiveRow::clockChannel}};
    for (const Entry& e : kEntries)
        if (std::strcmp(e.id, id) == 0)
            return &(row.*e.field);
    return nullptr;
}

// Reports the row count left by the latest refresh, which is why Refresh reloads the tables once
// the lists are rebuilt.
size_t TableRows(void* context)
{
    TableContext* t = static_cast<TableContext*>(context);
    return t->send ? t->impl->sendRows[t->kind].size() : t->impl->receiveRows[t->kind].size();
}

// The row must be below the count TableRows gives, as the index is not checked. The returned text
// belongs to the row and lasts until the next refresh clears the lists.
const char* TableCell(void* context, size_t row, const char* id)
{
    TableContext* t = static_cast<TableContext*>(context);
    const std::string* text = t->send ? SendCell(t->impl->sendRows[t->kind][row], id)
                                      : ReceiveCell(t->impl->receiveRows[t->kind][row], id);
    return text ? text->c_str() : "";
}

// Reads media only when known is true; otherwise the result has an empty name and zeros. Callers
// pass the getter's result as known, and since arguments are evaluated before the body runs, media
// is filled by then.
QelClientStatisticsMediaInfo MediaInfo(bool known, const QelMedia* media)
{
    QelClientStatisticsMediaInfo info{known, "", 0, 0};
    if (known)
    {
        const char* name = QelMediaGetCodecMimeTypeCStr(media);
        info.encoding = name ? name : "";
        info.clockRate = media->clockRate;
        info.channels = media->numberOfChannels;
    }
    return info;
}

// Reads the session's bandwidth figures first, then the local sources, then each remote
// participant with its sources. The three vectors in the dialog are scratch space reused from one
// refresh to the next, so each is cleared once its entries have been read.
void CollectFromParticipant(QelClientStatisticsDialog* dialog, QelClientStatisticsSnapshot* out)
{
    QelLocalParticipant* lp = dialog->participant;
    QelClientMediaSession* session = &lp->mediaSession;
    out->availableSend = QelClientMediaSessionGetAvailableSendBandwidth(session);
    out->autoReceive = QelClientMediaSessionIsAutoReceiveBandwidthEnabled(session);
    out->availableReceive = QelClientMediaSessionGetAvailableRecvBandwidth(session);
    // The index doubles as the media kind passed to the session. Refresh relies on 0, 1 and 2
    // being the kinds shown as video, audio and application.
    for (uint32_t kind = 0; kind < kMediaKinds; ++kind)
    {
        out->sendBitRate[kind] = QelClientMediaSessionGetSendBitRate(session, kind);
        out->receiveBitRate[kind] = QelClientMediaSessionGetRecvBitRate(session, kind);
    }

    QelLocalParticipantGetLocalSources(lp, &dialog->localSources);
    for (size_t i = 0; i < QelVector_QelLocalSourceSize(&dialog->localSources); ++i)
    {
        QelLocalSource* source = QelVector_QelLocalSourceAt(&dialog->localSources, i);
        QelClientStatisticsLocalEntry entry{};
        entry.type = QelLocalSourceGetType(source);
        const char* name = QelLocalSourceGetName(source);
        // A null name becomes an empty one, so the later code can format and compare names without
        // checking.
        entry.name = name ? name : "";
        // Constructed before the getter runs; its result is kept in hasStats, and without it
        // MakeSendRow leaves the measured columns blank.
        QelClientSendStatsConstruct(&entry.stats);
        entry.hasStats = QelLocalSourceImplGetStats_(source->impl, &entry.stats);
        QelMedia media;
        QelMediaConstruct(&media, 0, "", dialog->allocator);
        entry.media = MediaInfo(QelLocalSourceImplGetMedia_(source->impl, &media), &media);
        QelMediaDestruct(&media);
        out->local.push_back(entry);
    }
    QelVector_QelLocalSourceClear(&dialog->localSources);

    QelLocalParticipantGetRemoteParticipants(lp, &dialog->remoteParticipants);
    for (size_t i = 0; i < QelVector_QelRemoteParticipantSize(&dialog->remoteParticipants); ++i)
    {
        QelRemoteParticipant* participant =
            QelVector_QelRemoteParticipantAt(&dialog->remoteParticipants, i);
        QelClientStatisticsParticipantEntry entry;
        const char* name = QelRemoteParticipantGetName(participant);
        entry.name = name ? name : "";
        // One vector serves all participants in turn, so it is cleared at the end of each pass
        // before the next participant fills it.
        QelRemoteParticipantGetSources(participant, &dialog->remoteSources);
        for (size_t j = 0; j < QelVector_QelRemoteSourceSize(&dialog->remoteSources); ++j)
        {
            QelRemoteSource* source = QelVector_QelRemoteSourceAt(&dialog->remoteSources, j);
            QelClientStatisticsRemoteEntry remote{};
            remote.type = QelRemoteSourceGetType(source);
            const QelSource* properties = QelRemoteSourceGetProperties(source);
            const char* sourceName = properties ? QelSourceGetNameCStr(properties) : nullptr;
            remote.name = sourceName ? sourceName : "";
            // MakeReceiveRow formats these figures without asking whether the read succeeded, so
            // they must hold constructed values beforehand.
            QelClientReceiveStatsConstruct(&remote.stats);
            QelRemoteSourceGetStats(source, &remote.stats);
            QelMedia media;
            QelMediaConstruct(&media, 0, "", dialog->allocator);
            remote.media = MediaInfo(QelRemoteSourceGetMedia(source, &media), &media);
            QelMediaDestruct(&media);
            entry.sources.push_back(remote);
        }
        QelVector_QelRemoteSourceClear(&dialog->remoteSources);
        // Moved to spare a copy of the list of sources; entry is not used again in this pass.
        out->remote.push_back(std::move(entry));
    }
    // participant pointed into this vector during the loop, so it is cleared only now.
    QelVector_QelRemoteParticipantClear(&dialog->remoteParticipants);
}

// Uses thousands, not 1024, and drops the rest: 1999999 gives "1999" and 999 gives "0".
std::string Kbits(uint64_t bitsPerSecond)
{
    return Format("%lld", static_cast<long long>(bitsPerSecond / 1000));
}

// The largest 32-bit value stands for no limit and shows as the infinity sign; other values go
// through Kbits, so 2500000 gives "2500".
std::string Available(uint32_t bitsPerSecond)
{
    return bitsPerSecond == kNoLimit ? kInfinity : Kbits(bitsPerSecond);
}

// Video and application rows carry the picture columns, audio rows the
// clock; the other cells stay empty.
SendRow MakeSendRow(const QelClientStatisticsLocalEntry& e, bool audio)
{
    SendRow row;
    row.sourceName = e.name;
    row.encoder = e.media.encoding;
    if (audio)
    {
        // Clock and channels come from the media description, not the statistics, so they appear
        // even before there are any statistics, for example as "48000/2".
        if (e.media.known)
            row.clockChannel = Format("%lld/%lld", e.media.clockRate, e.media.channels);
    }
    // Name, encoder and clock are already in place; blank cells tell missing statistics apart from
    // measured zeros.
    if (!e.hasStats)
        return row;
    const QelClientSendStats& s = e.stats;
    row.bitrate = Kbits(s.sendBitRate);
    // The audio table has no columns for what follows.
    if (audio)
        return row;
    row.resolution = Format("%lld x %lld", s.frameWidth, s.frameHeight);
    row.fps = Format("%lld/%lld", s.inputFrameRate, s.sendFrameRate);
    // A sender counts the requests it received; MakeReceiveRow fills the same kind of column with
    // the requests sent.
    row.firNack = Format("%lld/%lld", s.firsRcvd, s.nacksRcvd);
    row.iFrames = Format("%lld", s.iFramesSent);
    // Until the first receiver report the round trip is not known.
    row.rtt = s.mediaRoundTripTime == QEL_TIME_INFINITE
                  ? std::string(kInfinity)
                  : Format("%lld", static_cast<long long>(s.mediaRoundTripTime / 1000000));
    return row;
}

ReceiveRow MakeReceiveRow(const std::string& participant, const QelClientStatisticsRemoteEntry& e,
                          bool audio)
{
    const QelClientReceiveStats& s = e.stats;
    ReceiveRow row;
    row.participant = participant;
    row.sourceName = e.name;
    row.decoder = e.media.known ? e.media.encoding : "";
    // Loss, reordering and bitrate come before the audio branch because both kinds of receiving
    // table have these columns.
    row.lostConcealed = Format("%lld/%lld", static_cast<long long>(s.packetsLost),
                               static_cast<long long>(s.packetsConcealed));
    row.reordered =
        Format("%lld", static_cast<long long>(QelClientReceiveStatsGetPacketsReordered(&s)));
    row.bitrate = Kbits(s.receivedBitRate);
    if (audio)
    {
        if (e.media.known)
            row.clockChannel = Format("%lld/%lld", e.media.clockRate, e.media.channels);
        // Leaves the picture columns and the FEC count empty, which the audio table does not list.
        return row;
    }
    row.resolution = Format("%lld x %lld", static_cast<long long>(s.frameWidth),
                            static_cast<long long>(s.frameHeight));
    // The order follows a frame's way: received, decoded, displayed. A drop from one figure to the
    // next shows the stage where frames are lost.
    row.recDecDisp = Format("%lld/%lld/%lld", static_cast<long long>(s.receivedFrameRate),
                            static_cast<long long>(s.decodedFrameRate),
                            static_cast<long long>(s.displayedFrameRate));
    row.firNack = Format("%lld/%lld", static_cast<long long>(s.firsSent),
                         static_cast<long long>(s.nacksSent));
    row.fec = Format("%lld", static_cast<long long>(s.packetsRecoveredWithFec));
    return row;
}

// 0 video and 2 application are picture rows, 1 audio; others have no table.
int TableIndex(int32_t type)
{
    // The result indexes the row lists and must agree with the loop in AddTables, where 1 picks
    // the audio columns and the captions run video, audio, application. Refresh also tests for 1
    // to build audio rows.
    return type == QEL_SOURCETYPE_VIDEO         ? 0
           : type == QEL_SOURCETYPE_AUDIO       ? 1
           : type == QEL_SOURCETYPE_APPLICATION ? 2
                                                : -1;
}

// Takes the whole snapshot first, then writes the bandwidth fields, rebuilds both sets of rows and
// finally reloads the tables. Collecting up front means the field texts and the rows of one
// refresh come from the same reading.
void Refresh(void* arg)
{
    QelClientStatisticsDialog* dialog = static_cast<QelClientStatisticsDialog*>(arg);
    QelClientStatisticsDialogImplementation* impl = dialog->implementation;
    QelDialogWindow* window = impl->window.window;
    if (!QelDialogWindowIsOpen(window))
        return;
    // Value-initialized, so figures that a collector does not set start out as zero or empty.
    QelClientStatisticsSnapshot snapshot{};
    QelClientStatisticsCollectFn collect = g_collector.load();
    (collect ? collect : CollectFromParticipant)(dialog, &snapshot);

    // 64 bits wide, so five rates that each fit in 32 bits cannot wrap the sum. The totals are
    // added in bits and divided once, so five rates of 900 show as 4 rather than 0.
    uint64_t sendTotal = 0;
    uint64_t receiveTotal = 0;
    for (size_t kind = 0; kind < kMediaKinds; ++kind)
    {
        sendTotal += snapshot.sendBitRate[kind];
        receiveTotal += snapshot.receiveBitRate[kind];
    }
    QelDialogWindowSetText(window, kTagTxAvailable, Available(snapshot.availableSend).c_str());
    // Without automatic receive bandwidth the figure is passed over and the infinity sign is
    // shown. The temporary string behind c_str() lives until the call has returned.
    QelDialogWindowSetText(window, kTagRxAvailable,
                           snapshot.autoReceive ? Available(snapshot.availableReceive).c_str()
                                                : kInfinity);
    // The kind is added to the video tag, so the tags of the three fields must follow one another
    // in this order.
    for (int kind = 0; kind < 3; ++kind)
    {
        QelDialogWindowSetText(window, kTagTxVideo + kind,
                               Kbits(snapshot.sendBitRate[kind]).c_str());
        QelDialogWindowSetText(window, kTagRxVideo + kind,
                               Kbits(snapshot.receiveBitRate[kind]).c_str());
    }
    QelDialogWindowSetText(window, kTagTxTotal, Kbits(sendTotal).c_str());
    QelDialogWindowSetText(window, kTagRxTotal, Kbits(receiveTotal).c_str());

    // Empties the three lists but leaves them in the array, so the contexts' indexes stay valid.
    for (auto& rows : impl->sendRows)
        rows.clear();
    for (const QelClientStatisticsLocalEntry& entry : snapshot.local)
    {
        int table = TableIndex(entry.type);
        // Sources of a type without a table are left out here, although their bits may still count
        // in the totals.
        if (table >= 0)
            impl->sendRows[table].push_back(MakeSendRow(entry, table == 1));
    }

    // Byte order puts capitals first; a missing name is empty.
    std::stable_sort(snapshot.remote.begin(), snapshot.remote.end(),
                     [](const QelClientStatisticsParticipantEntry& a,
                        const QelClientStatisticsParticipantEntry& b) { return a.name < b.name; });
    for (auto& rows : impl->receiveRows)
        rows.clear();
    // Walking the sorted list keeps one participant's sources together. Participants of the same
    // name stay in the order they were collected, because the sort is stable.
    for (const QelClientStatisticsParticipantEntry& participant : snapshot.remote)
        for (const QelClientStatisticsRemoteEntry& entry : participant.sources)
        {
            int table = TableIndex(entry.type);
            if (table >= 0)
                impl->receiveRows[table].push_back(
                    MakeReceiveRow(participant.name, entry, table == 1));
        }
    // Last step, because the tables fetch counts and texts from the lists rebuilt above.
    for (int32_t tag = kTagTxVideoTable; tag <= kTagRxApplicationTable; ++tag)
        QelDialogWindowReloadTable(window, tag);
}

// Also used for the application table, as both show pictures. The first text of an entry must
// match an id in SendCell, otherwise the column stays empty; the second is the heading.
const QelDialogTableColumn kTxVideoColumns[] = {{"TXSourceName", "Source Name", 80},
                                                {"TXEncoder", "Encoder", 50},
                                                {"TXResolution", "Resolution", 60},
                                                {"TXSampledEncodedFPS", "Sampled/Encoded FPS", 75},
                                                {"TXFIRNACK", "FIR/NACK", 60},
                                                {"TXIFrames", "I-Frames", 60},
                                                {"TXRTT", "RTT", 40},
                                                {"TXBitrate", "Bitrate", 40}};
// Limited to the columns MakeSendRow fills for audio.
const QelDialogTableColumn kTxAudioColumns[] = {{"TXSourceName", "Source Name", 80},
                                                {"TXEncoder", "Encoder", 50},
                                                {"TXClockChannel", "Clock/Channel", 60},
                                                {"TXBitrate", "Bitrate", 40}};
// Also serves the application table. The ids are looked up in ReceiveCell.
const QelDialogTableColumn kRxVideoColumns[] = {{"RXParticipant", "Participant", 65},
                                                {"RXSourceName", "Source Name", 80},
                                                {"RXDecoder", "Decoder", 50},
                                                {"RXResolution", "Resolution", 60},
                                                {"RXRecDecDisp", "Rec/Dec/Disp", 90},
                                                {"RXFIRNACK", "FIR/NACK", 60},
                                                {"RXLostConcealed", "Lost/Concealed", 90},
                                                {"RXReordered", "Reordered", 60},
                                                {"RXBitRate", "Bitrate", 50},
                                                {"RXFEC", "FEC", 40}};
// Has loss and reordering like the picture tables, with the clock in place of the resolution.
const QelDialogTableColumn kRxAudioColumns[] = {{"RXParticipant", "Participant", 65},
                                                {"RXSourceName", "Source Name", 80},
                                                {"RXDecoder", "Decoder", 50},
                                                {"RXClockChannel", "Clock/Channel", 60},
                                                {"RXLostConcealed", "Lost/Concealed", 90},
                                                {"RXReordered", "Reordered", 60},
                                                {"RXBitRate", "Bitrate", 50}};

constexpr int32_t kWidth = 680;
constexpr int32_t kHeight = 544;
// AddTables starts at a literal 149, four below this, so a change here has to be carried over
// there.
constexpr int32_t kBandwidthHeight = 145;

// The available figure takes firstTag and the four actual ones the tags after it: with 4 the rows
// get 5, 6, 7 and 8, as Refresh expects.
void AddBandwidthBox(QelDialogWindow* window, int32_t left, const char* title, int32_t firstTag)
{
    const int32_t half = kWidth / 2;
    QelDialogWindowAddBox(window, QelDialogRect{left + 4, 18, half - 8, kBandwidthHeight - 22},
                          title);
    const char* rows[] = {"Video", "Audio", "Application", "Total"};
    QelDialogWindowAddLabel(window, QelDialogRect{left + 110, 36, 70, 16}, "Avail");
    QelDialogWindowAddLabel(window, QelDialogRect{left + 200, 36, 70, 16}, "Actual");
    for (int32_t i = 0; i < 4; ++i)
    {
        // Lines at 54, 74, 94 and 114; the last ends at 130, inside the box that ends at 141.
        int32_t y = 54 + 20 * i;
        // Only the left half gets row names; the right half shares the same lines.
        if (firstTag == kTagTxAvailable)
            QelDialogWindowAddLabel(window, QelDialogRect{left + 12, y, 90, 16}, rows[i]);
        QelDialogWindowAddTextField(window, QelDialogRect{left + 200, y, 80, 16}, firstTag + 1 + i);
    }
    // One available figure covers all kinds, so it stands on the line of the total: 54 + 60 = 114.
    QelDialogWindowAddTextField(window, QelDialogRect{left + 110, 54 + 60, 80, 16}, firstTag);
}

void AddTables(QelClientStatisticsDialogImplementation* impl, QelDialogWindow* window, int32_t left,
               bool send)
{
    const int32_t boxWidth = kWidth / 2;
    const int32_t boxHeight = kHeight - 149;
    QelDialogWindowAddBox(window, QelDialogRect{left, 149, boxWidth, boxHeight},
                          send ? "TX" : "RX");
    // The 95 is what the tables do not use: 20 above the first caption, three captions of 20 and
    // three gaps of 5. With a box height of 544 - 149 = 395 each table gets (395 - 95) / 3 = 100,
    // and the last one ends at 539 of 544.
    const int32_t tableHeight = (boxHeight - 95) / 3;
    const char* captions[] = {"Video", "Audio", "Application"};
    int32_t y = 149 + 20;
    for (size_t kind = 0; kind < 3; ++kind)
    {
        QelDialogWindowAddLabel(window, QelDialogRect{left + 12, y, 120, 16}, captions[kind]);
        y += 20;
        const QelDialogTableColumn* columns = kind == 1
                                                  ? (send ? kTxAudioColumns : kRxAudioColumns)
                                                  : (send ? kTxVideoColumns : kRxVideoColumns);
        // Must choose by the same conditions as columns. The count is taken from the arrays
        // themselves, because columns is a pointer and std::size does not accept one.
        size_t count = kind == 1 ? (send ? std::size(kTxAudioColumns) : std::size(kRxAudioColumns))
                                 : (send ? std::size(kTxVideoColumns) : std::size(kRxVideoColumns));
        // The table keeps this address as its callback argument, so the context sits in impl and
        // not on the stack. Building the window again writes the same values.
        TableContext* context = &impl->contexts[send ? kind : 3 + kind];
        *context = TableContext{impl, kind, send};
        int32_t tag = (send ? kTagTxVideoTable : kTagRxVideoTable) + static_cast<int32_t>(kind);
        QelDialogWindowAddTable(window, QelDialogRect{left + 12, y, boxWidth - 25, tableHeight},
                                tag, columns, count,
                                QelDialogTableSource{context, TableRows, TableCell});
        y += tableHeight + 5;
    }
}

// Returns null when the window cannot be created. Rows are not touched, so a window opened again
// has the rows of the last refresh until the next one replaces them.
QelDialogWindow* Build(QelClientStatisticsDialogImplementation* impl)
{
    QelDialogWindow* window =
        QelDialogWindowCreate("Statistics", QelDialogRect{500, 350, kWidth, kHeight});
    if (!window)
        return nullptr;
    QelDialogWindowAddBox(window, QelDialogRect{0, 0, kWidth, kBandwidthHeight}, "Bandwidth");
    AddBandwidthBox(window, 0, "TX", kTagTxAvailable);
    AddBandwidthBox(window, kWidth / 2, "RX", kTagRxAvailable);
    AddTables(impl, window, 0, true);
    AddTables(impl, window, kWidth / 2, false);
    return window;
}

} // namespace

QelClientStatisticsDialog* QelClientStatisticsDialogConstruct(QelClientStatisticsDialog* dialog,
                                                              QelLocalParticipant* participant,
                                                              QelAllocator* allocator)
{
    // Only the pointer is kept, and the default collector uses it at each refresh, so the
    // participant must outlive the open window.
    dialog->participant = participant;
    dialog->allocator = allocator;
    dialog->implementation = new (std::nothrow) QelClientStatisticsDialogImplementation;
    // At this point the vectors are not constructed yet, so Destruct must not be called after a
    // NULL result.
    if (!dialog->implementation)
        return nullptr;
    dialog->implementation->dialog = dialog;
    QelDiagnosticWindowInit(&dialog->implementation->window);
    QelVector_QelLocalSourceConstructDefault(&dialog->localSources, allocator);
    QelVector_QelRemoteParticipantConstructDefault(&dialog->remoteParticipants, allocator);
    QelVector_QelRemoteSourceConstructDefault(&dialog->remoteSources, allocator);
    return dialog;
}

void QelClientStatisticsDialogDestruct(QelClientStatisticsDialog* dialog)
{
    // Comes first because the tables' contexts and Refresh point into the implementation, which is
    // deleted next. The scratch vectors follow, as a refresh fills them too.
    QelDiagnosticWindowRelease(&dialog->implementation->window);
    delete dialog->implementation;
    dialog->implementation = nullptr;
    QelVector_QelLocalSourceDestruct(&dialog->localSources);
    QelVector_QelRemoteParticipantDestruct(&dialog->remoteParticipants);
    QelVector_QelRemoteSourceDestruct(&dialog->remoteSources);
}

void QelClientStatisticsDialogShowDialog(QelClientStatisticsDialog* dialog)
{
    QelClientStatisticsDialogImplementation* impl = dialog->implementation;
    // A second call while the window is shown must not reach Build, which would create another
    // window and point the contexts at it.
    if (QelDiagnosticWindowIsShown(&impl->window))
        return;
    QelDiagnosticWindowOpen(&impl->window, Build(impl), QelTimeSecs(1), Refresh, dialog);
}

void QelClientStatisticsDialogHideDialog(QelClientStatisticsDialog* dialog)
{
    QelDiagnosticWindowClose(&dialog->implementation->window);
}

// Takes effect at the next refresh, and null brings back the participant as the source.
void QelClientStatisticsDialogSetCollectorForTesting(QelClientStatisticsCollectFn collect)
{
    g_collector.store(collect);
}

// Runs the same code as the timer without waiting for it, and does nothing if the window is not
// open.
void QelClientStatisticsDialogRefreshForTesting(QelClientStatisticsDialog* dialog)
{
    Refresh(dialog);
}

QelDialogWindow* QelClientStatisticsDialogGetWindowForTesting(QelClientStatisticsDialog* dialog)
{
    return dialog->implementation->window.window;
}
