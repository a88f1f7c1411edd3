// A conference in one process: alice's client membership joins a server
// member on bob's stack over the scripted session pair, on the manual clock.
// The server's documents are compared with their compact text and read back
// by the client membership into its events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "QelVizeMembership.h"
#include "QelVizeResultCode.h"
#include "QelVizeServerMember.h"
#include "QelVizeServerSubscriber.h"
#include "QelVizeStackTestSupport.h"

namespace
{

using viztest::Pair;
using viztest::Results;

QelAllocator* A()
{
    return xmltest::Allocator();
}

// The URI is appended to an empty string, so the text must be constructed first. The characters
// belong to that string, so they are copied into the std::string before it is destructed.
std::string UriText(const QelUri* uri)
{
    QelString text;
    QelStringConstructDefault(&text, A());
    QelUriAppendToString(uri, &text);
    std::string out = QelStringGetCStr(&text);
    QelStringDestruct(&text);
    return out;
}

// Records of chosen categories at every level up to DEBUG, from any thread.
class Log
{
  public:
    // The levels are set before the listener is registered, so the first record that arrives
    // already finds the right filter. Registration comes last because Callback may run from then
    // on, and by then all members are constructed, whatever their order in the class.
    Log()
    {
        QelLogListenerConstruct(&listener_, &Callback, this, nullptr);
        for (const char* name : {"QelVizeServerMember", "QelVizeServerSubscriber"})
            for (int level : {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO,
                              QEL_LOG_LEVEL_DEBUG})
                QelLogListenerSetLevelAndCategory(&listener_, level, QelLogGetCategoryByName(name),
                                                  true);
        QelLogRegisterListener(&listener_);
    }
    // Unregister first, so that the listener is out of use before it is destructed and before the
    // lines and the mutex that Callback uses go away.
    ~Log()
    {
        QelLogUnregisterListener(&listener_);
        QelLogListenerDestruct(&listener_);
    }
    // The registered listener carries the address of this object as its user data, so the object
    // must stay where it was made.
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    bool Has(const std::string& prefix)
    {
        std::lock_guard<std::mutex> g(mutex_);
        // rfind with position 0 matches at the start of a line only. A prefix begins with the
        // level letter and a space, as in "E Could not send data", so the same text at another
        // level does not count.
        for (const std::string& l : lines_)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // The documents the member sent, in order (the line after "Sending a").
    std::vector<std::string> Documents()
    {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> documents;
        // Stopping one short of the end keeps lines_[i + 1] in range, for an empty log too. The
        // document is taken to be the very next record, with its level letter and space cut off:
        // "D <content ..." becomes "<content ...". A record from another thread in between would
        // be read as the document, and the test with application threads does not use this.
        for (size_t i = 0; i + 1 < lines_.size(); ++i)
            if (lines_[i].rfind("D Sending a ", 0) == 0)
                documents.push_back(lines_[i + 1].substr(2));
        return documents;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }

  private:
    static void Callback(QelLogListener* listener, const QelLogRecord* record)
    {
        // The record is turned into a string here, within the callback, and the lock covers only
        // the append. Has, Documents and Clear take the same mutex, so they may run while other
        // threads log.
        auto* self = static_cast<Log*>(QelLogListenerGetUserData(listener));
        // The record's level is the index into these letters: level 1 gives "E". The tests'
        // expected prefixes depend on this order.
        static const char kLevels[] = "FEWID";
        std::lock_guard<std::mutex> g(self->mutex_);
        self->lines_.push_back(std::string(1, kLevels[record->level]) + " " + record->message);
    }
    QelLogListener listener_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------
// Values

QelPerson Person(const char* uri, const char* name, bool withSource = false)
{
    // The person comes back constructed and belongs to the caller. Passing it straight into a
    // Persons list settles that, as the list destructs it after pushing.
    QelUri u;
    QelUriConstructCStr(&u, uri, A());
    QelPerson person;
    QelPersonConstruct(&person, &u, name, A());
    QelUriDestruct(&u);
    // The source has an id, a name, a mode, a secondary id and one property, so that a document
    // made from it shows each of them. Describe reads it back as "[video 5 cam on 2nd=7 res=hd]".
    if (withSource)
    {
        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, 5, A());
        QelSourceSetNameCStr(&source, "cam");
        QelSourceSetMode(&source, true);
        QelSourceSetSecondaryId(&source, 7);
        QelProperty property;
        QelPropertyConstructCStr(&property, "res", "hd", A());
        QelSourceAddProperty(&source, &property);
        QelPropertyDestruct(&property);
        QelPersonAddSource(&person, &source);
        QelSourceDestruct(&source);
    }
    return person;
}

// Returned constructed, so the caller has to destruct it; here it is passed as a temporary into a
// Uris list, which does that.
QelUri Uri(const char* text)
{
    QelUri uri;
    QelUriConstructCStr(&uri, text, A());
    return uri;
}

// Like Uri, the result is the caller's to destruct. A Strings list does it for its items, while
// Mesh does it by hand for the ids that left.
QelString Text(const char* text)
{
    QelString string;
    QelStringConstructCStr(&string, text, A());
    return string;
}

// A vector the test owns, filled with values the builders above made: each
// is copied in and then destructed.
template <class V, class E, V* (*Construct)(V*, QelAllocator*), bool (*Push)(V*, const E*),
          void (*Destroy)(E*), void (*Destruct)(V*)>
struct Owned
{
    V v;
    // The items must be fresh temporaries such as Person(...) or Uri(...). They are destructed
    // here, so a named variable passed in would be left sharing contents that are already gone.
    // With empty braces, as in "Persons none{}", this constructor runs with no items and leaves a
    // constructed, empty vector.
    Owned(std::initializer_list<E> items)
    {
        Construct(&v, A());
        for (const E& e : items)
        {
            Push(&v, &e);
            Destroy(const_cast<E*>(&e));
        }
    }
    // A memberwise copy would leave two objects whose destructors both destruct the same vector.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Destruct(&v); }
};

using Persons = Owned<QelVector_QelPerson, QelPerson, QelVector_QelPersonConstructDefault,
                      QelVector_QelPersonPushBack, QelPersonDestruct, QelVector_QelPersonDestruct>;
using Uris = Owned<QelVector_QelUri, QelUri, QelVector_QelUriConstructDefault,
                   QelVector_QelUriPushBack, QelUriDestruct, QelVector_QelUriDestruct>;
using Strings = Owned<QelVector_QelString, QelString, QelVector_QelStringConstructDefault,
                      QelVector_QelStringPushBack, QelStringDestruct, QelVector_QelStringDestruct>;

// One mesh: its gateway (or none), joined members {id, name, uris} and
// left member ids.
QelMesh Mesh(const char* id, const char* gateway,
             std::initializer_list<std::tuple<const char*, const char*, const char*>> joined,
             std::initializer_list<const char*> left)
{
    QelMesh mesh;
    QelMeshConstructCStr(&mesh, id, A());
    // Without a gateway the field is left unset rather than set to empty text, so the document has
    // no <gw> and Describe prints no "gw=".
    if (gateway != nullptr)
        QelMeshSetGatewayCStr(&mesh, gateway);
    QelVector_QelMeshMember added;
    QelVector_QelMeshMemberConstructDefault(&added, A());
    for (const auto& [memberId, name, uri] : joined)
    {
        QelString idText, nameText;
        QelStringConstructCStr(&idText, memberId, A());
        QelStringConstructCStr(&nameText, name, A());
        // With a null uri the list still gets one empty text, because Text needs characters to
        // read, but the list is then not handed over: the member is constructed with nullptr in
        // its place. So f2 appears as "+ravu:f2(F2)" and its document has no <ct>.
        Strings uris{Text(uri != nullptr ? uri : "")};
        QelMeshMember member;
        QelMeshMemberConstruct(&member, &idText, uri == nullptr ? nullptr : &uris.v, &nameText,
                               A());
        QelVector_QelMeshMemberPushBack(&added, &member);
        // The member goes first and the texts it was constructed from after it, in the reverse
        // order of construction.
        QelMeshMemberDestruct(&member);
        QelStringDestruct(&nameText);
        QelStringDestruct(&idText);
    }
    QelVector_QelString removed;
    QelVector_QelStringConstructDefault(&removed, A());
    // The loop's id hides the parameter of the same name. The mesh's own id was already used at
    // the top, so nothing below needs it.
    for (const char* id : left)
    {
        QelString text = Text(id);
        QelVector_QelStringPushBack(&removed, &text);
        QelStringDestruct(&text);
    }
    // A side without entries is passed as null, not as an empty vector. Mesh("m1", "ravu:gw",
    // {{"ravu:f3", "F3", nullptr}}, {"ravu:f1"}) passes both sides, while Mesh("n0", nullptr, {},
    // {}) passes two nulls.
    QelMeshModifyRoster(&mesh, QelVector_QelMeshMemberEmpty(&added) ? nullptr : &added,
                        QelVector_QelStringEmpty(&removed) ? nullptr : &removed);
    // Only the two work lists end here. The mesh is returned constructed, and the Meshes list it
    // is put into destructs it.
    QelVector_QelStringDestruct(&removed);
    QelVector_QelMeshMemberDestruct(&added);
    return mesh;
}

using Meshes = Owned<QelVector_QelMesh, QelMesh, QelVector_QelMeshConstructDefault,
                     QelVector_QelMeshPushBack, QelMeshDestruct, QelVector_QelMeshDestruct>;

// ---------------------------------------------------------------------------
// Handlers

std::string Describe(const QelVector_QelPerson* persons)
{
    // Each person brings its own leading space, so the result can be put right behind an event
    // name: an empty list leaves "SetRoster" bare and one person gives "SetRoster
    // ravu:carol/Carol".
    std::string text;
    for (const QelPerson* p = persons->begin; p != persons->end; ++p)
    {
        text += " " + UriText(QelPersonGetUri(p)) + "/" + QelPersonGetName(p);
        const QelVector_QelSource* sources = QelPersonGetSources(p);
        for (const QelSource* s = sources->begin; s != sources->end; ++s)
        {
            // The properties are written into a vector of ours, so it has to be constructed before
            // the call and destructed for each source. The list of sources is only read through a
            // pointer and is not destructed here.
            QelVector_QelProperty properties;
            QelVector_QelPropertyConstructDefault(&properties, A());
            QelSourceGetProperties(s, &properties);
            text += std::string("[") + QelSourceGetTypeCStr(s) + " " +
                    std::to_string(QelSourceGetId(s)) + " " + QelSourceGetNameCStr(s) +
                    (QelSourceIsEnabled(s) ? " on" : " off") +
                    " 2nd=" + std::to_string(QelSourceGetSecondaryId(s));
            for (const QelProperty* q = properties.begin; q != properties.end; ++q)
                text +=
                    std::string(" ") + QelPropertyGetNameCStr(q) + "=" + QelPropertyGetValueCStr(q);
            text += "]";
            QelVector_QelPropertyDestruct(&properties);
        }
    }
    return text;
}

std::string Describe(const QelVector_QelMesh* meshes)
{
    // Joined members are marked "+" and left ones "-", for example " m1 gw=ravu:gw +ravu:f3(F3)
    // -ravu:f1". The gateway, the two lists and a member's uris may each be null, and what is null
    // adds nothing to the text.
    std::string text;
    for (const QelMesh* m = meshes->begin; m != meshes->end; ++m)
    {
        text += std::string(" ") + QelMeshGetMeshIdCStr(m);
        if (QelMeshGetGatewayCStr(m) != nullptr)
            text += std::string(" gw=") + QelMeshGetGatewayCStr(m);
        if (const QelVector_QelMeshMember* added = QelMeshGetAdded(m))
            for (const QelMeshMember* a = added->begin; a != added->end; ++a)
            {
                text += std::string(" +") + QelMeshMemberGetIdCStr(a) + "(" +
                        QelMeshMemberGetNameCStr(a);
                if (const QelVector_QelString* uris = QelMeshMemberGetUris(a))
                    for (const QelString* u = uris->begin; u != uris->end; ++u)
                        text += std::string(" ") + QelStringGetCStr(u);
                text += ")";
            }
        if (const QelVector_QelString* removed = QelMeshGetRemoved(m))
            for (const QelString* r = removed->begin; r != removed->end; ++r)
                text += std::string(" -") + QelStringGetCStr(r);
    }
    return text;
}

// The lines so far joined by " | ", and none kept.
std::string TakeLines(std::vector<std::string>* lines)
{
    // The separator goes before a line only when there is already text, so one line stands alone
    // and no lines give "". There is no locking here: ServerHandler::Take holds its own mutex
    // around the call.
    std::string text;
    for (const std::string& l : *lines)
        text += (text.empty() ? "" : " | ") + l;
    lines->clear();
    return text;
}

// alice's membership handler: every event as one line.
struct ClientHandler
{
    // This has to stay the first member. The stack hands back a pointer to it, and Of turns that
    // pointer into the whole handler with no offset.
    QelMembershipHandler base;
    std::vector<std::string> events;
    static ClientHandler* Of(QelMembershipHandler* h)
    {
        return reinterpret_cast<ClientHandler*>(h);
    }
    static void JoinCompleted(QelMembershipHandler* h, QelMembership*, int32_t result)
    {
        // The bare number goes into the line: the tests see 0 when bob accepts and 3 when he
        // answers 403.
        Of(h)->events.push_back("JoinCompleted " + std::to_string(result));
    }
    static void LeaveCompleted(QelMembershipHandler* h, QelMembership*, bool ok)
    {
        Of(h)->events.push_back(std::string("LeaveCompleted ") + (ok ? "ok" : "failed"));
    }
    static void Terminated(QelMembershipHandler* h, QelMembership*, int32_t reason)
    {
        // In the Boot test the reason is 2. When alice leaves by herself the line is
        // LeaveCompleted instead.
        Of(h)->events.push_back("Terminated " + std::to_string(reason));
    }
    static void SetRoster(QelMembershipHandler* h, QelMembership*, const QelVector_QelPerson* j)
    {
        Of(h)->events.push_back("SetRoster" + Describe(j));
    }
    static void ModifyRoster(QelMembershipHandler* h, QelMembership*, const QelVector_QelPerson* j,
                             const QelVector_QelPerson* u, const QelVector_QelUri* l)
    {
        // The three lists become three parts that are present even when empty, so a change with
        // only dave joining would read "ModifyRoster joined ravu:dave/Dave updated left". None of
        // the lists may be null.
        std::string left;
        for (const QelUri* uri = l->begin; uri != l->end; ++uri)
            left += " " + UriText(uri);
        Of(h)->events.push_back("ModifyRoster joined" + Describe(j) + " updated" + Describe(u) +
                                " left" + left);
    }
    static void Selected(QelMembershipHandler* h, QelMembership*, const QelUri* uris,
                         QelSizeT count)
    {
        // Here the URIs come as a plain array with a count, not as a vector. With a count of 0
        // nothing is read and the line is just "Selected".
        std::string text = "Selected";
        for (QelSizeT i = 0; i < count; ++i)
            text += " " + UriText(&uris[i]);
        Of(h)->events.push_back(text);
    }
    static void SetMeshes(QelMembershipHandler* h, QelMembership*, const QelVector_QelMesh* a)
    {
        Of(h)->events.push_back("SetMeshes" + Describe(a));
    }
    static void ModifyMeshes(QelMembershipHandler* h, QelMembership*, const QelVector_QelMesh* a,
                             const QelVector_QelMesh* u, const QelVector_QelString* r)
    {
        // The removed meshes come as bare ids, so they are listed without the "+" and "-" details
        // that Describe gives for added and updated ones.
        std::string removed;
        for (const QelString* s = r->begin; s != r->end; ++s)
            removed += std::string(" ") + QelStringGetCStr(s);
        Of(h)->events.push_back("ModifyMeshes added" + Describe(a) + " updated" + Describe(u) +
                                " removed" + removed);
    }
    static void Generic(QelMembershipHandler* h, QelMembership*, const char* source,
                        const char* destination, const char* protocol, const char* content)
    {
        // Source and destination may be null and are then written as "-". Protocol and content
        // must not be null, as they are appended directly.
        Of(h)->events.push_back(std::string("Generic ") + (source ? source : "-") + " " +
                                (destination ? destination : "-") + " " + protocol + " " + content);
    }
    // The entries are matched to the fields of the plug-in struct by position, so their order is
    // part of the contract. The table is constant and shared; what differs between handlers is the
    // events vector that Of leads to.
    static constexpr QelMembershipHandlerPlugIn kTable = {JoinCompleted, LeaveCompleted, Terminated,
                                                          SetRoster,     ModifyRoster,   Selected,
                                                          SetMeshes,     ModifyMeshes,   Generic};
    ClientHandler() { base.table = &kTable; }
    std::string Take() { return TakeLines(&events); }
};

// bob's conference: admits or refuses, accepts at once or later, and gives
// the current roster, selection and meshes when a subscriber attaches.
struct ServerHandler
{
    // First member for the same reason as in ClientHandler: Of casts the pointer to base back to
    // the whole handler.
    QelServerMembershipHandler base;
    // Guards only the calls, which Call appends and Take empties. The flags and lists below are
    // not under it, so a test sets them before it sends the command whose handling reads them.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Becomes the result of Join; false leads to the 403 of the Refusal test, and acceptInside
    // then has no effect.
    bool admit = true;
    bool acceptInside = true;
    bool sendDataInside = false;
    bool dataSentInside = false;
    // The common answer of ShowSource, ShowSelected, Auto and Hide. Setting it to false makes bob
    // answer such a command with 500.
    bool showResult = true;
    // Join takes the reference and the Conference destructor drops it. SecondMembership moves the
    // pointer away before another join, since Join overwrites it without releasing what was there.
    QelServerMember* member = nullptr; // with one reference
    // This roster and the selection below are what kCarol and kSelectCarol spell out as documents,
    // so the values have to be changed together.
    Persons roster{Person("ravu:carol", "Carol")};
    Uris selection{Uri("ravu:carol")};
    // While this is null GetMeshes reports failure, so a test that wants meshes on attaching has
    // to fill it before the join.
    std::unique_ptr<Meshes> meshes;

