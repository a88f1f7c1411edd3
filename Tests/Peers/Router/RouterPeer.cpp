// The loopback router: its stack, the session handler of its calls, the
// membership handler of its one conference and the worker that accepts
// calls outside the stack's callbacks.
#include "RouterPeer.h"
#include "RouterMediaInternal.h"
#include "RouterVideoInternal.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTlsTransport.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuSignalingStack.h"
#include "SDK/Qel/Signaling/QelSession.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Vize/PlugIn/QelVizeServerMember.h"

namespace
{

// One member of the conference, with a reference on its server member.
struct Member
{
    // JoinConference adds the reference and MemberTerminated removes it, after it has erased the
    // entry and told the other members.
    QelServerMember* member;
    // Stored without a reference of its own; the calls and ended lists of the router hold those.
    // EndMembersOf matches it by pointer.
    QelSession* session; // the call that carries it
    std::string uri;
    std::string name;
    // The URIs last given to SelectMember, in that order. SelectOthers compares the order too, so
    // the same people in another order count as a change.
    std::vector<std::string> selection;
};

// The conference the router hosts; later peers hang more on it.
struct Conference
{
    // Taken from the name part of the router's URI in Create, empty when it has none.
    // JoinConference turns away a join that names anything else.
    std::string id;
    // In the order they joined, which SelectOthers relies on to place members of equal rank.
    // Guarded by the router's mutex.
    std::vector<Member> members;
};

// Ties the stack's plain handler to its router: the callbacks are given a pointer to base, and Of
// casts it back to this struct to read router. That cast holds only while base stays the first
// member.
struct MembershipHandler
{
    QelServerMembershipHandler base; // first: the stack hands it back
    RouterPeer* router;
};

// The roster and selection subscriptions attach to their members; any other
// package reaches this handler, which knows none.
int32_t AddSubscription(QelServerSubscriptionHandler*, QelServerSubscriber*, const QelUri*,
                        const char*, const QelVector_QelString*)
{
    return 2; // unknown package
}
// Nothing to undo, since AddSubscription never takes a subscription on.
void RemoveSubscription(QelServerSubscriptionHandler*, QelServerSubscriber*, const QelUri*,
                        const char*, const QelVector_QelString*)
{
}
const QelServerSubscriptionHandlerPlugIn kSubscriptionHandler = {AddSubscription,
                                                                 RemoveSubscription};

} // namespace

// The router's whole state. Three kinds of threads meet here: the stack's callbacks, the worker
// and the media side's thread. What they share is guarded by mutex, while conferenceHandler has a
// lock of its own. No function here takes handlerMutex while it holds mutex, so a handler may call
// functions that lock mutex.
struct RouterPeer
{
    QelSessionHandler handler; // first: the stack hands it back
    MembershipHandler membership;
    QelServerSubscriptionHandler subscriptions{&kSubscriptionHandler};
    QelSocketTimerLoop loop; // the stack's timers
    // The transport the router's own candidates name. Not the process's
    // "UDP" registration: in a test process that can be the conference
    // media transport of the participant under test, which frees it when it
    // leaves while an answer naming it may still be on its way out.
    QelUdpTransport udp;
    // The TLS listener's transport, over the process's TCP transport, known
    // to the router's stack only.
    QelCsTlsTransport tls;
    // Set as soon as tls is constructed. Create's failure path and RouterPeerDestroy destruct tls
    // on this flag, because a router without a certificate never constructs it.
    bool tlsBuilt = false;
    // Created before everything else that can fail in Create, so it is there for the router's
    // whole life, and destroyed last, just before the router itself.
    RouterMedia* media = nullptr;
    // Runs on the timer manager of loop, so it has to be destructed before loop is.
    QelRavuSignalingStack stack;
    // Not recursive. The membership callbacks lock it, so it is let go before a member is
    // accepted, notified or terminated; TakeMembers exists for that.
    std::mutex mutex;
    // One condition for several waits: the worker waits on it for calls, a new order or the end,
    // RouterPeerAnswer for a call and then for its result. It is therefore signalled with
    // notify_all, as notify_one could wake the wrong waiter.
    std::condition_variable changed;
    // Read when a call comes in, so a change leaves the calls already waiting as they are.
    RouterAnswer answer = ROUTER_ACCEPT;
    // Handed to the stack as the result of Initiated. It should not be 0, which is what Initiated
    // returns for a call it takes.
    int32_t refuseCode = 1;
    // A call in progress, incoming or placed by the router. Whoever takes the entry out of the
    // list takes over its session reference.
    struct Call
    {
        QelSession* session; // with a reference
        // Set by Initiated or RouterPeerAnswer, and cleared by the worker before it starts on the
        // call, so one request leads to one round of attempts.
        bool acceptWanted;
    };
    std::vector<Call> calls;
    // Keeping them this long means that a Member's session pointer stays good after the call has
    // left the calls list.
    std::vector<QelSession*> ended; // references released with the router
    Conference conference;
    // Persons the roster lists beside the members, with no call behind them;
    // a sharing one offers one application source.
    struct Listed
    {
        std::string uri;
        std::string name;
        // Decides whether FillRoster gives the person a share id.
        bool sharing;
    };
    // Read when a member asks for the roster; adding a person here notifies nobody.
    std::vector<Listed> listed;
    // Each member's requests for its selection's video, kept after it left.
    std::map<std::string, std::vector<std::vector<RouterShowEntry>>> showRequests;
    // Set by RouterPeerDestroy. The worker looks at it before anything else when it wakes, so
    // accepts still wanted are then left undone.
    bool stopping = false;
    // One event a line, with no line break at the end, and only ever appended to. RouterPeerAnswer
    // searches this text, so the wording of the events matters.
    std::string events;
    // Started as the last step of Create and joined in RouterPeerDestroy before the calls are
    // released.
    std::thread worker;
    // Audio forwarding: the format offered, the RTP and RTCP sockets and
    // the thread that relays.
    bool forwarding = false;
    uint32_t payloadType = 0;
    std::string codec;
    uint32_t clockRate = 0;
    uint32_t channels = 1;
    // The RTP port; RTCP is on the next one up.
    uint16_t mediaPort = 0;
    // Both sockets are -1 until RouterPeerForwardAudio has bound the pair. They are closed only
    // after the relay thread has been joined.
    int rtp = -1;
    int rtcp = -1;
    // Filled in before the relay thread starts and not changed after that, so the thread reads it
    // without a lock.
    sockaddr_in forwardTo = {};
    // Atomic because Relay reads it without the mutex, at least once every 20 ms while nothing
    // arrives.
    std::atomic<bool> relayStop{false};
    // Being joinable also tells RouterPeerDestroy that the two sockets are open.
    std::thread relay;
    std::mutex handlerMutex; // held while the handler runs
    // Any of its functions may be unset, so each caller tests the one it needs first.
    RouterConferenceHandler conferenceHandler;
    // Read when capabilities are put together, so a change reaches later answers and calls, not
    // those already made.
    std::vector<std::string> dataIds; // announced in every answer
    // Once set, it comes before audio forwarding and before the media side when an offer is
    // answered.
    RouterVideo* video = nullptr;     // the video sink, when asked for
    // Relaying every member's media to the others.
    bool relaying = false;
    // A flag and not a count: several changes before the worker wakes lead to one new selection,
    // made from the order at that time.
    bool reorder = false; // the members' order by loudness changed
};

