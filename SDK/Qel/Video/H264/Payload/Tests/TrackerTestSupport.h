/*
 * Drives the packet tracker with hand-made packets and checks what it calls back. A Pkt is turned
 * into a PACSI, Recorder::Receive hands that to the tracker, and the tracker's callbacks find the
 * Recorder again through the user data pointer. There each event is added to a text list and to a
 * balance per sequence number, which is 1 while a packet is needed and 0 once it is released.
 * Tests compare the texts from Take; Outstanding and faults suit long runs where no exact text is
 * expected.
 */
#pragma once
// A recording owner for the SVC packet tracker, shared by its tests and its
// fuzz target: it logs the callbacks, keeps the needed / not-needed balance
// of every sequence number and reports what breaks it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PayloadTestSupport.h"
#include "QelH264SvcPacketTracker.h"

namespace payloadtest
{
// The PACSI fields the tracker reads.
struct Pkt
{
    uint16_t seq = 0;
    uint8_t tid = 0;
    uint8_t did = 0;
    uint8_t qid = 0;
    bool i = false;
    bool s = false;
    bool e = false;
    uint8_t tl0 = 0;
    uint16_t idr = 0;
};

class Pacsi
{
  public:
    explicit Pacsi(const Pkt& p)
    {
        // Has to come before the field writes, since it sets up the whole record, the type
        // included.
        QelH264SvcPacsiConstruct(&pacsi, Allocator());
        QelH264SvcPacsiHeader& h = pacsi.pacsiHeader;
        h.svcHeader.tid = p.tid;
        h.svcHeader.did = p.did;
        h.svcHeader.qid = p.qid;
        h.svcHeader.i = p.i;
        // Y says that TL0PICIDX and IDRPICID are present, so it goes with the two values set
        // below.
        h.x = 1;
        h.y = 1;
        h.s = p.s;
        h.e = p.e;
        h.tl0PicIdx = p.tl0;
        h.idrPicId = p.idr;
    }
    // A member-wise copy would have two destructors release the same units.
    Pacsi(const Pacsi&) = delete;
    Pacsi& operator=(const Pacsi&) = delete;
    ~Pacsi() { QelH264SvcPacsiDestruct(&pacsi); }
    QelH264SvcPacsi pacsi;
};

// A scalability information SEI listing every (dependency, temporal) pair
// of numD x numT layers, quality 0.
class Ssei
{
  public:
    Ssei(uint32_t numD, uint32_t numT)
    {
        // All entries are created up front, so the loop only fills them in. Layers lie grouped by
        // dependency: with 2 x 3 layers, d = 1 and t = 2 give index 1 * 3 + 2 = 5, the last of
        // six.
        QelH264SvcScalabilityInfoSeiConstruct(&sei, numD * numT, Allocator());
        for (uint32_t d = 0; d < numD; ++d)
            for (uint32_t t = 0; t < numT; ++t)
            {
                QelH264SvcScalabilityInfoSeiLyrCfg* layer =
                    QelH264SvcScalabilityInfoSeiGetLyrCfg(&sei, d * numT + t);
                QelH264SvcScalabilityInfoSeiLyrCfgSetDId(layer, static_cast<uint8_t>(d));
                QelH264SvcScalabilityInfoSeiLyrCfgSetTId(layer, static_cast<uint8_t>(t));
                QelH264SvcScalabilityInfoSeiLyrCfgSetQId(layer, 0);
            }
    }
    Ssei(const Ssei&) = delete;
    Ssei& operator=(const Ssei&) = delete;
    ~Ssei() { QelH264SvcScalabilityInfoSeiDestruct(&sei); }
    QelH264SvcScalabilityInfoSei sei;
};

class Recorder
{
  public:
    // The tracker keeps this object's address as its user data, so a Recorder must stay where it
    // is; that is also why it cannot be copied. Check constructed before using the tracker.
    explicit Recorder(uint32_t window)
    {
        constructed = QelH264SvcPacketTrackerConstruct(&tracker, window, Needed, NotNeeded, this,
                                                       Allocator()) != nullptr;
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { Destruct(); }

    // May be called early, to look at the balance after the tracker is gone; the flag turns the
    // later call from the destructor into a no-op.
    void Destruct()
    {
        if (constructed)
            QelH264SvcPacketTrackerDestruct(&tracker);
        constructed = false;
    }

    bool Receive(const Pkt& p, const QelH264SvcScalabilityInfoSei* ssei = nullptr,
                 const QelH264SvcScalabilityInfoLyrsNotPresentSei* lnp = nullptr,
                 bool* ignoreOut = nullptr)
    {
        Pacsi pacsi(p);
        // Set before the tracker runs, because NotNeeded compares against it during the call.
        current = p.seq;
        // Starts as true, so a false seen by the caller was written by the tracker.
        bool ignore = true;
        const bool ok = QelH264SvcPacketTrackerPacketReceived(&tracker, p.seq, &pacsi.pacsi, ssei,
                                                              lnp, &ignore);
        if (ignoreOut != nullptr)
            *ignoreOut = ignore;
        return ok;
    }

    int32_t State(uint16_t seq) const
    {
        return QelH264SvcPacketTrackerGetPacketState(&tracker, seq);
    }

    // The callbacks since the last call: "+12" needed, "-12/3" not needed.
    std::string Take()
    {
        std::string s;
        for (const std::string& e : events)
            s += (s.empty() ? "" : " ") + e;
        // Only the texts are dropped; the balance, the reason counts and the faults go on for the
        // Recorder's lifetime.
        events.clear();
        return s;
    }

    // Sequence numbers whose needed callback has no not-needed one yet.
    std::vector<uint16_t> Outstanding() const
    {
        // Comes out in numeric order, not in order of arrival: after a wrap, 0 is listed before
        // 65535.
        std::vector<uint16_t> out;
        for (const auto& [seq, n] : open)
            if (n != 0)
                out.push_back(seq);
        return out;
    }

    QelH264SvcPacketTracker tracker;
    bool constructed = false;
    // When false, long runs do not pile up strings; balance, counts and faults are still kept.
    bool record = true; // keep the event texts
    uint16_t current = 0;
    std::vector<std::string> events;
    std::map<uint16_t, int> open;
    std::map<int32_t, uint32_t> reasons;
    uint32_t neededCount = 0;
    std::vector<std::string> faults; // broken balance, in words

  private:
    static Recorder* Self(QelH264SvcPacketTracker* t)
    {
        return static_cast<Recorder*>(QelH264SvcPacketTrackerGetUserData(t));
    }
    static void Needed(QelH264SvcPacketTracker* t, uint16_t seq)
    {
        Recorder* self = Self(t);
        ++self->neededCount;
        if (self->record)
            self->events.push_back("+" + std::to_string(seq));
        // The old balance must be 0. A number may be needed again after its release, but a second
        // call while it is still 1 is a fault.
        if (self->open[seq]++ != 0)
            self->faults.push_back("second needed for " + std::to_string(seq));
    }
    static void NotNeeded(QelH264SvcPacketTracker* t, uint16_t seq, int32_t reason)
    {
        Recorder* self = Self(t);
        ++self->reasons[reason];
        if (self->record)
            self->events.push_back("-" + std::to_string(seq) + "/" + std::to_string(reason));
        if (reason < 3 || reason > 7)
            self->faults.push_back("reason " + std::to_string(reason));
        // Reason 3 is accepted only for the packet being received at that moment, not for an older
        // one.
        if (reason == 3 && seq != self->current)
            self->faults.push_back("reason 3 for " + std::to_string(seq) + " while receiving " +
                                   std::to_string(self->current));
        // The old balance must be exactly 1, so both a release without a needed call and a double
        // release are reported.
        if (self->open[seq]-- != 1)
            self->faults.push_back("not-needed without needed for " + std::to_string(seq));
    }
};
} // namespace payloadtest