    static ServerHandler* Of(QelServerMembershipHandler* h)
    {
        return reinterpret_cast<ServerHandler*>(h);
    }
    void Call(const std::string& call)
    {
        std::lock_guard<std::mutex> g(mutex);
        calls.push_back(call);
    }
    static bool Join(QelServerMembershipHandler* h, QelServerMember* m, QelSession*,
                     const char* conference, const char* meshId)
    {
        ServerHandler* self = Of(h);
        self->Call(std::string("Join ") + conference + " " + (meshId ? meshId : "-"));
        // The reference is taken before the pointer is kept. It lets the tests read the member's
        // state after a refusal, a leave or a boot, when the registries have already let go of it.
        QelVizeServerMemberAddReference(QelServerMemberCastToVizeServerMember(m));
        self->member = m;
        // This comes before the accept, while the join is still being decided, so the data is the
        // first thing bob sends.
        if (self->sendDataInside)
            self->dataSentInside = m->table->SendGenericData(m, nullptr, nullptr, "P", "early");
        if (self->admit && self->acceptInside)
        {
            // Accepting here, before the join itself has been answered, puts the accept packet
            // ahead of the join's 200.
            EXPECT_TRUE(m->table->Accept(m));
        }
        return self->admit;
    }
    static void Terminated(QelServerMembershipHandler* h, QelServerMember*, int32_t reason)
    {
        Of(h)->Call("Terminated " + std::to_string(reason));
    }
    static bool ShowSource(QelServerMembershipHandler* h, QelServerMember*, uint32_t id,
                           const QelShowParameters* p)
    {
        // A request without a bandwidth shows as "bw=-", which keeps it apart from one that asks
        // for 0.
        Of(h)->Call("ShowSource " + std::to_string(id) + " bw=" +
                    (QelShowParametersHasBandwidth(p)
                         ? std::to_string(QelShowParametersGetBandwidth(p))
                         : std::string("-")));
        return Of(h)->showResult;
    }
    static bool ShowSelected(QelServerMembershipHandler* h, QelServerMember*,
                             const QelVector_QelGenerationParameters* g)
    {
        // The parameters are listed in the order in which they arrive. Ids {1, 0} with flags
        // {true, false} sent by alice come out as "0off 1on": sorted by id, with each flag still
        // beside its own id.
        std::string text = "ShowSelected";
        for (const QelGenerationParameters* p = g->begin; p != g->end; ++p)
            text += " " + std::to_string(QelGenerationParametersGetId(p)) +
                    (QelGenerationParametersIsEnabled(p) ? "on" : "off");
        Of(h)->Call(text);
        return Of(h)->showResult;
    }
    static void DynamicAudio(QelServerMembershipHandler* h, QelServerMember*, uint32_t count)
    {
        Of(h)->Call("SetDynamicAudio " + std::to_string(count));
    }
    static bool Auto(QelServerMembershipHandler* h, QelServerMember*, uint32_t id)
    {
        Of(h)->Call("ShowSourceAuto " + std::to_string(id));
        return Of(h)->showResult;
    }
    static bool Hide(QelServerMembershipHandler* h, QelServerMember*, uint32_t id)
    {
        Of(h)->Call("HideSource " + std::to_string(id));
        return Of(h)->showResult;
    }
    static void SelfView(QelServerMembershipHandler* h, QelServerMember*, QelSelfViewPolicy p)
    {
        Of(h)->Call("SetSelfViewPolicy " + std::to_string(p));
    }
    static void DynamicView(QelServerMembershipHandler* h, QelServerMember*, QelDynamicViewPolicy p)
    {
        Of(h)->Call("SetDynamicViewPolicy " + std::to_string(p));
    }
    static bool GetRoster(QelServerMembershipHandler* h, QelServerMember*, QelVector_QelPerson* out)
    {
        // The handler's list is assigned to the caller's vector, and a null result from the
        // assignment is reported as failure. GetSelection and GetMeshes work the same way.
        return QelVector_QelPersonAssign(out, &Of(h)->roster.v) != nullptr;
    }
    static bool GetSelection(QelServerMembershipHandler* h, QelServerMember*, QelVector_QelUri* out)
    {
        return QelVector_QelUriAssign(out, &Of(h)->selection.v) != nullptr;
    }
    static bool GetMeshes(QelServerMembershipHandler* h, QelServerMember*, QelVector_QelMesh* out)
    {
        // The null check must come first, as the second half reads through the pointer.
        return Of(h)->meshes != nullptr &&
               QelVector_QelMeshAssign(out, &Of(h)->meshes->v) != nullptr;
    }
    static void Generic(QelServerMembershipHandler* h, QelServerMember*, const char* source,
                        const char* destination, const char* protocol, const char* content)
    {
        Of(h)->Call(std::string("Generic ") + (source ? source : "-") + " " +
                    (destination ? destination : "-") + " " + protocol + " " + content);
    }
    // Matched by position like the client's table: a swapped pair with the same signature, such as
    // Auto and Hide, would compile and record the wrong call.
    static constexpr QelServerMembershipHandlerPlugIn kTable = {
        Join,     Terminated,  ShowSource, ShowSelected, DynamicAudio, Auto,   Hide,
        SelfView, DynamicView, GetRoster,  GetSelection, GetMeshes,    Generic};
    ServerHandler() { base.table = &kTable; }
    std::string Take()
    {
        std::lock_guard<std::mutex> g(mutex);
        return TakeLines(&calls);
    }
};

// Packages no member serves go here.
struct SubscriptionHandler
{
    QelServerSubscriptionHandler base;
    std::vector<std::string> calls;
    // What Add returns to the stack: 0 lets the subscription through with 200, and 2 is answered
    // with 470 in the test for other packages.
    int32_t status = 0;
    static SubscriptionHandler* Of(QelServerSubscriptionHandler* h)
    {
        return reinterpret_cast<SubscriptionHandler*>(h);
    }
    static int32_t Add(QelServerSubscriptionHandler* h, QelServerSubscriber*, const QelUri*,
                       const char* package, const QelVector_QelString*)
    {
        // The call is recorded before the status is returned, so a refused subscription shows in
        // the list as well.
        Of(h)->calls.push_back(std::string("Add ") + package);
        return Of(h)->status;
    }
    static void Remove(QelServerSubscriptionHandler* h, QelServerSubscriber*, const QelUri*,
                       const char* package, const QelVector_QelString*)
    {
        Of(h)->calls.push_back(std::string("Remove ") + package);
    }
    static constexpr QelServerSubscriptionHandlerPlugIn kTable = {Add, Remove};
    SubscriptionHandler() { base.table = &kTable; }
};

// ---------------------------------------------------------------------------
// The conference

struct Conference
{
    // Declared first, so the pair with both stacks is constructed before the log and the handlers
    // and destroyed after them.
    std::unique_ptr<Pair> owned = std::make_unique<Pair>();
    Pair& p = *owned;
    Log log;
    ClientHandler client;
    ServerHandler server;
    SubscriptionHandler subscriptions;
    QelMembership* membership = nullptr;