namespace
{

QelAllocator* Allocator()
{
    return QelMallocAllocatorGetDefault();
}

// Good only for the handler inside a RouterPeer, whose first member it is, so that both have the
// same address.
RouterPeer* Of(QelSessionHandler* handler)
{
    return reinterpret_cast<RouterPeer*>(handler);
}

// Goes by way of MembershipHandler, because membership is not the first member of RouterPeer and a
// direct cast would give a wrong address.
RouterPeer* Of(QelServerMembershipHandler* handler)
{
    return reinterpret_cast<MembershipHandler*>(handler)->router;
}

// The handler runs under its own lock, never the router's: a handler that
// is replaced is done with the calls it was in when the replacing returns.
template <typename Call> void Tell(RouterPeer* r, Call call)
{
    // The lock is not recursive and is held through the whole call. A handler must therefore not
    // replace itself through RouterPeerSetConferenceHandler, nor do anything that brings another
    // Tell on the same thread, as RouterPeerEndCall does when a member's end is reported.
    std::lock_guard<std::mutex> lock(r->handlerMutex);
    call(r->conferenceHandler);
}

// The caller holds the router's mutex. The separator goes in front of each event but the first, so
// "call" and then "refused 1" make two lines with nothing after the second.
void Add(RouterPeer* r, const std::string& event)
{
    r->events += (r->events.empty() ? "" : "\n") + event;
}

// The text is copied into a std::string before the QelString is destructed, so the result does not
// depend on the session.
std::string RemoteUri(QelSession* session)
{
    QelString text;
    QelStringConstructDefault(&text, Allocator());
    QelSessionGetRemoteUri(session, &text);
    std::string uri = QelStringGetCStr(&text);
    QelStringDestruct(&text);
    return uri;
}

std::string RemoteName(QelSession* session)
{
    QelString text;
    QelStringConstructDefault(&text, Allocator());
    QelSessionGetRemoteDisplayName(session, &text);
    std::string name = QelStringGetCStr(&text);
    QelStringDestruct(&text);
    return name;
}

// The answer's audio connection when forwarding: the one format at the
// relay's sockets.
void OfferAudio(RouterPeer* r, QelSessionCapabilities* caps)
{
    RouterOfferConnection(caps, QelUdpTransportGetTransport(&r->udp), QEL_SOURCETYPE_AUDIO,
                          r->mediaPort, r->payloadType, r->codec.c_str(), r->clockRate,
                          r->channels);
}

// The router speaks as the conference's focus. To an offer it answers each
// media connection with its own candidates, or, when it forwards audio,
// with that one audio connection.
void AnswerAsFocus(RouterPeer* r, QelSession* session, bool answeringOffer)
{
    // The sources of connections are tried in a fixed order: the video sink, the forwarded audio,
    // then the media side for whatever the offer contains. With answeringOffer false none of them
    // applies, and the capabilities hold just the focus flag and the data ids.
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, Allocator());
    QelSessionCapabilitiesSetFocus(&caps, true);
    for (const std::string& id : r->dataIds)
    {
        QelString text;
        QelStringConstructCStr(&text, id.c_str(), Allocator());
        QelVector_QelStringPushBack(&caps.extensions, &text);
        QelStringDestruct(&text);
        // Set inside the loop, so without any data ids the extensions stay marked as absent
        // instead of present and empty.
        caps.extensionsPresent = true;
    }
    // Constructed even where no branch reads it, so that the one destruct below is right for all
    // of them.
    QelSessionCapabilities offer;
    QelSessionCapabilitiesConstructDefault(&offer, Allocator());
    if (answeringOffer && r->video != nullptr)
        RouterVideoOffer(r->video, QelUdpTransportGetTransport(&r->udp), &caps);
    else if (answeringOffer && r->forwarding)
        OfferAudio(r, &caps);
    else if (answeringOffer && QelSessionGetRemoteCapabilities(session, &offer) &&
             offer.connectionsPresent)
        caps.connectionsPresent =
            RouterMediaAnswer(r->media, QelUdpTransportGetTransport(&r->udp), RemoteUri(session),
                              &offer.connections, &caps.connections);
    QelSessionCapabilitiesDestruct(&offer);
    // Has to happen before the call goes on: Initiated does it before the worker can see the call,
    // RouterPeerCall before it initiates.
    QelSessionSetLocalCapabilities(session, &caps);
    QelSessionCapabilitiesDestruct(&caps);
}

// Gives a socket bound on loopback, or -1. When the bind fails, for instance because the port is
// taken, the socket is closed here and the caller has nothing to clean up.
int BindUdp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// RTP is passed on as it came; RTCP is read and dropped.
void Relay(RouterPeer* r)
{
    // Entry 0 is RTP and entry 1 RTCP; the tests of revents below go by these places.
    pollfd fds[2] = {{r->rtp, POLLIN, 0}, {r->rtcp, POLLIN, 0}};
    // recv cuts a longer datagram off at this size, and the rest of it is lost.
    char packet[2048];
    while (!r->relayStop.load())
    {
        // The timeout bounds how long RouterPeerDestroy waits for this thread: with no traffic,
        // relayStop is looked at again after at most 20 ms. A timeout (0) and an error (-1) both
        // just lead back to that check.
        if (poll(fds, 2, 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            // An empty datagram (0) and an error (-1) are not passed on. The packet leaves through
            // the socket it came in on, so the receiver sees it come from the media port.
            const ssize_t n = recv(r->rtp, packet, sizeof packet, 0);
            if (n > 0)
                sendto(r->rtp, packet, static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&r->forwardTo), sizeof r->forwardTo);
        }
        // The packet has to be read even though nobody wants it: left in the socket, it would make
        // each poll return at once and the loop would spin.
        if (fds[1].revents & POLLIN)
            recv(r->rtcp, packet, sizeof packet, 0);
    }
}

// A router shows the member's sources of the type (all of them when
// relaying): their encoders send from then on.
void ShowSources(QelSession* session, QelSourceType type, bool all)
{
    // Works on the capabilities the member sent, so it is of use only once those have arrived; the
    // worker calls it after a successful accept. When there are none, nothing is shown.
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, Allocator());
    if (QelSessionGetRemoteCapabilities(session, &caps))
    {
        // May be null when no sources were offered, which the loop condition tests before it asks
        // for the size.
        const QelVector_QelSource* sources = QelSessionCapabilitiesGetSources(&caps);
        for (size_t i = 0; sources != nullptr && i < QelVector_QelSourceSize(sources); ++i)
            if (all || QelSourceGetType(&sources->begin[i]) == type)
                QelSessionShowSource(session, QelSourceGetId(&sources->begin[i]), nullptr);
    }
    QelSessionCapabilitiesDestruct(&caps);
}

// ---------------------------------------------------------------- members

void ReleaseMembers(const std::vector<QelServerMember*>& members)
{
    // The other half of TakeMembers: each list from there has to pass through here once, or its
    // members are never freed.
    for (QelServerMember* m : members)
        QelVizeServerMemberRemoveReference(QelServerMemberCastToVizeServerMember(m));
}

// The members the filter picks, each with a reference for the caller: the
// router's lock is never held while a member sends.
std::vector<QelServerMember*> TakeMembers(RouterPeer* r,
                                          const std::function<bool(const Member&)>& pick)
{
    // pick runs under the router's mutex and so must not lock it or call anything that does. The
    // result is a snapshot: a member in it may leave the conference before the caller gets to it.
    std::vector<QelServerMember*> picked;
    std::lock_guard<std::mutex> lock(r->mutex);
    for (const Member& m : r->conference.members)
        if (pick(m))
        {
            // Taken while the entry is still in the list. Without it MemberTerminated could drop
            // the last reference on another thread while the caller is still using the member.
            QelVizeServerMemberAddReference(QelServerMemberCastToVizeServerMember(m.member));
            picked.push_back(m.member);
        }
    return picked;
}

// The member's sources under the ids the router relays them with: every
// endpoint numbers its own from 1.
void AddSourcesOf(RouterMedia* media, const std::string& uri, QelSession* session,
                  QelPerson* person)
{
    // Ids are looked up by member and id together. If two members both offer a source 1,
    // RouterMediaSourceId gives each its own number, the same one their relayed packets carry, so
    // the roster and the media agree. A member without capabilities or sources leaves the person
    // as it was.
    QelSessionCapabilities caps;
    QelSessionCapabilitiesConstructDefault(&caps, Allocator());
    if (QelSessionGetRemoteCapabilities(session, &caps))
        if (const QelVector_QelSource* offered = QelSessionCapabilitiesGetSources(&caps))
        {
            // The renumbering is done on a copy, so the member's own ids in caps stay as they were
            // offered.
            QelVector_QelSource sources;
            if (QelVector_QelSourceConstructCopy(&sources, offered) != nullptr)
            {
                for (QelSource* s = sources.begin; s != sources.end; ++s)
                {
                    QelSourceSetId(s, RouterMediaSourceId(media, uri, QelSourceGetId(s)));
                    // The secondary id goes through the same numbering, since packets sent under
                    // it are renumbered too. A source without one is left without.
                    if (QelSourceHasSecondaryId(s))
                        QelSourceSetSecondaryId(
                            s, RouterMediaSourceId(media, uri, QelSourceGetSecondaryId(s)));
                }
                QelPersonSetSourcesWithVector(person, &sources);
                QelVector_QelSourceDestruct(&sources);
            }
        }
    QelSessionCapabilitiesDestruct(&caps);
}

// Unlike in AddSourcesOf, the id is used as given: no member and no media stand behind it, so
// there is nothing to renumber. If the source cannot be constructed, the person is listed without
// a share.
void AddShare(uint32_t id, QelPerson* person)
{
    QelVector_QelSource sources;
    QelVector_QelSourceConstructDefault(&sources, Allocator());
    QelSource share;
    if (QelSourceConstruct(&share, QEL_SOURCETYPE_APPLICATION, id, Allocator()) != nullptr)
    {
        QelVector_QelSourcePushBack(&sources, &share);
        QelSourceDestruct(&share);
        QelPersonSetSourcesWithVector(person, &sources);
    }
    QelVector_QelSourceDestruct(&sources);
}

// Owns the vector for as long as a notice or an answer needs it. It cannot be copied, because two
// objects would then destruct the same vector.
struct Persons
{
    QelVector_QelPerson v;
    Persons() { QelVector_QelPersonConstructDefault(&v, Allocator()); }
    ~Persons() { QelVector_QelPersonDestruct(&v); }
    Persons(const Persons&) = delete;
    Persons& operator=(const Persons&) = delete;
    // With a session, the person carries the sources its member offered, as
    // the media relays them; with a share id, one application source of it.
    void Add(const std::string& uriText, const std::string& name, QelSession* session = nullptr,
             RouterMedia* media = nullptr, uint32_t shareId = 0)
    {
        // Text that does not parse as a URI is passed over without a word, so the list can be
        // shorter than what was added.
        QelUri uri;
        if (QelUriConstructCStr(&uri, uriText.c_str(), Allocator()) == nullptr)
            return;
        QelPerson person;
        if (QelPersonConstruct(&person, &uri, name.c_str(), Allocator()) != nullptr)
        {
            if (session != nullptr)
                AddSourcesOf(media, uriText, session, &person);
            // 0 stands for no share, so a share can never have the id 0.
            if (shareId != 0)
                AddShare(shareId, &person);
            QelVector_QelPersonPushBack(&v, &person);
            QelPersonDestruct(&person);
        }
        QelUriDestruct(&uri);
    }
};

// The same ownership for lists of URIs. Here too, text that does not parse is left out of the
// list.
struct Uris
{
    QelVector_QelUri v;
    Uris() { QelVector_QelUriConstructDefault(&v, Allocator()); }
    ~Uris() { QelVector_QelUriDestruct(&v); }
    Uris(const Uris&) = delete;
    Uris& operator=(const Uris&) = delete;
    void Add(const std::string& text)
    {
        QelUri uri;
        if (QelUriConstructCStr(&uri, text.c_str(), Allocator()) == nullptr)
            return;
        QelVector_QelUriPushBack(&v, &uri);
        QelUriDestruct(&uri);
    }
};

// Lists the members in the order they joined and then the extra persons. The mutex is held
// throughout, also while the media side hands out source ids.
void FillRoster(RouterPeer* r, Persons* persons)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    // Without relaying the session is withheld and the person carries no sources, since the router
    // then hands out no ids for them.
    for (const Member& m : r->conference.members)
        persons->Add(m.uri, m.name, r->relaying ? m.session : nullptr, r->media);
    // Their shares take ids above those the relayed members get.
    uint32_t shareId = 0x7000;
    // The counter goes up before it is used, and only for those who share: the first sharing
    // person gets 0x7001, the next 0x7002, however many others stand between them. The list only
    // grows at its end, so a person keeps the same id in each roster.
    for (const RouterPeer::Listed& l : r->listed)
        persons->Add(l.uri, l.name, nullptr, nullptr, l.sharing ? ++shareId : 0);
}

// Tells every member but the one who changed.
void NotifyOthers(RouterPeer* r, QelServerMember* changed, const Persons& joined, const Uris& left)
{
    // Stands in for the second list of the notice, which this router always sends empty.
    Persons none;
    // The newcomer is already in the list when this is called for a join, so it has to be filtered
    // out. A member that left has been taken out before.
    const std::vector<QelServerMember*> others =
        TakeMembers(r, [changed](const Member& m) { return m.member != changed; });
    for (QelServerMember* m : others)
        m->table->NotifyRosterChange(m, nullptr, &joined.v, &none.v, &left.v);
    ReleaseMembers(others);
}