    explicit Conference(const char* meshId = nullptr)
    {
        // Both handlers have to be in place before alice's join arrives. The setters take the
        // general handler types, so the server variants are cast, and the functions called are
        // those of the tables set in the handlers' constructors.
        QelVizeSignalingStackSetMembershipHandler(
            &p.bob, reinterpret_cast<QelMembershipHandler*>(&server.base));
        QelVizeSignalingStackSetSubscriptionHandler(
            &p.bob, reinterpret_cast<QelSubscriptionHandler*>(&subscriptions.base));
        // This only creates the membership; nothing is sent until Join. Without a mesh id the
        // handler sees the join as "Join conf -".
        membership = QelVizeSignalingStackCreateMembership(
            &p.alice, "conf", &p.aliceSession.session, &client.base, meshId);
        EXPECT_NE(nullptr, membership);
    }
    ~Conference()
    {
        // Terminate is followed by Settle while both handlers still exist, so what the ending sets
        // off can still call them. Only then is the client's reference dropped, and last the one
        // that ServerHandler::Join took.
        if (membership != nullptr)
        {
            membership->table->Terminate(membership);
            p.Settle();
            QelMembershipRemoveReference(membership);
        }
        if (server.member != nullptr)
            QelVizeServerMemberRemoveReference(Member());
    }
    QelVizeServerMember* Member() { return QelServerMemberCastToVizeServerMember(server.member); }
    const QelServerMemberPlugIn* T() { return server.member->table; }
    int32_t State()
    {
        // The state is read under the member's own lock, as other threads may be changing it. The
        // pointer stays valid after the member has ended because of the handler's reference.
        QelMutexLocker lock(&Member()->stateLock);
        return Member()->state;
    }
    void Join()
    {
        // A failed ASSERT here returns from this function only, not from the test that called it.
        ASSERT_TRUE(membership->table->Join(membership));
        p.Settle();
        // This holds for a refused join too, because the handler keeps the member before it
        // returns its decision.
        ASSERT_NE(nullptr, server.member);
    }
    size_t Registered(QelVizeSignalingStack* s, bool participants)
    {
        // Both registries are counted under the stack's mutex. A joined member is in both, in
        // participants under a text key and in dialogs under a number. Subscribers have dialogs as
        // well, so the tests expect a dialog count only where it must be 0.
        QelMutexLocker lock(&s->mutex);
        return participants ? QelUnordered_QelString__QelVoidPtrSize(&s->participants)
                            : QelUnordered_QelUint32__QelVoidPtrSize(&s->dialogs);
    }
    // A command to bob from another dialog of alice's session: the results
    // of bob's answer. Bob's packets stay with the test.
    std::vector<int> ToBob(unsigned local, int remote, const std::string& body)
    {
        // Tests use made-up local tags such as 90 that alice's stack has no dialog for, so bob's
        // answers must not be delivered to her. Delivery is switched on again before returning.
        p.bobSession.deliverToPeer = false;
        const size_t before = p.bobSession.sent.size();
        // The first argument grows with the packets bob has sent: after 4 packets it is 704. As
        // bob answers each command, the next call gets another number. A negative remote leaves
        // out the <remote> element, as for a first command that does not yet know bob's tag.
        const std::string packet = viztest::RequestPacket(
            700 + static_cast<unsigned>(before),
            "<commands version=\"5\"><from>ravu:alice</from><command><dialogId><local>" +
                std::to_string(local) + "</local>" +
                (remote >= 0 ? "<remote>" + std::to_string(remote) + "</remote>" : "") +
                "</dialogId>" + body + "</command></commands>");
        QelVizeSignalingStackProcessMessage(&p.bob, &p.bobSession.session, packet.c_str(),
                                            packet.size());
        p.Settle();
        std::vector<int> results;
        // Only packets from this call on are read. A notify that bob sends before his answer adds
        // no result, so a subscribe that triggers one still gives just {200}.
        for (size_t i = before; i < p.bobSession.sent.size(); ++i)
            for (int r : Results(p.bobSession.sent[i]))
                results.push_back(r);
        p.bobSession.deliverToPeer = true;
        return results;
    }
    // A command on the member's own dialog, as alice's membership would
    // send it.
    std::vector<int> ToMember(const std::string& body)
    {
        // The ids are written from alice's side: her dialog's tag is the local one and the tag of
        // bob's member is the remote one.
        return ToBob(Of()->dialog.localTag, static_cast<int>(Member()->dialog.localTag), body);
    }
    QelVizeMembership* Of() { return viztest::Of(membership); }
    // The count only grows, so tests note it beforehand and compare the difference.
    size_t BobSent() { return p.bobSession.sent.size(); }
};

std::string Subscribe(const char* package,
                      const std::string& resources = "<resource>conf</resource>")
{
    // The resources are passed as ready-made elements, so a test can name another conference or
    // give two of them.
    return "<subscribe>" + resources + "<package>" + package +
           "</package><duration>3600</duration></subscribe>";
}

// The document that ServerHandler's default roster turns into. It is compared character by
// character, so attribute order and spacing count.
const char kCarol[] =
    "<content version=\"4\" status=\"full\"><p><uri>ravu:carol</uri><dt>Carol</dt><c>conf</c>"
    "<dur>0</dur><evt>join</evt></p></content>";
// The generation is the position in the selection, so the only entry has 0.
const char kSelectCarol[] = "<content version=\"2\"><c>conf</c><sp active=\"true\" "
                            "generation=\"0\">ravu:carol</sp></content>";

// ---------------------------------------------------------------------------

// The handler accepts inside JoinConference: the join's 200 and the accept
// follow at once; the client's subscriptions attach and get the current
// roster and selection.
TEST(QelVizeServerMember, AcceptInsideTheJoin)
{
    Conference c;
    c.Join();
    EXPECT_EQ("Join conf -", c.server.Take());
    // Checked with ASSERT because the next lines index into the packets. The accept comes first:
    // the handler sends it from inside Join, before bob has built the answer to the join.
    ASSERT_GE(c.p.bobSession.sent.size(), 2u);
    EXPECT_NE(std::string::npos, c.p.bobSession.sent[0].find("<cAcc"));
    EXPECT_EQ(std::vector<int>{200}, Results(c.p.bobSession.sent[1]));
    EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_JOINED, c.State());
    // One document for each subscriber that attached, the roster before the selection. The
    // conference has neither a mesh id nor meshes, so there is no third one.
    EXPECT_EQ(std::vector<std::string>({kCarol, kSelectCarol}), c.log.Documents());
    EXPECT_EQ("JoinCompleted 0 | SetRoster ravu:carol/Carol | Selected ravu:carol",
              c.client.Take());
    EXPECT_TRUE(c.log.Has("I ravu:alice;tag="));
    EXPECT_EQ(1u, c.Registered(&c.p.bob, true));
}

// Admitted without an accept: WAITACCEPT until the handler accepts.
TEST(QelVizeServerMember, AcceptLater)
{
    Conference c;
    // The flag has to be set before Join, which settles the session and so runs the handler.
    c.server.acceptInside = false;
    c.Join();
    EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_WAITACCEPT, c.State());
    EXPECT_EQ("", c.client.Take());
    EXPECT_TRUE(c.T()->Accept(c.server.member));
    // The first accept moved the member out of WAITACCEPT, so the second has nothing to accept and
    // is refused.
    EXPECT_FALSE(c.T()->Accept(c.server.member));
    c.p.Settle();
    EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_JOINED, c.State());
    EXPECT_EQ("JoinCompleted 0 | SetRoster ravu:carol/Carol | Selected ravu:carol",
              c.client.Take());
}