// The memberships a call carried end with it.
void EndMembersOf(RouterPeer* r, QelSession* session)
{
    // They are collected first and ended without the lock, because MemberTerminated locks the
    // mutex and changes the list that would be walked. A call that carries no member is fine:
    // nothing happens.
    const std::vector<QelServerMember*> gone =
        TakeMembers(r, [session](const Member& m) { return m.session == session; });
    for (QelServerMember* m : gone)
        m->table->Terminate(m); // MemberTerminated takes it out
    ReleaseMembers(gone);
}

bool SelectMember(RouterPeer* r, const std::string& memberUri,
                  const std::vector<std::string>& selected);

// Each member sees the others, the loudest first; those not heard yet in
// the order they joined. A member whose selection stays is not told again.
void SelectOthers(RouterPeer* r)
{
    // Ranks all members once, then gives each of them that order without itself. The work is done
    // on copies of the URIs and selections, as SelectMember takes the mutex for itself.
    const std::vector<std::string> loudest = RouterMediaLoudest(r->media);
    // Someone not in the list gets the list's length as rank. With loudest {b, a}, b is 0, a is 1
    // and anyone else is 2, behind both.
    auto rank = [&loudest](const std::string& uri)
    { return std::find(loudest.begin(), loudest.end(), uri) - loudest.begin(); };
    std::vector<std::pair<std::string, std::vector<std::string>>> told;
    std::vector<std::string> uris;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (const Member& m : r->conference.members)
        {
            uris.push_back(m.uri);
            told.emplace_back(m.uri, m.selection);
        }
    }
    // It has to be a stable sort: members of equal rank keep the order they joined in. If a, b, c
    // and d joined in that order and just c is ranked, the result is c, a, b, d, so a is told c,
    // b, d and d is told c, a, b.
    std::stable_sort(uris.begin(), uris.end(),
                     [&rank](const std::string& a, const std::string& b)
                     { return rank(a) < rank(b); });
    for (const auto& [uri, selection] : told)
    {
        std::vector<std::string> others;
        std::copy_if(uris.begin(), uris.end(), std::back_inserter(others),
                     [&uri](const std::string& u) { return u != uri; });
        // A member alone in the conference has an empty list, which equals the selection it starts
        // with. The second test makes sure that it is told all the same.
        if (others != selection || others.empty())
            SelectMember(r, uri, others);
    }
}

// Takes a member into the conference. The entry is stored first, then the member is accepted, then
// the others hear of it, and the selections come last. A join for another conference gets false
// and leaves no entry, reference or event behind.
bool JoinConference(QelServerMembershipHandler* h, QelServerMember* member, QelSession* session,
                    const char* conferenceId, const char*)
{
    RouterPeer* r = Of(h);
    const std::string uri = RemoteUri(session);
    const std::string name = RemoteName(session);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (conferenceId == nullptr || r->conference.id != conferenceId)
            return false;
        // This reference belongs to the list entry and is given back in MemberTerminated.
        QelVizeServerMemberAddReference(QelServerMemberCastToVizeServerMember(member));
        r->conference.members.push_back({member, session, uri, name, {}});
        Add(r, "joined " + uri);
    }
    // Done with the mutex free: GetRoster, MemberTerminated and the other callbacks that the stack
    // may run lock it themselves.
    member->table->Accept(member);
    // Described the way FillRoster would list it, so the notice and a roster asked for later show
    // the same sources.
    Persons joined;
    joined.Add(uri, name, r->relaying ? session : nullptr, r->media);
    NotifyOthers(r, member, joined, Uris());
    Tell(r,
         [&](const RouterConferenceHandler& handler)
         {
             if (handler.joined)
                 handler.joined(uri);
         });
    // The newcomer is in the list by now, so this gives it its first selection and adds it to
    // everyone else's.
    if (r->relaying)
        SelectOthers(r);
    return true;
}

// The one place where a member leaves the list, whichever side ended it. The media side and the
// other members are told by URI, so that is copied before the entry goes.
void MemberTerminated(QelServerMembershipHandler* h, QelServerMember* member, int32_t reason)
{
    RouterPeer* r = Of(h);
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        auto& members = r->conference.members;
        auto it = std::find_if(members.begin(), members.end(),
                               [member](const Member& m) { return m.member == member; });
        // A member that is not listed has nothing to give back. This also keeps the reference from
        // being dropped twice if the end is reported again.
        if (it == members.end())
            return;
        uri = it->uri;
        members.erase(it);
        Add(r, "left " + uri + " " + std::to_string(reason));
    }
    RouterMediaRemoveMember(r->media, uri);
    Uris left;
    left.Add(uri);
    NotifyOthers(r, member, Persons(), left);
    // Gives back the reference from JoinConference. It comes after NotifyOthers, which still
    // compares the pointer; from here on only the URI is used.
    QelVizeServerMemberRemoveReference(QelServerMemberCastToVizeServerMember(member));
    Tell(r,
         [&](const RouterConferenceHandler& handler)
         {
             if (handler.left)
                 handler.left(uri);
         });
}

// Null texts are handed on as empty ones, since a std::string cannot be made from a null pointer.
void GenericDataReceived(QelServerMembershipHandler* h, QelServerMember*, const char* source,
                         const char* destination, const char* protocol, const char* content)
{
    Tell(Of(h),
         [&](const RouterConferenceHandler& handler)
         {
             if (handler.conferenceData)
                 handler.conferenceData(
                     source != nullptr ? source : "", destination != nullptr ? destination : "",
                     protocol != nullptr ? protocol : "", content != nullptr ? content : "");
         });
}

// Show requests and view policies are taken as they come: the router sends
// no media yet. The requests for the selection's video are kept, as the
// server side decoded them, for the tests to read.
bool ShowSource(QelServerMembershipHandler*, QelServerMember*, uint32_t, const QelShowParameters*)
{
    return true;
}
// The entries are copied out, hints included, because the vector belongs to the caller. Each
// request is kept as a list of its own, so a test can tell one request from the next.
bool ShowSelected(QelServerMembershipHandler* h, QelServerMember* member,
                  const QelVector_QelGenerationParameters* generations)
{
    std::vector<RouterShowEntry> request;
    for (const QelGenerationParameters* g = generations->begin; g != generations->end; ++g)
        request.push_back({QelGenerationParametersGetId(g), QelGenerationParametersIsEnabled(g),
                           *QelGenerationParametersGetHints(g)});
    RouterPeer* r = Of(h);
    std::lock_guard<std::mutex> lock(r->mutex);
    // Stored under the URI and not the member pointer. The requests thus outlive the member, and
    // one that rejoins under the same URI continues the same list.
    for (const Member& m : r->conference.members)
        if (m.member == member)
            r->showRequests[m.uri].push_back(request);
    return true;
}
void SetDynamicAudio(QelServerMembershipHandler*, QelServerMember*, uint32_t) {}
bool ShowSourceAuto(QelServerMembershipHandler*, QelServerMember*, uint32_t)
{
    return true;
}
bool HideSource(QelServerMembershipHandler*, QelServerMember*, uint32_t)
{
    return true;
}
void SetSelfViewPolicy(QelServerMembershipHandler*, QelServerMember*, QelSelfViewPolicy) {}
void SetDynamicViewPolicy(QelServerMembershipHandler*, QelServerMember*, QelDynamicViewPolicy) {}