// Refused: 403, and the member leaves both registries.
TEST(QelVizeServerMember, Refusal)
{
    Conference c;
    // The handler still keeps the member with its reference, which is why the state can be read
    // below although both registries have dropped it.
    c.server.admit = false;
    c.Join();
    EXPECT_EQ("JoinCompleted 3", c.client.Take());
    EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_TERMINATED, c.State());
    EXPECT_EQ(0u, c.Registered(&c.p.bob, true));
    EXPECT_EQ(0u, c.Registered(&c.p.bob, false));
    EXPECT_TRUE(c.log.Has("I ravu:alice;tag="));
}

// Rosters, selections and meshes as documents and as the client's events.
TEST(QelVizeServerMember, DocumentsReachTheClient)
{
    Conference c("m1");
    // Filled before the join, because the mesh subscriber asks for the meshes when it attaches.
    c.server.meshes.reset(new Meshes{Mesh("m1", "ravu:gw", {{"ravu:f1", "F1", "ravu:f1/a"}}, {})});
    c.Join();
    c.client.Take();
    EXPECT_EQ("Join conf m1", c.server.Take());
    // The mesh document is the third, after the roster and the selection. at() throws if it was
    // not sent, where [] would read past the end.
    EXPECT_EQ("<content status=\"full\"><p><id>m1</id><gw>ravu:gw</gw><f><id>ravu:f1</id>"
              "<ref>F1</ref><evt>join</evt><ct>ravu:f1/a</ct></f><evt>add</evt></p></content>",
              c.log.Documents().at(2));
    c.log.Clear();
    QelServerMember* m = c.server.member;
    // The cases share one joined conference and run in order. A notify equal to the last one sent
    // for its package is dropped, so a new row must differ from the row before it for the same
    // package, and the first ones from what was sent on attaching.
    const struct
    {
        const char* name;
        std::function<bool()> send;
        const char* document;
        const char* event;
    } cases[] = {
        {"full roster with a source",
         [&]
         {
             Persons persons{Person("ravu:carol", "Carol", true)};
             return c.T()->NotifyRoster(m, nullptr, &persons.v);
         },
         "<content version=\"4\" status=\"full\"><p><uri>ravu:carol</uri><dt>Carol</dt><c>conf</c>"
         "<dur>0</dur><evt>join</evt><src id=\"5\" secondaryId=\"7\" name=\"cam\" type=\"video\">"
         "<en>true</en><prop><nm>res</nm><val>hd</val></prop></src></p></content>",
         "SetRoster ravu:carol/Carol[video 5 cam on 2nd=7 res=hd]"},
        {"roster change",
         [&]
         {
             Persons joined{Person("ravu:dave", "Dave")};
             Persons updated{Person("ravu:carol", "Carol C")};
             // Someone who left is known by URI only, so the document repeats the URI as the
             // display name.
             Uris left{Uri("ravu:erin")};
             return c.T()->NotifyRosterChange(m, nullptr, &joined.v, &updated.v, &left.v);
         },
         "<content version=\"4\" status=\"partial\"><p><uri>ravu:dave</uri><dt>Dave</dt>"
         "<c>conf</c><dur>0</dur><evt>join</evt></p><p><uri>ravu:carol</uri><dt>Carol C</dt>"
         "<c>conf</c><dur>0</dur><evt>update</evt></p><p><uri>ravu:erin</uri><dt>ravu:erin</dt>"
         "<c>conf</c><dur>0</dur><evt>leave</evt></p></content>",
         "ModifyRoster joined ravu:dave/Dave updated ravu:carol/Carol C left ravu:erin"},
        {"selection, generation by position",
         [&]
         {
             // Position in the list decides the generation: dave is first and gets 0, carol gets
             // 1.
             Uris uris{Uri("ravu:dave"), Uri("ravu:carol")};
             return c.T()->NotifySelectedParticipants(m, nullptr, &uris.v);
         },
         "<content version=\"2\"><c>conf</c><sp active=\"true\" generation=\"0\">ravu:dave</sp>"
         "<sp active=\"true\" generation=\"1\">ravu:carol</sp></content>",
         "Selected ravu:dave ravu:carol"},
        {"empty selection",
         [&]
         {
             // An empty selection is still a document, and tells the client that nobody is
             // selected. An empty roster, by contrast, sends nothing.
             Uris none{};
             return c.T()->NotifySelectedParticipants(m, nullptr, &none.v);
         },
         "<content version=\"2\"><c>conf</c></content>", "Selected"},
        {"mesh change",
         [&]
         {
             // One call carries all three kinds of change: m2 is added without a gateway, m1 gains
             // f3 and loses f1, and m0 is removed by its id alone. The document lists them in this
             // order, marked add, update and remove.
             Meshes added{Mesh("m2", nullptr, {{"ravu:f2", "F2", nullptr}}, {})};
             Meshes updated{Mesh("m1", "ravu:gw", {{"ravu:f3", "F3", nullptr}}, {"ravu:f1"})};
             Strings removed{Text("m0")};
             return c.T()->NotifyConferenceFoci(m, nullptr, &added.v, &updated.v, &removed.v);
         },
         "<content status=\"partial\"><p><id>m2</id><f><id>ravu:f2</id><ref>F2</ref>"
         "<evt>join</evt></f><evt>add</evt></p><p><id>m1</id><gw>ravu:gw</gw><f><id>ravu:f3</id>"
         "<ref>F3</ref><evt>join</evt></f><f><id>ravu:f1</id><evt>leave</evt></f><evt>update</evt>"
         "</p><p><id>m0</id><evt>remove</evt></p></content>",
         "ModifyMeshes added m2 +ravu:f2(F2) updated m1 gw=ravu:gw +ravu:f3(F3) -ravu:f1 "
         "removed m0"},
    };
    for (const auto& k : cases)
    {
        // Cleared for each case, so that the comparison with a one-element vector also shows that
        // exactly one document was sent.
        c.log.Clear();
        EXPECT_TRUE(k.send()) << k.name;
        c.p.Settle();
        EXPECT_EQ(std::vector<std::string>{k.document}, c.log.Documents()) << k.name;
        EXPECT_EQ(k.event, c.client.Take()) << k.name;
    }
}

// Generic data both ways, show requests turned into handler calls, the
// client's leave.
TEST(QelVizeServerMember, CommandsBothWaysAndTheClientsLeave)
{
    Conference c;
    c.Join();
    c.client.Take();
    c.server.Take();
    QelServerMember* m = c.server.member;
    EXPECT_TRUE(c.T()->SendGenericData(m, "s", "d", "P", "to alice"));
    EXPECT_TRUE(
        c.membership->table->SendGenericData(c.membership, nullptr, nullptr, "P", "to bob"));
    EXPECT_TRUE(c.membership->table->HideRemoteSource(c.membership, 4));
    EXPECT_TRUE(c.membership->table->ShowRemoteSourceAuto(c.membership, 5));
    QelShowParameters bandwidth;
    QelShowParametersConstruct(&bandwidth);
    QelShowParametersSetBandwidth(&bandwidth, 300);
    EXPECT_TRUE(c.membership->table->ShowRemoteSource(c.membership, 6, &bandwidth));
    EXPECT_TRUE(c.membership->table->SetDynamicAudio(c.membership, 3));
    // The ids are given out of order on purpose: the handler line expected below has them sorted,
    // "0off 1on".
    const uint32_t ids[] = {1, 0};
    const bool enabled[] = {true, false};
    EXPECT_TRUE(
        c.membership->table->SetDynamicVideo(c.membership, ids, enabled, true, nullptr, 2, false));
    EXPECT_TRUE(
        c.membership->table->SetSelfViewPolicy(c.membership, QEL_SELF_VIEW_POLICY_HIDE_SELF));
    EXPECT_TRUE(c.membership->table->SetDynamicViewPolicy(
        c.membership, QEL_DYNAMIC_VIEW_POLICY_SHOW_IF_NOT_STATICALLY_VIEWED));
    // All commands above are queued and settled together, so the two expected texts also check
    // that they arrive in the order in which they were sent.
    c.p.Settle();
    EXPECT_EQ("Generic s d P to alice", c.client.Take());
    EXPECT_EQ("Generic - - P to bob | HideSource 4 | ShowSourceAuto 5 | ShowSource 6 bw=300 | "
              "SetDynamicAudio 3 | ShowSelected 0off 1on | SetSelfViewPolicy 1 | "
              "SetDynamicViewPolicy 0",
              c.server.Take());
    EXPECT_TRUE(c.membership->table->Leave(c.membership));
    c.p.Settle();
    // Reason 3 is what the handler hears for the client's own leave; Terminate on the server side
    // gives 5 in the Boot test.
    EXPECT_EQ("Terminated 3", c.server.Take());
    EXPECT_EQ("LeaveCompleted ok", c.client.Take());
    EXPECT_EQ(0u, c.Registered(&c.p.bob, true));
    EXPECT_EQ(0u, c.Registered(&c.p.bob, false));
}