// The roster includes the member that asks. It is built in a vector of its own and then assigned,
// and false means that the assignment failed.
bool GetRoster(QelServerMembershipHandler* h, QelServerMember*, QelVector_QelPerson* out)
{
    Persons persons;
    FillRoster(Of(h), &persons);
    return QelVector_QelPersonAssign(out, &persons.v) != nullptr;
}

// Gives back what SelectMember stored last. A member that is not listed gets an empty list, which
// still counts as success.
bool GetSelectedParticipants(QelServerMembershipHandler* h, QelServerMember* member,
                             QelVector_QelUri* out)
{
    RouterPeer* r = Of(h);
    Uris uris;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (const Member& m : r->conference.members)
            if (m.member == member)
                for (const std::string& uri : m.selection)
                    uris.Add(uri);
    }
    return QelVector_QelUriAssign(out, &uris.v) != nullptr;
}

// The entries are matched to the plug-in's fields by position, so their order must not change.
const QelServerMembershipHandlerPlugIn kMembershipHandler = {
    JoinConference,
    MemberTerminated,
    ShowSource,
    ShowSelected,
    SetDynamicAudio,
    ShowSourceAuto,
    HideSource,
    SetSelfViewPolicy,
    SetDynamicViewPolicy,
    GetRoster,
    GetSelectedParticipants,
    nullptr, // no meshes
    GenericDataReceived,
};

// ---------------------------------------------------------------- calls

int32_t Initiated(QelSessionHandler* h, QelSession* session, bool, const QelVector_QelString*)
{
    // Runs inside the stack's callback, so it prepares the answer and queues the call but leaves
    // the accepting to the worker. 0 takes the call; any other value refuses it.
    RouterPeer* r = Of(h);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, "call");
    // A refused call is not stored and no reference is taken, so there is nothing to release
    // later.
    if (r->answer == ROUTER_REFUSE)
    {
        Add(r, "refused " + std::to_string(r->refuseCode));
        return r->refuseCode;
    }
    AnswerAsFocus(r, session, true);
    // This reference goes with the entry in calls and moves to ended when the call does.
    QelSessionAddReference(session);
    // Under ROUTER_ACCEPT the worker picks the call up at once. Otherwise it stays in the list
    // until RouterPeerAnswer asks for it.
    r->calls.push_back({session, r->answer == ROUTER_ACCEPT});
    // Wakes the worker, and also a RouterPeerAnswer that is waiting for a call to come in.
    r->changed.notify_all();
    return 0;
}

// For a call the router placed. The word differs from the worker's "accepted", which
// RouterPeerAnswer looks for.
void Accepted(QelSessionHandler* h, QelSession*)
{
    RouterPeer* r = Of(h);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, "answered");
}

// RouterPeerEndCall or RouterPeerDestroy may have taken the entry already. The reference is then
// theirs, and only the event and the members are left to see to.
void Terminated(QelSessionHandler* h, QelSession* session, QelSessionTerminateReason reason)
{
    RouterPeer* r = Of(h);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        Add(r, "ended by caller " + std::to_string(reason));
        auto it =
            std::find_if(r->calls.begin(), r->calls.end(),
                         [session](const RouterPeer::Call& c) { return c.session == session; });
        if (it != r->calls.end())
        {
            // The reference moves along with the pointer, so the count does not change.
            r->ended.push_back(it->session);
            r->calls.erase(it);
        }
    }
    // Outside the block above, because ending a member leads to MemberTerminated, which locks the
    // same mutex.
    EndMembersOf(r, session);
}

void TerminateCompleted(QelSessionHandler*, QelSession*) {}
void RemoteUpdated(QelSessionHandler*, QelSession*, bool) {}
void LocalUpdateAccepted(QelSessionHandler*, QelSession*, bool) {}
void Show(QelSessionHandler*, QelSession*, uint32_t, const QelShowParameters*) {}
void Hide(QelSessionHandler*, QelSession*, uint32_t) {}
// The data is taken by its length, so it may contain zero bytes. Null data becomes an empty string
// and the length is then ignored.
bool Message(QelSessionHandler* h, QelSession* session, const char* dataId, const char* data,
             QelSizeT length)
{
    const std::string from = RemoteUri(session);
    Tell(Of(h),
         [&](const RouterConferenceHandler& handler)
         {
             if (handler.participantData)
                 handler.participantData(
                     from, dataId != nullptr ? dataId : "",
                     std::string(data != nullptr ? data : "", data != nullptr ? length : 0));
         });
    return true;
}

const QelSessionHandlerPlugIn kHandler = {
    Initiated, Accepted, Terminated, TerminateCompleted, RemoteUpdated, LocalUpdateAccepted,
    Show,      Hide,     Message};

// The members' order by loudness changed: it is noted, and every member
// whose selection it changes is told.
void Reselect(RouterPeer* r)
{
    // Each URI brings its own space in front, giving "loudest a b", or just "loudest" when there
    // is nobody to name.
    std::string order;
    for (const std::string& uri : RouterMediaLoudest(r->media))
        order += " " + uri;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        Add(r, "loudest" + order);
    }
    // Asks the media side for the order again. If that changed in the meantime, the selections
    // follow the newer one and not the one just noted.
    SelectOthers(r);
}

// Accepting from inside the stack's callback would re-enter it: the worker
// does it, retrying while the answer to the offer is still on its way. It
// also re-selects when the members' order by loudness changes.
void Work(RouterPeer* r)
{
    // The mutex is held except while accepting or reselecting, both of which lead to code that
    // locks it or takes long. Calls are handled one at a time, in the order of the list.
    std::unique_lock<std::mutex> lock(r->mutex);
    for (;;)
    {
        // The iterator it returns is good only while the lock is held, as callbacks add and erase
        // calls in between. That is why the session is copied out before the unlock below.
        auto wanted = [r]
        {
            return std::find_if(r->calls.begin(), r->calls.end(),
                                [](const RouterPeer::Call& c) { return c.acceptWanted; });
        };
        r->changed.wait(lock,
                        [&] { return r->stopping || r->reorder || wanted() != r->calls.end(); });
        if (r->stopping)
            return;
        if (r->reorder)
        {
            // Cleared before the lock is let go, so a change that arrives during Reselect sets it
            // again and gets a round of its own.
            r->reorder = false;
            const bool relaying = r->relaying;
            lock.unlock();
            if (relaying)
                Reselect(r);
            lock.lock();
            // Back to the wait, since the calls may have changed while the lock was free.
            continue;
        }
        auto call = wanted();
        // Cleared before the first attempt. Left set, a call that cannot be accepted would be
        // found again at once, round after round.
        call->acceptWanted = false;
        QelSession* session = call->session;
        // The worker's own reference, so that the session lasts through the attempts whatever
        // becomes of its entry in calls.
        QelSessionAddReference(session);
        lock.unlock();
        bool accepted = false;
        // 200 attempts with 10 ms between them are about two seconds, which fits within the three
        // that RouterPeerAnswer waits for the result. stopping is not looked at here, so
        // RouterPeerDestroy may have to wait for the round to finish.
        for (int i = 0; i < 200 && !accepted; ++i)
        {
            accepted = QelSessionAccept(session);
            if (!accepted)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Without a use for the media nothing is asked for. When relaying all sources are shown
        // and the type given does not matter; otherwise it is video for the sink and audio for
        // forwarding.
        if (accepted && (r->forwarding || r->video != nullptr || r->relaying))
            ShowSources(session, r->video != nullptr ? QEL_SOURCETYPE_VIDEO : QEL_SOURCETYPE_AUDIO,
                        r->relaying);
        QelSessionRemoveReference(session);
        lock.lock();
        // Both texts contain "accept", so a waiting RouterPeerAnswer is released whichever way it
        // went.
        Add(r, accepted ? "accepted" : "accept failed");
        r->changed.notify_all();
    }
}

} // namespace

namespace
{

// The listener's address: on the TCP transport, or with TLS over it under
// the certificate and key.
bool ListenerAddress(RouterPeer* r, QelTransport* tcp, const char* address, const char* certificate,
                     const char* key, QelTransportAddress* listener)
{
    // On true, listener is constructed and the caller has to destruct it; on false there is
    // nothing to destruct. The TLS transport is different: once built it stays in the router, even
    // when a later step here fails.
    QelAllocator* allocator = Allocator();
    if (certificate == nullptr)
        return QelTransportAddressConstructFromString(listener, tcp, address,
                                                      std::strlen(address)) != nullptr;
    if (!QelCsTlsInitialize() ||
        QelCsTlsTransportConstruct(&r->tls, "TLS", tcp, QelSocketTimerLoopGetTimerManager(&r->loop),
                                   allocator) == nullptr)
        return false;
    // Set right away and not at the end, so that a failure further down still has Create destruct
    // the transport.
    r->tlsBuilt = true;
    if (QelTransportAddressConstructFromString(listener, QelCsTlsTransportGetTransport(&r->tls),
                                               address, std::strlen(address)) == nullptr)
        return false;
    QelString certificateFile;
    QelString keyFile;
    QelString none;
    QelStringConstructCStr(&certificateFile, certificate, allocator);
    QelStringConstructCStr(&keyFile, key, allocator);
    QelStringConstructDefault(&none, allocator);
    const bool ok = QelCsTlsTransportAddressSetTlsInfo(listener, &certificateFile, &keyFile,
                                                       nullptr, &none, 0, 0);
    QelStringDestruct(&none);
    QelStringDestruct(&keyFile);
    QelStringDestruct(&certificateFile);
    if (!ok)
        QelTransportAddressDestruct(listener);
    return ok;
}

// Builds the router from the bottom up: media, timer loop, UDP transport, stack, listener,
// handlers and finally the worker. A step that fails takes down what was built before it and gives
// null. A null certificate means plain TCP.
RouterPeer* Create(const char* uriText, const char* address, const char* certificate,
                   const char* key)
{
    // The stack reaches every peer, calling or called, through the transport
    // registered under the URI's transport name: the router listens on the
    // process's own TCP transport (with TLS of its own over it when secured).
    QelTransport* tcp = QelTransportManagerGetTransport(QelTransportManagerGetDefault(), "TCP");
    // The process has to have registered its TCP transport before a router can be made.
    if (tcp == nullptr)
        return nullptr;
    QelAllocator* allocator = Allocator();
    auto* r = new RouterPeer;
    QelSessionHandlerConstructBase(&r->handler, &kHandler);
    r->membership.base.table = &kMembershipHandler;
    r->membership.router = r;
    // Both callbacks lock the router's mutex. The second one runs on the relay's thread and just
    // raises a flag, so the selections are worked out and sent on the worker and not between two
    // packets.
    r->media = RouterMediaCreate(
        [r](const std::string& event)
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            Add(r, event);
        },
        [r]
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->reorder = true;
            r->changed.notify_all();
        });
    if (r->media == nullptr)
    {
        delete r;
        return nullptr;
    }
    if (!QelSocketTimerLoopConstruct(&r->loop, "Router", 0, allocator))
    {
        RouterMediaDestroy(r->media);
        delete r;
        return nullptr;
    }
    if (QelUdpTransportConstruct(&r->udp, QelSocketTimerLoopGetSocketEngine(&r->loop), allocator) ==
        nullptr)
    {
        QelSocketTimerLoopDestruct(&r->loop);
        RouterMediaDestroy(r->media);
        delete r;
        return nullptr;
    }
    QelRavuSignalingStackConstruct(&r->stack, QelSocketTimerLoopGetTimerManager(&r->loop),
                                   allocator);
    QelUri uri;
    QelUriConstructCStr(&uri, uriText, allocator);
    // Points to a text of the URI's, so it is copied into the conference id before the URI is
    // destructed. It may be null.
    const char* name = QelUriGetName(&uri);
    r->conference.id = name != nullptr ? name : "";
    // Done before the listener is up, so that the answer to the very first call already carries
    // the router's keys.
    if (certificate != nullptr)
        RouterMediaSecure(r->media);
    QelTransportAddress listener;
    bool ok = ListenerAddress(r, tcp, address, certificate, key, &listener);
    if (ok)
    {
        ok = QelRavuSignalingStackAddListener(&r->stack, &uri, &listener);
        // Inside the branch, because a failed ListenerAddress leaves no address to destruct.
        QelTransportAddressDestruct(&listener);
    }
    QelUriDestruct(&uri);
    ok = ok && QelRavuSignalingStackStart(&r->stack);
    if (!ok)
    {
        // Takes down the stack first and then the transports and the loop it was built on, in the
        // reverse of the order above.
        QelRavuSignalingStackDestruct(&r->stack);
        if (r->tlsBuilt)
            QelCsTlsTransportDestruct(&r->tls);
        QelUdpTransportDestruct(&r->udp);
        QelSocketTimerLoopDestruct(&r->loop);
        RouterMediaDestroy(r->media);
        delete r;
        return nullptr;
    }
    QelSignalingStack* s = QelRavuSignalingStackGetSignalingStack(&r->stack);
    s->table->SetSessionHandler(s, &r->handler, nullptr);
    s->table->SetMembershipHandler(s, reinterpret_cast<QelMembershipHandler*>(&r->membership));
    s->table->SetSubscriptionHandler(s,
                                     reinterpret_cast<QelSubscriptionHandler*>(&r->subscriptions));
    // Comes last: the worker uses the router as soon as it runs, and no step after this can fail
    // and delete it.
    r->worker = std::thread(Work, r);
    return r;
}

} // namespace