// The server boots the member: the client hears that the server ended it.
TEST(QelVizeServerMember, Boot)
{
    Conference c;
    c.Join();
    c.client.Take();
    c.server.Take();
    // The first boot takes the member out of JOINED, so a second one is refused.
    EXPECT_TRUE(c.T()->Boot(c.server.member));
    EXPECT_FALSE(c.T()->Boot(c.server.member));
    c.p.Settle();
    EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_BOOTED, c.State());
    // The client's membership ends with reason 2 without a call to its table.
    EXPECT_EQ("Terminated 2", c.client.Take());
    // Only a joined member sends data: the call fails at once and leaves an ERROR with the text in
    // the log.
    EXPECT_FALSE(c.T()->SendGenericData(c.server.member, nullptr, nullptr, "P", "late"));
    EXPECT_TRUE(c.log.Has("E Could not send data <late> - server member not in joined state"));
    // A booted member still has to be terminated. The handler's one line, "Terminated 5", shows
    // that the boot alone did not call it, and the registry is checked only after this step.
    EXPECT_TRUE(c.T()->Terminate(c.server.member));
    EXPECT_EQ("Terminated 5", c.server.Take());
    EXPECT_EQ(0u, c.Registered(&c.p.bob, true));
}

// Edge cases on a joined member (or one on its way).
TEST(QelVizeServerMember, EdgeCases)
{
    const struct
    {
        const char* name;
        std::function<void(Conference&)> run;
    } cases[] = {
        {"an accept answered 404 ends the member with reason 3",
         [](Conference& c)
         {
             c.server.acceptInside = false;
             c.Join();
             c.membership->table->Terminate(c.membership); // alice forgets the dialog
             c.p.Settle();
             // Drops the "Join conf -" line so that the next Take shows only what the accept leads
             // to.
             c.server.Take();
             // The accept succeeds as far as sending goes. The failure comes back later as alice's
             // 404, so the member ends during the Settle below.
             EXPECT_TRUE(c.T()->Accept(c.server.member));
             c.p.Settle();
             EXPECT_EQ("Terminated 3", c.server.Take());
             EXPECT_TRUE(c.log.Has("I Received UnknownDialog ravu:alice;tag="));
             EXPECT_EQ(0u, c.Registered(&c.p.bob, true));
         }},
        {"a leave for another conference is 460 and the member stays",
         [](Conference& c)
         {
             c.Join();
             EXPECT_EQ(std::vector<int>{460},
                       c.ToMember("<conferenceLeave><conference>other</conference>"
                                  "</conferenceLeave>"));
             EXPECT_EQ(QEL_CMCPSERVERMEMBERSTATE_JOINED, c.State());
         }},
        {"an empty roster sends nothing",
         [](Conference& c)
         {
             c.Join();
             const size_t before = c.BobSent();
             Persons none{};
             // Both calls return true, as having nothing to tell is not an error; the unchanged
             // packet count is what shows that nothing went out.
             EXPECT_TRUE(c.T()->NotifyRoster(c.server.member, nullptr, &none.v));
             EXPECT_TRUE(
                 c.T()->NotifyRosterChange(c.server.member, nullptr, nullptr, nullptr, nullptr));
             EXPECT_EQ(before, c.BobSent());
         }},
        {"a package name in capitals attaches and gets the selection at once",
         [](Conference& c)
         {
             c.Join();
             c.log.Clear();
             const size_t before = c.BobSent();
             // The local tag 90 and the missing remote open a new dialog, so this subscriber is
             // separate from those alice's membership made. The package matches whatever its case,
             // and the notify repeats the name as the subscriber wrote it.
             EXPECT_EQ(std::vector<int>{200}, c.ToBob(90, -1, Subscribe("SELECTEDPARTICIPANT")));
             EXPECT_EQ(std::vector<std::string>{kSelectCarol}, c.log.Documents());
             // The notify goes out before the subscribe's answer.
             ASSERT_EQ(before + 2, c.BobSent());
             EXPECT_NE(std::string::npos,
                       c.p.bobSession.sent[before].find("<pkg>SELECTEDPARTICIPANT</pkg>"));
             EXPECT_NE(std::string::npos, c.p.bobSession.sent[before].find("dummyEtag"));
         }},
        {"no member for the conference is 472",
         [](Conference& c)
         {
             c.Join();
             EXPECT_EQ(std::vector<int>{472},
                       c.ToBob(90, -1, Subscribe("participant", "<resource>nope</resource>")));
         }},
        {"more than one resource is 400",
         [](Conference& c)
         {
             c.Join();
             // Both resources are the same and valid, so it is their number that is refused, not
             // an unknown name.
             EXPECT_EQ(std::vector<int>{400},
                       c.ToBob(90, -1,
                               Subscribe("participant", "<resource>conf</resource>"
                                                        "<resource>conf</resource>")));
         }},
        {"a repeated notify is not sent again, a different one is",
         [](Conference& c)
         {
             c.Join();
             Uris one{Uri("ravu:dave")};
             // Traced on the count: the first notify gives before + 1, the repeat returns true but
             // leaves it there with a WARNING, and the different one gives before + 2. Alice's
             // answers do not count, as only bob's packets are in this list.
             const size_t before = c.BobSent();
             EXPECT_TRUE(c.T()->NotifySelectedParticipants(c.server.member, nullptr, &one.v));
             EXPECT_TRUE(c.T()->NotifySelectedParticipants(c.server.member, nullptr, &one.v));
             c.p.Settle();
             EXPECT_TRUE(c.log.Has("W ravu:alice/selectedparticipant: repeated notify: <"));
             EXPECT_EQ(before + 1, c.BobSent());
             Uris two{Uri("ravu:carol")};
             EXPECT_TRUE(c.T()->NotifySelectedParticipants(c.server.member, nullptr, &two.v));
             c.p.Settle();
             EXPECT_EQ(before + 2, c.BobSent());
         }},
        {"a notify that could not go out is not taken for a repeat",
         [](Conference& c)
         {
             c.Join();
             Uris one{Uri("ravu:dave")};
             // The document is remembered as the last one only when it went out. Were it
             // remembered after the refused send, the second call would be dropped as a repeat and
             // alice would not hear of dave.
             c.p.bobSession.mode = viztest::Mode::Refuse;
             EXPECT_FALSE(c.T()->NotifySelectedParticipants(c.server.member, nullptr, &one.v));
             c.p.bobSession.mode = viztest::Mode::Deliver;
             // Taken after the refused attempt, so that attempt cannot affect the count.
             const size_t before = c.BobSent();
             EXPECT_TRUE(c.T()->NotifySelectedParticipants(c.server.member, nullptr, &one.v));
             EXPECT_EQ(before + 1, c.BobSent());
             c.p.Settle();
             // The join's own events have not been taken, so the new selection is searched for
             // rather than compared as a whole.
             EXPECT_NE(std::string::npos, c.client.Take().find("Selected ravu:dave"));
         }},
        {"a second subscribe on a subscriber is 200 and changes nothing",
         [](Conference& c)
         {
             c.Join();
             EXPECT_EQ(std::vector<int>{200}, c.ToBob(90, -1, Subscribe("participant")));
             // Bob numbers his dialogs upwards, so the one just made for this subscriber is one
             // below the next number. It has to be read before another dialog is created.
             const uint32_t tag = c.p.bob.nextDialogId - 1;
             c.log.Clear();
             EXPECT_EQ(std::vector<int>{200},
                       c.ToBob(90, static_cast<int>(tag), Subscribe("mesh")));
             EXPECT_TRUE(c.log.Documents().empty());
         }},
        {"generic data while authorizing is sent",
         [](Conference& c)
         {
             c.server.sendDataInside = true;
             c.Join();
             EXPECT_TRUE(c.server.dataSentInside);
             // It overtakes the join's answer, as it was sent first.
             EXPECT_EQ("Generic - - P early | JoinCompleted 0", c.client.Take().substr(0, 37));
         }},
        {"a show the handler cannot serve is 500",
         [](Conference& c)
         {
             c.Join();
             // Set after the join, and from here on the show handlers return false, which the
             // member turns into 500.
             c.server.showResult = false;
             EXPECT_EQ(std::vector<int>{500},
                       c.ToMember("<conferenceShow><sourceId>4</sourceId><state>off</state>"
                                  "</conferenceShow>"));
         }},
        {"other packages go to the subscription handler",
         [](Conference& c)
         {
             c.Join();
             // The status goes from refusing to accepting between two subscribes on separate
             // dialogs, 90 and 91. The unsubscribe is then sent on bob's dialog for the second
             // one.
             c.subscriptions.status = 2;
             EXPECT_EQ(std::vector<int>{470}, c.ToBob(90, -1, Subscribe("presence")));
             c.subscriptions.status = 0;
             EXPECT_EQ(std::vector<int>{200}, c.ToBob(91, -1, Subscribe("presence")));
             const uint32_t tag = c.p.bob.nextDialogId - 1;
             EXPECT_EQ(std::vector<int>{200},
                       c.ToBob(91, static_cast<int>(tag),
                               "<unsubscribe><resource>conf</resource><package>presence</package></"
                               "unsubscribe>"));
             EXPECT_EQ(
                 (std::vector<std::string>{"Add presence", "Add presence", "Remove presence"}),
                 c.subscriptions.calls);
         }},
    };
    for (const auto& k : cases)
    {
        // A fresh conference for each case keeps packet counts, logs and flags apart. An ASSERT
        // that fails inside a case leaves only its lambda, so the remaining cases still run.
        SCOPED_TRACE(k.name);
        Conference c;
        k.run(c);
    }
}