RouterPeer* RouterPeerCreate(const char* uri, const char* address)
{
    return Create(uri, address, nullptr, nullptr);
}

// Both files are required. Passed on to Create, a null certificate would quietly give a router on
// plain TCP.
RouterPeer* RouterPeerCreateSecured(const char* uri, const char* address, const char* certificate,
                                    const char* key)
{
    return certificate != nullptr && key != nullptr ? Create(uri, address, certificate, key)
                                                    : nullptr;
}

RouterSrtpCounts RouterPeerSrtpCounts(RouterPeer* r, uint32_t connectionId)
{
    return RouterMediaSrtpCounts(r->media, connectionId);
}

// Binds mediaPort for RTP and the port after it for RTCP, so 5000 also takes 5001. False when
// forwarding already or when either port cannot be had; the latter leaves the router unchanged,
// and other ports can be tried. Calls answered earlier are not touched.
bool RouterPeerForwardAudio(RouterPeer* r, uint32_t payloadType, const char* codec,
                            uint32_t clockRate, uint32_t channels, uint16_t mediaPort,
                            uint16_t forwardPort)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->forwarding)
        return false;
    r->rtp = BindUdp(mediaPort);
    r->rtcp = BindUdp(static_cast<uint16_t>(mediaPort + 1));
    if (r->rtp < 0 || r->rtcp < 0)
    {
        // One of the two may have been bound, and it must not keep its port.
        if (r->rtp >= 0)
            close(r->rtp);
        if (r->rtcp >= 0)
            close(r->rtcp);
        r->rtp = r->rtcp = -1;
        return false;
    }
    r->payloadType = payloadType;
    r->codec = codec;
    r->clockRate = clockRate;
    r->channels = channels;
    r->mediaPort = mediaPort;
    r->forwardTo.sin_family = AF_INET;
    r->forwardTo.sin_port = htons(forwardPort);
    inet_pton(AF_INET, "127.0.0.1", &r->forwardTo.sin_addr);
    r->forwarding = true;
    // The thread reads the sockets and the target without a lock, so it starts after all of them
    // are set.
    r->relay = std::thread(Relay, r);
    return true;
}

// There is one sink per router: a further call keeps the first, ignores its own arguments and
// returns true. If the sink could not be created, the call may be repeated.
bool RouterPeerExtractVideo(RouterPeer* r, uint32_t payloadType, const char* codec,
                            uint16_t mediaPort, const char* annexBPath)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->video == nullptr)
        r->video = RouterVideoCreate(payloadType, codec, mediaPort, annexBPath);
    return r->video != nullptr;
}

// 0 also when no sink was asked for.
uint32_t RouterPeerVideoPackets(RouterPeer* r)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->video != nullptr ? RouterVideoPackets(r->video) : 0;
}

// The order matters. The threads that use calls and sockets end first, then the calls and members,
// then the stack, and after that the transports, the loop and the media side beneath it. The
// caller must not use the router from any other thread by then.
void RouterPeerDestroy(RouterPeer* r)
{
    RouterVideoDestroy(r->video);
    if (r->relay.joinable())
    {
        r->relayStop = true;
        // The sockets are closed after the join, or the thread could go on to read from a
        // descriptor that no longer belongs to it.
        r->relay.join();
        close(r->rtp);
        close(r->rtcp);
    }
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Set under the mutex, so it cannot slip in between the worker's check and its wait and go
        // unseen.
        r->stopping = true;
        r->changed.notify_all();
    }
    // From here on no accept and no reselection is under way, and the calls can be released.
    r->worker.join();
    std::vector<QelSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Moved out of the list first, because EndMembersOf and the callbacks it leads to need the
        // mutex.
        for (const RouterPeer::Call& c : r->calls)
            sessions.push_back(c.session);
        r->calls.clear();
    }
    for (QelSession* session : sessions)
    {
        // The members go before their session is stopped, while the call that carries them is
        // still there.
        EndMembersOf(r, session);
        QelSessionStop(session);
        QelSessionRemoveReference(session);
    }
    for (QelSession* session : r->ended)
        QelSessionRemoveReference(session);
    QelRavuSignalingStackStop(&r->stack);
    // Members whose call is gone without word still hold a reference.
    const std::vector<QelServerMember*> left = TakeMembers(r, [](const Member&) { return true; });
    // MemberTerminated gives back the list's reference, and ReleaseMembers below the one
    // TakeMembers took.
    for (QelServerMember* m : left)
        m->table->Terminate(m);
    ReleaseMembers(left);
    QelSignalingStack* s = QelRavuSignalingStackGetSignalingStack(&r->stack);
    s->table->SetMembershipHandler(s, nullptr);
    s->table->SetSubscriptionHandler(s, nullptr);
    // Before the loop, whose timers it uses.
    QelRavuSignalingStackDestruct(&r->stack);
    QelSocketTimerLoopStop(&r->loop);
    if (r->tlsBuilt)
        QelCsTlsTransportDestruct(&r->tls);
    QelUdpTransportDestruct(&r->udp);
    // After the transports, which were built on its timer manager and socket engine.
    QelSocketTimerLoopDestruct(&r->loop);
    // Its callbacks use the router, so it has to be gone before the router is deleted.
    RouterMediaDestroy(r->media);
    delete r;
}

void RouterPeerSetAnswer(RouterPeer* r, RouterAnswer answer, int32_t refuseCode)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    r->answer = answer;
    r->refuseCode = refuseCode;
}

// Accepts the calls that were left waiting. It allows two seconds for a call to arrive and then
// three for the worker to report, so it can block for about five in all.
bool RouterPeerAnswer(RouterPeer* r)
{
    std::unique_lock<std::mutex> lock(r->mutex);
    if (!r->changed.wait_for(lock, std::chrono::seconds(2), [r] { return !r->calls.empty(); }))
        return false;
    for (RouterPeer::Call& c : r->calls)
        c.acceptWanted = true;
    // The worker checks acceptWanted only when it is woken.
    r->changed.notify_all();
    return r->changed.wait_for(lock, std::chrono::seconds(3),
                               [r] { return r->events.find("accept") != std::string::npos; });
}

// Ends all calls, and goes on with the rest when one fails. False when there was no call to end or
// when any of them could not be ended.
bool RouterPeerEndCall(RouterPeer* r)
{
    std::vector<QelSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (const RouterPeer::Call& c : r->calls)
            sessions.push_back(c.session);
        // With the list empty, a Terminated that arrives meanwhile finds no entry, so each
        // reference is handed to ended just once.
        r->calls.clear();
    }
    bool ok = !sessions.empty();
    for (QelSession* session : sessions)
    {
        EndMembersOf(r, session);
        // Called on a line of its own: written behind the && below, it would be skipped after the
        // first failure.
        const bool ended = QelSessionTerminate(session);
        ok = ok && ended;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            Add(r, ended ? "ended" : "end failed");
            r->ended.push_back(session);
        }
    }
    return ok;
}