// A session carries no membership packet above 10240 characters: a roster
// whose packet would pass that is refused with an ERROR, one that just
// fits arrives whole.
TEST(QelVizeServerMember, RosterAtTheSessionsTextLimit)
{
    Conference c;
    c.Join();
    c.client.Take();
    // Sends a roster of one person whose name has the given length. The letter x needs no
    // escaping, so the name's length goes into the packet unchanged.
    auto send = [&](size_t nameLength)
    {
        const std::string name(nameLength, 'x');
        Persons persons{Person("ravu:carol", name.c_str())};
        return c.T()->NotifyRoster(c.server.member, nullptr, &persons.v);
    };
    ASSERT_TRUE(send(10));
    // The size of a whole packet with a name of 10, including everything around the document,
    // which the test therefore need not know.
    const size_t small = c.p.bobSession.sent.back().size();
    c.p.Settle();
    c.client.Take();
    // Each character of the name adds one to the packet.
    const size_t fits = 10 + (10240 - small);
    EXPECT_FALSE(send(fits + 1));
    EXPECT_TRUE(c.log.Has("E ravu:alice/participant: could not send a notify of "));
    ASSERT_TRUE(send(fits));
    EXPECT_EQ(10240u, c.p.bobSession.sent.back().size());
    c.p.Settle();
    EXPECT_EQ("SetRoster ravu:carol/" + std::string(fits, 'x'), c.client.Take());
}

// The hosting application drives the member from its own threads while
// alice's commands arrive.
TEST(QelVizeServerMember, ApplicationThreadsWhileCommandsArrive)
{
    // Joined with a mesh id, since ModifyMeshes is among the events expected at the end.
    Conference c("m1");
    c.Join();
    c.client.Take();
    QelServerMember* m = c.server.member;
    // Bounded, so that settling the sessions comes to an end.
    constexpr int kRounds = 80;
    // Between here and the joins below only EXPECT is used. An ASSERT would return early and
    // destroy threads that are still running, which ends the process.
    std::vector<std::thread> threads;
    // Each thread keeps to one kind of call, chosen by its number. That number is captured by
    // value because the loop variable moves on; the rest is shared by reference and outlives the
    // threads.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    // The name changes with each round, so a notify differs from the last one for
                    // its package and is not dropped as a repeat. Each thread builds its own
                    // values, and only the member is shared.
                    const std::string name = "n" + std::to_string(i);
                    const std::string uri = "ravu:" + name;
                    Persons persons{Person(uri.c_str(), name.c_str())};
                    Uris uris{Uri(uri.c_str())};
                    Meshes meshes{Mesh(name.c_str(), nullptr, {}, {})};
                    switch (t)
                    {
                    case 0:
                        m->table->NotifyRoster(m, nullptr, &persons.v);
                        break;
                    case 1:
                        m->table->NotifySelectedParticipants(m, nullptr, &uris.v);
                        break;
                    case 2:
                        m->table->NotifyConferenceFoci(m, nullptr, &meshes.v, nullptr, nullptr);
                        break;
                    default:
                        m->table->SendGenericData(m, nullptr, nullptr, "P", name.c_str());
                        break;
                    }
                    std::this_thread::yield();
                }
            });
    for (uint32_t i = 0; i < 30; ++i)
    {
        EXPECT_TRUE(c.membership->table->HideRemoteSource(c.membership, i));
        EXPECT_TRUE(c.membership->table->SendGenericData(c.membership, nullptr, nullptr, "P",
                                                         "from alice"));
        // Settling here, while the threads are still sending, is what makes alice's commands and
        // the application's calls meet.
        c.p.Settle();
    }
    for (std::thread& t : threads)
        t.join();
    // Once the threads have ended, this delivers whatever they sent after the last settle in the
    // loop.
    c.p.Settle();
    const std::string calls = c.server.Take();
    // Source 29 is the last one asked for, so finding it shows that commands were served to the
    // end. The order between threads varies, so the events are only checked for each kind being
    // present.
    EXPECT_NE(std::string::npos, calls.find("HideSource 29"));
    const std::string events = c.client.Take();
    for (const char* kind : {"SetRoster", "Selected", "ModifyMeshes", "Generic"})
        EXPECT_NE(std::string::npos, events.find(kind)) << kind;
}

// A second membership of alice's on the same session, joined to bob; the
// first server member is kept in `first`, the new one is `second`.
struct SecondMembership
{
    Conference& c;
    QelServerMember* first;
    QelServerMember* second = nullptr;
    ClientHandler handler;
    QelMembership* membership = nullptr;

    SecondMembership(Conference& conference, const char* conferenceId)
        : c(conference), first(conference.server.member)
    {
        // The reference to the first member moves from the handler to this object. The handler's
        // pointer is cleared so that the coming join fills it with the new member and does not
        // overwrite one that still has to be released.
        c.server.member = nullptr;
        membership = QelVizeSignalingStackCreateMembership(
            &c.p.alice, conferenceId, &c.p.aliceSession.session, &handler.base, nullptr);
        EXPECT_NE(nullptr, membership);
        const bool joining = membership != nullptr && membership->table->Join(membership);
        EXPECT_TRUE(joining);
        c.p.Settle();
        // Only borrowed: the handler keeps the reference to the second member, and the Conference
        // destructor drops it.
        second = c.server.member;
        EXPECT_NE(nullptr, second);
    }
    ~SecondMembership()
    {
        // Runs before the Conference ends, because an object of this type is declared after it.
        // The membership is ended and settled while this handler still exists, and the first
        // member's reference is released last.
        if (membership != nullptr)
        {
            membership->table->Terminate(membership);
            c.p.Settle();
            QelMembershipRemoveReference(membership);
        }
        QelVizeServerMemberRemoveReference(QelServerMemberCastToVizeServerMember(first));
    }
    SecondMembership(const SecondMembership&) = delete;
    SecondMembership& operator=(const SecondMembership&) = delete;
};

// The member bob's registry gives for the client and conference (its
// reference dropped at once: only the identity is compared).
QelServerMember* Lookup(Conference& c, const char* uri, const char* conference)
{
    // The registry returns the member with a reference of its own, which has to be given back.
    // After that the pointer serves only for comparing and must not be used to reach the member.
    QelServerMember* found = QelVizeSignalingStackCheckOutParticipant_(&c.p.bob, uri, conference);
    if (found != nullptr)
        QelVizeServerMemberRemoveReference(QelServerMemberCastToVizeServerMember(found));
    return found;
}

// Two members on one session, in two conferences: the participant registry
// gives each subscriber its own member and drops only the member that ends.
TEST(QelVizeServerMember, TwoConferencesOnOneSession)
{
    Conference c;
    c.Join();
    SecondMembership other(c, "conf2");
    ASSERT_NE(nullptr, other.second);
    EXPECT_EQ(2u, c.Registered(&c.p.bob, true));
    // URI and conference both have to match: a known client in an unknown conference gives null,
    // and so does an unknown client in a known one.
    const struct
    {
        const char* uri;
        const char* conference;
        QelServerMember* member;
    } lookups[] = {{"ravu:alice", "conf", other.first},
                   {"ravu:alice", "conf2", other.second},
                   {"ravu:alice", "conf3", nullptr},
                   {"ravu:carol", "conf", nullptr}};
    for (const auto& l : lookups)
        EXPECT_EQ(l.member, Lookup(c, l.uri, l.conference)) << l.uri << " " << l.conference;
    // This is the membership behind other.first, so one entry goes and the lookup for "conf2" must
    // still give the second member.
    EXPECT_TRUE(c.membership->table->Leave(c.membership));
    c.p.Settle();
    EXPECT_EQ(1u, c.Registered(&c.p.bob, true));
    EXPECT_EQ(nullptr, Lookup(c, "ravu:alice", "conf"));
    EXPECT_EQ(other.second, Lookup(c, "ravu:alice", "conf2"));
}

// Two members of one client in the same conference: whichever leaves, the
// registry keeps the other one's entry, not the leaver's.
TEST(QelVizeServerMember, SameConferenceTwiceOnOneSession)
{
    // Both orders are needed. Both members would be looked up by the same client and conference,
    // so an entry dropped by key alone would also take away the one that stays. When the first
    // leaves, the lookup must give the second, and the other way round.
    for (bool firstLeaves : {true, false})
    {
        SCOPED_TRACE(firstLeaves ? "the first leaves" : "the second leaves");
        Conference c;
        c.Join();
        SecondMembership other(c, "conf");
        ASSERT_NE(nullptr, other.second);
        QelMembership* leaver = firstLeaves ? c.membership : other.membership;
        EXPECT_TRUE(leaver->table->Leave(leaver));
        c.p.Settle();
        EXPECT_EQ(firstLeaves ? other.second : other.first, Lookup(c, "ravu:alice", "conf"));
    }
}

// A join processed after the handler was taken away is answered 501, and
// the member does not stay behind in the registries.
TEST(QelVizeServerMember, AJoinWithoutAHandlerLeavesNothingBehind)
{
    // The member is built and registered by hand instead of through a Conference, so that the
    // handler can be taken away after the registration and before the join is processed.
    Pair p;
    QelRemoteEntity* remote = QelProtocolStackGetRemoteTunnel(
        &p.bob.protocolStack, "ravu:alice;tag=A", &p.bobSession.session);
    ASSERT_NE(nullptr, remote);
    QelVizeServerMember* m = QelVizeServerMemberCreate(9, remote, &p.bob);
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(QelVizeSignalingStackAddDialog_(&p.bob, &m->dialog));
    ASSERT_TRUE(QelVizeSignalingStackAddParticipant_(&p.bob, m));
    QelVizeSignalingStackSetMembershipHandler(&p.bob, nullptr);

    QelProtocolDialogId id;
    QelProtocolDialogIdConstruct(&id, 3, A());
    QelVizeConferenceJoin join;
    QelVizeConferenceJoinConstruct(&join, "conf", A());
    QelVizeCommandBody body;
    QelVizeCommandBodyConstructConferenceJoin(&body, &join, A());
    QelVizeCommand command;
    QelVizeCommandConstruct(&command, &id, &body, A());
    QelVizeReply reply;
    // The reply starts out as OK, so the 501 checked below must have been set by the processing.
    QelVizeReplyConstruct(&reply, &id, QEL_VIZE_RESULT_OK, A());
    // Called directly, with no packet involved, in the way the stack would hand the command to the
    // dialog.
    QelVizeServerMemberProcessCommand(&m->dialog, "ravu:alice", &command, &reply);
    EXPECT_EQ(QEL_VIZE_RESULT_NOT_IMPLEMENTED, static_cast<int32_t>(reply.attributes.result));
    {
        // The block ends the lock before the teardown, so the last references are not dropped with
        // the stack's mutex held.
        QelMutexLocker lock(&p.bob.mutex);
        EXPECT_EQ(0u, QelUnordered_QelString__QelVoidPtrSize(&p.bob.participants));
        EXPECT_EQ(0u, QelUnordered_QelUint32__QelVoidPtrSize(&p.bob.dialogs));
    }
    // In the reverse order of construction, so that nothing is destructed before what was built
    // from it.
    QelVizeReplyDestruct(&reply);
    QelVizeCommandDestruct(&command);
    QelVizeCommandBodyDestruct(&body);
    QelVizeConferenceJoinDestruct(&join);
    QelProtocolDialogIdDestruct(&id);
    QelVizeServerMemberRemoveReference(m); // the creation reference
    // The reference that came with the lookup of the tunnel; it is given back after the member
    // that was created on it.
    QelRemoteEntityRemoveReference(remote);
}

} // namespace