// Invites a participant into the router's conference. No media is offered, as the connections are
// filled in only in answer to an offer.
bool RouterPeerCall(RouterPeer* r, const char* participantUri)
{
    QelUri uri;
    if (QelUriConstructCStr(&uri, participantUri, Allocator()) == nullptr)
        return false;
    QelSignalingStack* s = QelRavuSignalingStackGetSignalingStack(&r->stack);
    // Given the router's own handler, so the callbacks of this session find their way back through
    // Of.
    QelSession* session = s->table->CreateSession(s, &uri, nullptr, &r->handler);
    QelUriDestruct(&uri);
    if (session == nullptr)
        return false;
    AnswerAsFocus(r, session, false);
    QelVector_QelString conferences;
    QelVector_QelStringConstructDefault(&conferences, Allocator());
    QelString id;
    QelStringConstructCStr(&id, r->conference.id.c_str(), Allocator());
    QelVector_QelStringPushBack(&conferences, &id);
    QelStringDestruct(&id);
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Listed before the call is placed, so a Terminated that comes early finds it. There is
        // nothing for the worker to accept. If placing it fails, the entry stays until
        // RouterPeerEndCall or RouterPeerDestroy takes it out.
        r->calls.push_back({session, false}); // the reference CreateSession gave
    }
    const bool placed = QelSessionInitiate(session, &conferences);
    QelVector_QelStringDestruct(&conferences);
    std::lock_guard<std::mutex> lock(r->mutex);
    Add(r, placed ? "placed" : "place failed");
    return placed;
}

std::vector<std::string> RouterPeerMembers(RouterPeer* r)
{
    std::vector<std::string> uris;
    std::lock_guard<std::mutex> lock(r->mutex);
    for (const Member& m : r->conference.members)
        uris.push_back(m.uri);
    return uris;
}

void RouterPeerListPerson(RouterPeer* r, const char* uri, const char* name)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    r->listed.push_back({uri, name, false});
}

void RouterPeerListSharingPerson(RouterPeer* r, const char* uri, const char* name)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    r->listed.push_back({uri, name, true});
}

// While relaying, a selection made here lasts until the next join or change of loudness, when
// SelectOthers sets its own.
bool RouterPeerSelect(RouterPeer* r, const char* memberUri,
                      const std::vector<std::string>& selected)
{
    return SelectMember(r, memberUri, selected);
}

void RouterPeerRecordVideo(RouterPeer* r, const char* annexBPath)
{
    RouterMediaRecordVideo(r->media, annexBPath);
}

void RouterPeerSetVideoLoss(RouterPeer* r, uint32_t percent)
{
    RouterMediaSetVideoLoss(r->media, percent);
}

void RouterPeerDropStun(RouterPeer* r, bool drop)
{
    RouterMediaDropStun(r->media, drop);
}

// Turns on source ids in rosters and the selection by loudness. Sources are asked for when a call
// is accepted, so calls accepted before this are not asked again here.
void RouterPeerRelayMedia(RouterPeer* r)
{
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->relaying = true;
    }
    // Outside the lock, which the media side's callbacks take as well.
    RouterMediaRelay(r->media);
}

// A member that is not in the conference gives an empty list, the same as one with nobody
// selected.
std::vector<std::string> RouterPeerSelection(RouterPeer* r, const char* memberUri)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    for (const Member& m : r->conference.members)
        if (m.uri == memberUri)
            return m.selection;
    return {};
}

// Also answers for members that have left. The result is a copy, so it does not grow with later
// requests.
std::vector<std::vector<RouterShowEntry>> RouterPeerShowRequests(RouterPeer* r,
                                                                 const char* memberUri)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    // Looked up with find, since operator[] would add an empty entry for a URI that was never
    // seen.
    const auto found = r->showRequests.find(memberUri);
    return found != r->showRequests.end() ? found->second
                                          : std::vector<std::vector<RouterShowEntry>>{};
}

uint16_t RouterPeerMediaPort(RouterPeer* r, uint32_t connectionId, bool rtcp)
{
    return RouterMediaPort(r->media, connectionId, rtcp ? QEL_COMPONENT_RTCP : QEL_COMPONENT_RTP);
}

namespace
{

// The selection is stored before the member is told, so a member that reacts by asking
// GetSelectedParticipants gets the new list. False when no member has the URI or when one could
// not be told.
bool SelectMember(RouterPeer* r, const std::string& memberUri,
                  const std::vector<std::string>& selected)
{
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (Member& m : r->conference.members)
            if (m.uri == memberUri)
                m.selection = selected;
    }
    const std::vector<QelServerMember*> members =
        TakeMembers(r, [&memberUri](const Member& m) { return m.uri == memberUri; });
    Uris uris;
    for (const std::string& uri : selected)
        uris.Add(uri);
    bool ok = !members.empty();
    // The call stands to the left of the &&, so each member is notified even after an earlier one
    // failed.
    for (QelServerMember* m : members)
        ok = m->table->NotifySelectedParticipants(m, nullptr, &uris.v) && ok;
    ReleaseMembers(members);
    return ok;
}

} // namespace

std::string RouterPeerEvents(RouterPeer* r)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->events;
}

// Takes the two locks one after the other, never both. It waits for a handler that is running, so
// afterwards whatever the old handler captured can be freed.
void RouterPeerSetConferenceHandler(RouterPeer* r, const RouterConferenceHandler& handler,
                                    const std::vector<std::string>& dataIds)
{
    {
        std::lock_guard<std::mutex> lock(r->handlerMutex);
        r->conferenceHandler = handler;
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->dataIds = dataIds;
}

// The member's URI is also given as the destination of the data. False when no member has that URI
// or when a send fails.
bool RouterPeerSendConferenceData(RouterPeer* r, const char* memberUri, const char* from,
                                  const char* dataId, const char* content)
{
    const std::vector<QelServerMember*> members =
        TakeMembers(r, [memberUri](const Member& m) { return m.uri == memberUri; });
    bool ok = !members.empty();
    for (QelServerMember* m : members)
        ok = m->table->SendGenericData(m, from, memberUri, dataId, content) && ok;
    ReleaseMembers(members);
    return ok;
}

// Goes over the member's call and not its conference membership, unlike
// RouterPeerSendConferenceData. The length is sent along, so the data may contain zero bytes.
bool RouterPeerSendParticipantData(RouterPeer* r, const char* memberUri, const char* dataId,
                                   const std::string& data)
{
    QelSession* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (const Member& m : r->conference.members)
            if (m.uri == memberUri)
                session = m.session;
        // Taken under the lock, because the call may end on another thread while the message is
        // sent without it.
        if (session != nullptr)
            QelSessionAddReference(session);
    }
    if (session == nullptr)
        return false;
    const bool sent =
        QelSessionSendMessage(session, dataId, data.data(), static_cast<uint32_t>(data.size()));
    QelSessionRemoveReference(session);
    return sent;
}
