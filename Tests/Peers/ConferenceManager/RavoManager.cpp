/*
 * Plays the conference manager's end of the Ravo protocol for an endpoint, over a connection it
 * accepts or dials. One thread owns the active socket: it writes queued frames, cuts the input
 * into documents, checks their sender, version and numbering, and answers notifications as
 * scripted. Callers work through state under one mutex, where they queue frames, change the
 * script, hand over a dialled socket or ask for a hangup, and read or wait for recorded documents.
 * Zcap requests go out inside AppMsg commands; their responses come back in AppEvent notifications
 * and are matched by RequestID.
 */
#include "RavoManager.h"

#include "Products/Common/ZcapClient/ZcapChallenge.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ConferenceManagerPeer.h"
#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"

namespace qelpeer
{

namespace
{

// Takes a built document out of its QelString.
std::string Take(QelString* s, bool built)
{
    // When the construction failed, the string is neither read nor destructed. Callers build in
    // the argument list, so the construction is finished before this test runs.
    if (!built)
        return std::string();
    std::string text(QelStringGetCStr(s), QelStringGetLength(s));
    QelStringDestruct(s);
    return text;
}

// A field that is absent from a message is a null pointer and becomes "".
std::string Str(const QelString* s)
{
    return s ? std::string(QelStringGetCStr(s), QelStringGetLength(s)) : std::string();
}

// Handle indexes this by notification subtype, so the order must follow the subtype values:
// subtype 3 looks up the script for "Heartbeat". These are also the spellings Script expects.
const char* const kNotificationNames[] = {
    "", "Join", "Exit", "Heartbeat", "EndpointChanged", "AppEvent", "ConnCheck"};

// The acknowledgement of notification `kind` with the given code.
std::string Acknowledgement(int kind, unsigned id, const QelString* sender, int code,
                            const std::string& participantId)
{
    QelString out;
    QelString version, session, participant;
    QelAllocator* a = QelMallocAllocatorGet();
    switch (kind)
    {
    case QELCSRAVOPARSERNOTIFICATION_Join:
    {
        QelStringConstructCStr(&version, "9.9.9", a);
        QelStringConstructCStr(&session, "session-1", a);
        QelStringConstructCStr(&participant, participantId.c_str(), a);
        // The participant id is passed only when the code lets the endpoint in, at once or pending
        // authorization. With another reject code a null pointer takes its place.
        bool accepted = code == QELCSRAVOPARSERREJECTCODETYPE_OK ||
                        code == QELCSRAVOPARSERREJECTCODETYPE_WaitAuthorization;
        std::string text = Take(&out, QelCsRavoJoinAcknowledgementConstruct(
                                          &out, id, sender, code, &version, &session,
                                          accepted ? &participant : nullptr) != nullptr);
        QelStringDestruct(&version);
        QelStringDestruct(&session);
        QelStringDestruct(&participant);
        return text;
    }
    // The Exit and ConnCheck acknowledgements take no code, so a scripted code has no effect on
    // them.
    case QELCSRAVOPARSERNOTIFICATION_Exit:
        return Take(&out, QelCsRavoExitAcknowledgementConstruct(&out, id, sender) != nullptr);
    case QELCSRAVOPARSERNOTIFICATION_Heartbeat:
        return Take(&out,
                    QelCsRavoHeartbeatAcknowledgementConstruct(&out, id, sender, code) != nullptr);
    case QELCSRAVOPARSERNOTIFICATION_EndpointChanged:
        return Take(&out, QelCsRavoEndpointChangedAcknowledgementConstruct(&out, id, sender,
                                                                           code) != nullptr);
    case QELCSRAVOPARSERNOTIFICATION_AppEvent:
        return Take(&out,
                    QelCsRavoAppEventAcknowledgementConstruct(&out, id, sender, code) != nullptr);
    case QELCSRAVOPARSERNOTIFICATION_ConnCheck:
        return Take(&out, QelCsRavoConnCheckAcknowledgementConstruct(&out, id, sender) != nullptr);
    // No acknowledgement exists for other kinds; Answer records the empty text as a problem.
    default:
        return std::string();
    }
}

// The code's meaning depends on the notification: Join uses reject codes, Heartbeat status codes,
// the others result codes. Each has its own OK constant, so a default cannot be chosen without the
// kind.
int DefaultCode(int kind)
{
    switch (kind)
    {
    case QELCSRAVOPARSERNOTIFICATION_Join:
        return QELCSRAVOPARSERREJECTCODETYPE_OK;
    case QELCSRAVOPARSERNOTIFICATION_Heartbeat:
        return QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK;
    default:
        return QELCSRAVOPARSERRESULTCODETYPE_OK;
    }
}

// Accepts -1 and null, so callers may pass a connection that was never opened. The TLS shutdown
// must come before close because it still writes to the socket, and SSL_free does not close a
// descriptor set with SSL_set_fd.
void CloseConnection(int fd, SSL* ssl)
{
    if (ssl)
    {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (fd >= 0)
        close(fd);
}

} // namespace

RavoManager::RavoManager(const std::string& address, const std::string& managerId,
                         const std::string& endpointId, const std::string& certificate,
                         const std::string& key)
    : address_(address), managerId_(managerId), endpointId_(endpointId),
      version_(QelCsRavoGetVersion())
{
    // Both failures below return before listenFd_ is set and before the thread starts, so the
    // destructor has no thread to join.
    int fd = ConferenceManagerPeer::ListenOn(address, &port_);
    if (fd < 0)
        return;
    if (!certificate.empty())
    {
        serverContext_ = ConferenceManagerPeer::ServerContext(certificate, key);
        if (!serverContext_)
        {
            close(fd);
            return;
        }
    }
    // Set before the thread starts, because Run and Serve read it without the lock.
    listenFd_ = fd;
    thread_ = std::thread([this] { Run(); });
}

RavoManager::~RavoManager()
{
    // The order matters: the thread polls listenFd_ and uses serverContext_, so both may go only
    // after it has been joined. Run and Serve check stop_ between polls of 5 ms.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    // A dialled connection that Run has not taken over still belongs to this object; one it has
    // taken over is closed by Run.
    CloseConnection(dialledFd_, static_cast<SSL*>(dialledSsl_));
    SSL_CTX_free(static_cast<SSL_CTX*>(serverContext_));
}

std::string RavoManager::AddressText() const
{
    // Only an IPv6 address contains a colon, and it needs brackets to set it apart from the port:
    // "::1" with port 5000 becomes "[::1]:5000".
    bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

void RavoManager::Script(const std::string& notification, RavoAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer holds for every later notification of that name until another one replaces it.
    script_[notification] = answer;
}

void RavoManager::Expect(const std::string& version, unsigned firstMessageId)
{
    // Both values steer only the checks in Handle, not what the manager writes. They change under
    // one lock, so no document is checked against a mix of old and new.
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
    nextNotificationId_ = firstMessageId;
}

void RavoManager::ReleaseHeld()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Held answers go behind what is already queued, in the order they were built. They keep the
    // message id and code from the time the notification arrived.
    outbound_.insert(outbound_.end(), held_.begin(), held_.end());
    held_.clear();
}

void RavoManager::SetParticipantId(const std::string& participantId)
{
    // Takes effect in Join acknowledgements built from now on; held ones keep the earlier id.
    std::lock_guard<std::mutex> lock(mutex_);
    participantId_ = participantId;
}

bool RavoManager::Dial(const std::string& hostPort, const std::string& endpointId,
                       const std::string& caFile)
{
    // The last colon separates the port, since an IPv6 host has colons of its own. "[::1]:47001"
    // splits into "[::1]" and "47001", and the brackets are then cut off because getaddrinfo wants
    // the bare "::1".
    size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    if (!host.empty() && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    // Only the first address found is tried. Connecting and the TLS handshake run on the caller's
    // thread without the lock, so the manager's thread goes on serving meanwhile.
    int fd = socket(found->ai_family, SOCK_STREAM, 0);
    bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected)
    {
        if (fd >= 0)
            close(fd);
        return false;
    }
    int one = 1;
    // Frames are small, and without this the system could hold one back while it waits for an
    // earlier one to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    // The presence of a CA file is what selects TLS; without one the connection stays plain and
    // ssl stays null.
    if (!caFile.empty())
    {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
        ssl = SSL_new(context);
        SSL_CTX_free(context); // the connection keeps its own reference
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1)
        {
            CloseConnection(fd, ssl);
            return false;
        }
    }
    QelString sender, named, out;
    QelStringConstructCStr(&sender, managerId_.c_str(), QelMallocAllocatorGet());
    QelStringConstructCStr(&named, endpointId.c_str(), QelMallocAllocatorGet());
    // Taken from here to the end because the command number, the waiting connection and the queue
    // are shared with the manager's thread.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string connect = Take(
        &out, QelCsRavoConnectCommandConstruct(&out, nextCommandId_++, &sender, &named) != nullptr);
    QelStringDestruct(&sender);
    QelStringDestruct(&named);
    // An earlier dialled connection that Run has not picked up yet would leak if it were merely
    // overwritten. When there is none, this does nothing.
    CloseConnection(dialledFd_, static_cast<SSL*>(dialledSsl_));
    // A descriptor of 0 or more is the signal for Serve to return and for Run to close its current
    // connection and adopt this one.
    dialledFd_ = fd;
    dialledSsl_ = ssl;
    outbound_.push_back(ConferenceManagerPeer::Frame(connect));
    return true;
}

// Builds a command from fixed sample values; option matters only to StopAlert and Reset. A name
// not listed leaves built null, and the result is "".
std::string RavoManager::BuildCommand(const std::string& name, unsigned id,
                                      const std::string& managerId, int option)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelString sender, out, one, two, three;
    QelStringConstructCStr(&sender, managerId.c_str(), a);
    QelStringConstructCStr(&one, "conf-1", a);
    QelStringConstructCStr(&two, "Room", a);
    QelStringConstructCStr(&three, "router-1", a);
    QelDataBuffer data;
    QelDataBufferConstruct(&data, 3, a);
    QelDataBufferSetLength(&data, 3);
    std::memcpy(QelDataBufferGetData(&data), "abc", 3);
    QelString* built = nullptr;
    if (name == "StartUpdates")
        built = QelCsRavoStartUpdatesCommandConstruct(&out, id, &sender);
    else if (name == "JoinConf")
        built = QelCsRavoJoinConfCommandConstruct(&out, id, &sender, &one, &two, false, &three,
                                                  nullptr, nullptr, nullptr);
    else if (name == "LeaveConf")
        built = QelCsRavoLeaveConfCommandConstruct(&out, id, &sender);
    else if (name == "StartRing")
        built = QelCsRavoStartRingCommandConstruct(&out, id, &sender, &two, 30, nullptr);
    else if (name == "StopRing")
        built = QelCsRavoStopRingCommandConstruct(&out, id, &sender);
    else if (name == "StartAlert")
        built = QelCsRavoStartAlertCommandConstruct(&out, id, &sender, &two, nullptr);
    else if (name == "StopAlert")
        built = QelCsRavoStopAlertCommandConstruct(&out, id, &sender, option);
    else if (name == "EndpointStatus")
        built = QelCsRavoEndpointStatusCommandConstruct(&out, id, &sender);
    else if (name == "AppMsg")
        built = QelCsRavoAppMsgCommandConstruct(&out, id, &sender, &data);
    else if (name == "Reset")
        built = QelCsRavoResetCommandConstruct(&out, id, &sender, option);
    QelDataBufferDestruct(&data);
    for (QelString* s : {&sender, &one, &two, &three})
        QelStringDestruct(s);
    return Take(&out, built != nullptr);
}

// Unlike the JoinConf of BuildCommand, this takes the conference and router from the caller and
// also passes a router address.
std::string RavoManager::BuildJoinConf(unsigned id, const std::string& managerId,
                                       const std::string& conferenceId, const std::string& routerId,
                                       const std::string& routerAddress)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelString sender, out, conference, name, router, address;
    QelStringConstructCStr(&sender, managerId.c_str(), a);
    QelStringConstructCStr(&conference, conferenceId.c_str(), a);
    QelStringConstructCStr(&name, "Room", a);
    QelStringConstructCStr(&router, routerId.c_str(), a);
    QelStringConstructCStr(&address, routerAddress.c_str(), a);
    const bool built =
        QelCsRavoJoinConfCommandConstruct(&out, id, &sender, &conference, &name, false, &router,
                                          &address, nullptr, nullptr) != nullptr;
    for (QelString* s : {&sender, &conference, &name, &router, &address})
        QelStringDestruct(s);
    return Take(&out, built);
}

std::string RavoManager::BuildAppMsg(unsigned id, const std::string& managerId,
                                     const std::string& payload)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelString sender, out;
    QelStringConstructCStr(&sender, managerId.c_str(), a);
    QelDataBuffer data;
    // The extra byte keeps the capacity above zero for an empty payload. The length set next does
    // not include it, so it is not part of the message.
    QelDataBufferConstruct(&data, payload.size() + 1, a);
    QelDataBufferSetLength(&data, payload.size());
    std::memcpy(QelDataBufferGetData(&data), payload.data(), payload.size());
    bool built = QelCsRavoAppMsgCommandConstruct(&out, id, &sender, &data) != nullptr;
    QelDataBufferDestruct(&data);
    QelStringDestruct(&sender);
    return Take(&out, built);
}

bool RavoManager::SendText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A dialled connection that Run has yet to adopt counts too, so a caller may send right after
    // Dial. True means the text was queued, not that it was written.
    if (!connected_ && dialledFd_ < 0)
        return false;
    outbound_.push_back(ConferenceManagerPeer::Frame(text));
    return true;
}

unsigned RavoManager::SendCommand(const Builder& build)
{
    unsigned id;
    {
        // The lock covers only the numbering. SendText takes the same mutex, which is not
        // recursive, so holding it any longer would deadlock. Concurrent callers get distinct
        // numbers, but their frames may be queued in a different order.
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextCommandId_++;
    }
    SendText(build(id, managerId_));
    return id;
}

void RavoManager::Hangup()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only leaves a request: the manager's thread owns the socket and closes it in Run.
    hangup_ = true;
}

std::vector<RavoDocument> RavoManager::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can go through it while the thread appends more.
    return received_;
}

size_t RavoManager::Count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before an action, the count serves as `from` for WaitFor, which then ignores documents
    // that had already arrived.
    return received_.size();
}

bool RavoManager::WaitFor(int type, int subType, RavoDocument* out, size_t from, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline for the whole wait, so unrelated documents that wake it do not extend the time.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;)
    {
        // The list is searched before the first wait, so a match that is already there returns at
        // once, and with 0 seconds this is a plain check.
        for (size_t i = from; i < received_.size(); ++i)
            if (received_[i].type == type && received_[i].subType == subType)
            {
                if (out)
                    *out = received_[i];
                return true;
            }
        if (changed_.wait_until(lock, end) == std::cv_status::timeout)
            return false;
    }
}

std::vector<std::string> RavoManager::Problems()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

bool RavoManager::Connected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

// Lock held. Taking the mutex here would deadlock, because Handle, Answer and NoteZcapResponse
// report problems while it is locked.
void RavoManager::Problem(const std::string& line)
{
    problems_.push_back(line);
}

// Lock held. The frame(s) that answer a notification.
std::string RavoManager::Answer(const RavoDocument& doc, const RavoAnswer& answer)
{
    QelString sender;
    QelStringConstructCStr(&sender, managerId_.c_str(), QelMallocAllocatorGet());
    // A negative code means "the usual one", so a code of 0 is sent as it is.
    int code = answer.code >= 0 ? answer.code : DefaultCode(doc.subType);
    std::string text;
    switch (answer.kind)
    {
    case RavoAnswer::Ack:
    // A held answer is built like a normal one; Handle decides which queue it goes to.
    case RavoAnswer::Hold:
        text = Acknowledgement(doc.subType, doc.messageId, &sender, code, participantId_);
        break;
    case RavoAnswer::Silence:
        break;
    case RavoAnswer::WrongId:
        // Moves the id well away from the one asked about: notification 5 is answered with id
        // 1005.
        text = Acknowledgement(doc.subType, doc.messageId + 1000, &sender, code, participantId_);
        break;
    case RavoAnswer::OtherKind:
    {
        // A Heartbeat gets a Join acknowledgement, any other kind a Heartbeat one, under the right
        // message id. The scripted code is set aside because it belongs to the original kind's
        // codes.
        int other = doc.subType == QELCSRAVOPARSERNOTIFICATION_Heartbeat
                        ? QELCSRAVOPARSERNOTIFICATION_Join
                        : QELCSRAVOPARSERNOTIFICATION_Heartbeat;
        text = Acknowledgement(other, doc.messageId, &sender, DefaultCode(other), participantId_);
        break;
    }
    case RavoAnswer::WrongVersion:
    {
        text = Acknowledgement(doc.subType, doc.messageId, &sender, code, participantId_);
        // The version is swapped in the finished text. The search needs the element exactly as the
        // library writes it; if it is not found, the text stays as built.
        std::string wanted = "<Version>" + std::string(QelCsRavoGetVersion()) + "</Version>";
        size_t at = text.find(wanted);
        if (at != std::string::npos)
            text.replace(at, wanted.size(), "<Version>1.7</Version>");
        break;
    }
    case RavoAnswer::Error:
    {
        QelString out;
        text = Take(&out, QelCsRavoErrorConstruct(&out, doc.messageId, &sender, code) != nullptr);
        break;
    }
    }
    QelStringDestruct(&sender);
    // Only Silence may leave the text empty. For the other kinds it means that the construction
    // failed or the notification is unknown.
    if (text.empty() && answer.kind != RavoAnswer::Silence)
        Problem("could not build the answer to notification " + std::to_string(doc.subType));
    // An empty result tells Handle to queue nothing; framing an empty text would still put a
    // header on the wire.
    return text.empty() ? text : ConferenceManagerPeer::Frame(text);
}

void RavoManager::Handle(const std::string& text)
{
    RavoDocument doc;
    doc.text = text;
    QelCsRavoMessage msg;
    // Parsing and copying need no shared state and run before the lock is taken. The fields are
    // copied into doc because msg is destructed at the end of this block.
    bool parsed = QelCsRavoMessageConstruct(&msg, text.data(), text.size()) != nullptr;
    if (parsed)
    {
        doc.type = msg.messageType;
        doc.subType = msg.subType;
        // The id is optional in a message, and a missing one counts as 0.
        doc.messageId = msg.messageId ? *msg.messageId : 0;
        doc.senderId = Str(msg.senderId);
        doc.version = Str(msg.version);
        const QelDataBuffer* event = nullptr;
        // An AppEvent's data is kept as raw bytes with its length, so embedded zero bytes survive.
        if (QelCsRavoMessageGetNotificationAppEvent(&msg, &event) && event)
            doc.appData.assign(reinterpret_cast<const char*>(QelDataBufferGetDataConst(event)),
                               QelDataBufferGetLength(event));
        QelCsRavoMessageDestruct(&msg);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A document that cannot be parsed is still recorded below with its text; only the sender and
    // version checks are skipped, having nothing to compare.
    if (!parsed)
        Problem("unparsable document: " + text);
    if (text.find('\n') != std::string::npos)
        Problem("document on more than one line");
    if (text.rfind("<?xml", 0) == 0)
        Problem("document with an XML declaration");
    if (parsed && doc.senderId != endpointId_)
        Problem("SenderId " + doc.senderId + " instead of " + endpointId_);
    if (parsed && doc.version != version_)
        Problem("Version " + doc.version + " instead of " + version_);
    if (doc.type == QELCSRAVOPARSERCONTENT_Notification)
    {
        if (doc.messageId != nextNotificationId_)
            Problem("notification MessageId " + std::to_string(doc.messageId) + " instead of " +
                    std::to_string(nextNotificationId_));
        // Continues from the number received, so one gap is reported once: if 4 was expected and 7
        // arrives, there is one problem and the next expected number is 8.
        nextNotificationId_ = doc.messageId + 1;
        // The range test guards the array index; a subtype outside 1 to 6 is looked up under the
        // empty name.
        const char* name =
            doc.subType >= 1 && doc.subType <= 6 ? kNotificationNames[doc.subType] : "";
        auto found = script_.find(name);
        RavoAnswer answer = found == script_.end() ? RavoAnswer() : found->second;
        std::string frame = Answer(doc, answer);
        // Queued under the same lock that publishes the document below. A test that sees a held
        // notification through WaitFor can therefore call ReleaseHeld at once and find its answer
        // there.
        if (!frame.empty())
            (answer.kind == RavoAnswer::Hold ? held_ : outbound_).push_back(frame);
    }
    // Must come before the notification below, so that a caller woken in WaitZcapAnswer finds the
    // outcome filled in.
    if (!doc.appData.empty())
        NoteZcapResponse(doc.appData);
    received_.push_back(doc);
    // WaitFor and WaitZcapAnswer share this condition and may wait for different things, so all
    // waiters are woken and each checks for itself.
    changed_.notify_all();
}

// Serves one connection until it ends, breaks or is to be replaced. It does not close it; Run does
// that after the return.
void RavoManager::Serve(int fd, void* sslPointer)
{
    SSL* ssl = static_cast<SSL*>(sslPointer);
    // Unfinished input belongs to this connection alone: as locals, the partial frame and
    // collected fragments are dropped with it and cannot run into the next connection's stream.
    std::string buffer;
    std::string message;
    bool broken = false;
    while (!stop_ && !broken)
    {
        std::vector<std::string> frames;
        bool replace = false;
        {
            // The queue and the hangup flag are read together, so answers queued before Hangup was
            // called are still written before the loop ends. The lock is released before writing,
            // so a slow peer does not block callers.
            std::lock_guard<std::mutex> lock(mutex_);
            frames.swap(outbound_);
            replace = hangup_ || dialledFd_ >= 0;
        }
        for (const std::string& frame : frames)
        {
            // Counted before the write: the endpoint may act on the frame
            // (and a test read the count) before this thread runs again.
            sent_++;
            if (!ConferenceManagerPeer::WriteBytes(ssl, fd, frame))
            {
                sent_--;
                broken = true;
            }
        }
        if (replace)
            break;
        // The listening socket is watched as well, to notice an endpoint that connects again. The
        // 5 ms timeout bounds how long newly queued frames or a stop request wait while the line
        // is quiet.
        pollfd p[2] = {{fd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // OpenSSL may hold decrypted bytes that poll cannot see, so pending data skips the wait.
        // The revents fields then keep their initial zeros, and the second SSL_pending test below
        // marks the connection readable.
        if (!(ssl && SSL_pending(ssl) > 0) && poll(p, 2, 5) <= 0)
            continue;
        const bool readable =
            (p[0].revents & (POLLIN | POLLHUP | POLLERR)) || (ssl && SSL_pending(ssl) > 0);
        // A new connection replaces this one, but only once this one has
        // nothing left to read: an endpoint that gives up on a connection
        // may have written its last notification there just before it
        // dialled again, and that notification counts in the sequence.
        if (!readable && (p[1].revents & POLLIN))
            break;
        if (!readable)
            continue;
        char chunk[4096];
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk)
                    : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
        // Zero means the peer closed and a negative value an error; both end the connection.
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        // One read may hold part of a frame or several; what is incomplete stays in buffer and
        // message for the next read. A false result means the stream no longer starts with a frame
        // header, and the loop ends.
        broken = !ConferenceManagerPeer::TakeFrames(
            buffer, message, [&](const std::string& whole) { Handle(whole); });
    }
}

void RavoManager::Run()
{
    // The active connection lives in these locals, so only this thread uses or closes it. Other
    // threads make requests through hangup_ and dialledFd_.
    int fd = -1;
    SSL* ssl = nullptr;
    while (!stop_)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Both requests first drop the current connection. With none open this only clears the
            // flag.
            if (hangup_ || dialledFd_ >= 0)
            {
                CloseConnection(fd, ssl);
                fd = -1;
                ssl = nullptr;
                connected_ = false;
                hangup_ = false;
            }
            if (dialledFd_ >= 0)
            {
                // Ownership moves to this thread. Clearing the members under the same lock keeps
                // Dial and the destructor from closing the descriptor a second time.
                fd = dialledFd_;
                ssl = static_cast<SSL*>(dialledSsl_);
                dialledFd_ = -1;
                dialledSsl_ = nullptr;
                connected_ = true;
            }
        }
        if (fd >= 0)
        {
            Serve(fd, ssl);
            std::lock_guard<std::mutex> lock(mutex_);
            // When a hangup or a dialled connection is what ended Serve, the top of the loop does
            // the closing, together with resetting the request.
            if (!hangup_ && dialledFd_ < 0)
            {
                // The endpoint closed, or a new connection waits.
                CloseConnection(fd, ssl);
                fd = -1;
                ssl = nullptr;
                connected_ = false;
            }
            continue;
        }
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0)
            continue;
        int accepted = accept(listenFd_, nullptr, nullptr);
        if (accepted < 0)
            continue;
        // Counted before the TLS handshake, so a client whose handshake fails is included.
        accepted_++;
        int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* acceptedSsl = nullptr;
        if (serverContext_)
        {
            acceptedSsl = SSL_new(static_cast<SSL_CTX*>(serverContext_));
            SSL_set_fd(acceptedSsl, accepted);
            if (SSL_accept(acceptedSsl) != 1)
            {
                CloseConnection(accepted, acceptedSsl);
                continue;
            }
        }
        fd = accepted;
        ssl = acceptedSsl;
        std::lock_guard<std::mutex> lock(mutex_);
        // Set only after the handshake; from here on SendText accepts frames.
        connected_ = true;
    }
    CloseConnection(fd, ssl);
}

namespace
{

// The text of the first <tag>...</tag> in a document ("" when absent or
// empty).
std::string Element(const std::string& document, const std::string& tag)
{
    // A plain text search, not an XML parser: the opening tag must match exactly, without
    // attributes, and entities are not decoded. "<RequestID>7</RequestID>" gives "7".
    const std::string open = "<" + tag + ">";
    const size_t start = document.find(open);
    if (start == std::string::npos)
        return "";
    const size_t from = start + open.size();
    const size_t end = document.find("</" + tag + ">", from);
    return end == std::string::npos ? "" : document.substr(from, end - from);
}

std::string Tagged(const std::string& tag, const std::string& text)
{
    // The text is inserted as it stands, which is what lets calls be nested to build inner
    // elements.
    return "<" + tag + ">" + text + "</" + tag + ">";
}

const char* const kZcapRootOpen =
    "<ZCAP20:Root xmlns:ZCAP20=\"http://schemas.zelto.invalid/ZCAP20.xsd\">";

} // namespace

// Leaves out what the caller did not give: empty strings, negative limits and, without r.dscp, the
// DSCP values. The enclosing elements are written only when they have content, so an empty request
// gives a bare BindUser element.
std::string RavoManager::ZcapBindUserBody(const ZcapBindUser& r)
{
    std::string profile;
    if (!r.displayName.empty())
        profile += Tagged("DisplayName", r.displayName);
    if (!r.language.empty())
        profile += Tagged("Language", r.language);
    std::string limits;
    auto limit = [&](const char* source, int value)
    {
        // Zero is a real limit and is written. A send limit of 512 becomes a BitrateLimit with
        // source "Local" and Bitrate 512; the receive limit uses "Remote".
        if (value >= 0)
            limits +=
                Tagged("BitrateLimit", Tagged("MediaChannel", Tagged("MediaType", "None") +
                                                                  Tagged("MediaSource", source)) +
                                           Tagged("Bitrate", std::to_string(value)));
    };
    limit("Local", r.sendLimit);
    limit("Remote", r.receiveLimit);
    if (!limits.empty())
        profile += Tagged("BitrateLimits", limits);
    if (r.dscp)
        profile += Tagged("DSCPValues", Tagged("Signaling", std::to_string(r.signaling)) +
                                            Tagged("MediaVideo", std::to_string(r.video)) +
                                            Tagged("MediaAudio", std::to_string(r.audio)) +
                                            Tagged("MediaData", std::to_string(r.data)) +
                                            Tagged("OAM", std::to_string(r.oam)));
    std::string body;
    if (!r.user.empty())
        body += Tagged("Username", r.user);
    if (!r.challenge.empty())
        body += Tagged("Challenge", r.challenge);
    if (!profile.empty())
        body += Tagged("UserProfile", profile);
    return Tagged("BindUser", body);
}

std::string RavoManager::ZcapUnbindUserBody()
{
    return "<UnbindUser/>";
}

std::string RavoManager::ZcapMediaControlBody(const std::string& command,
                                              const std::vector<ZcapChannel>& channels)
{
    std::string body = Tagged("Command", command);
    for (const ZcapChannel& c : channels)
        body +=
            Tagged("MediaChannel", Tagged("MediaType", c.type) + Tagged("MediaSource", c.source));
    return Tagged("MediaControl", body);
}

std::string RavoManager::ZcapLectureModeBody(int lecture, const std::string& presenter,
                                             int muteAudio, bool handDismissed)
{
    // The hand notification is a message of its own, so the lecture, presenter and mute settings
    // are ignored with it.
    if (handDismissed)
        return Tagged("LectureMode", Tagged("UserStatusUpdate", "<HandDismissedNotification/>"));
    std::string status;
    if (lecture >= 0)
        status += Tagged("Lecture", lecture ? "true" : "false");
    if (!presenter.empty())
        status += Tagged("PresenterParticipantId", presenter);
    // muteAudio has three states: negative leaves the attribute out, 0 writes "false" and a
    // positive value "true".
    const std::string open = muteAudio < 0 ? std::string("<LectureStatusUpdate>")
                                           : std::string("<LectureStatusUpdate muteAudio=\"") +
                                                 (muteAudio ? "true" : "false") + "\">";
    return Tagged("LectureMode", open + status + "</LectureStatusUpdate>");
}

unsigned RavoManager::SendZcapRequest(const std::string& body)
{
    unsigned requestId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requestId = nextZcapRequestId_++;
        // Registered before the request is sent; otherwise a quick response would find no entry in
        // NoteZcapResponse and be ignored. The request number is separate from the message id that
        // SendCommand assigns.
        zcapOutcomes_[requestId] = ZcapOutcome();
    }
    const std::string document = std::string(kZcapRootOpen) + "<Request>" +
                                 Tagged("RequestID", std::to_string(requestId)) + body +
                                 "</Request></ZCAP20:Root>";
    SendCommand([&](unsigned id, const std::string& managerId)
                { return BuildAppMsg(id, managerId, document); });
    return requestId;
}

ZcapOutcome RavoManager::ZcapEnded(unsigned requestId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = zcapOutcomes_.find(requestId);
    // Does not wait. An unknown number and a request still unanswered both give an outcome without
    // responses.
    return found == zcapOutcomes_.end() ? ZcapOutcome() : found->second;
}

bool RavoManager::WaitZcapAnswer(unsigned requestId, ZcapOutcome* out, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;)
    {
        auto found = zcapOutcomes_.find(requestId);
        // Any response ends the wait, whatever its code; the caller has to look at the outcome to
        // tell success from failure.
        if (found != zcapOutcomes_.end() && found->second.responses > 0)
        {
            if (out)
                *out = found->second;
            return true;
        }
        if (changed_.wait_until(lock, end) == std::cv_status::timeout)
            return false;
    }
}

// Lock held. A Zcap response the endpoint sent in an AppEvent notification.
void RavoManager::NoteZcapResponse(const std::string& document)
{
    // Other Zcap documents arrive the same way, and only responses concern the outcomes.
    if (document.find("<Response>") == std::string::npos)
        return;
    const std::string idText = Element(document, "RequestID");
    const unsigned requestId = static_cast<unsigned>(std::strtoul(idText.c_str(), nullptr, 10));
    auto found = zcapOutcomes_.find(requestId);
    if (idText.empty() || found == zcapOutcomes_.end())
        return; // an answer to a request of someone else
    ZcapOutcome& outcome = found->second;
    // Every response counts, and from the second on each is a problem. The fields below are
    // overwritten, so the outcome describes the latest one.
    if (++outcome.responses > 1)
        Problem("Zcap request " + idText + " answered more than once");
    outcome.code = Element(document, "ResponseCode");
    outcome.reason = Element(document, "ReasonCode");
    outcome.challengeResponse = Element(document, "ChallengeResponse");
    outcome.document = document;
}

std::string RavoManager::ChallengeResponse(const std::string& challenge,
                                           const std::string& mixingString)
{
    if (challenge.empty() || mixingString.empty())
        return "";
    // The mixing string alone sets the working length n: its own length up to the threshold, the
    // fixed long length beyond it. The result has two hex digits per byte, 2n characters in all.
    const size_t n = mixingString.size() <= kZcapChallengeLengthThreshold
                         ? mixingString.size()
                         : kZcapChallengeLongLength;
    auto fit = [n](std::string s)
    {
        // Repeats the text until it fills n characters and cuts a longer one. For n = 8, "abc"
        // grows to "abcabc", then by "ab" to "abcabcab". It must not be empty, or the loop would
        // never end; the check at the top ensures that.
        const std::string head = s;
        while (s.size() < n)
            s += head.substr(0, n - s.size());
        s.resize(n);
        return s;
    };
    const std::string c = fit(challenge), m = fit(mixingString);
    std::vector<uint8_t> hash(n, 0);
    const size_t hashed = std::min(n, kZcapChallengeSumCap);
    unsigned sum = 0;
    for (size_t i = 0; i < hashed; ++i)
        sum += static_cast<uint8_t>(c[i]);
    hash[0] = static_cast<uint8_t>((sum % 256) * kZcapChallengeMultiplier);
    // Each value builds on the one before it, so the order of the loop is part of the result. The
    // casts keep only the low 8 bits at each step.
    for (size_t i = 1; i < hashed; ++i)
        hash[i] = static_cast<uint8_t>((static_cast<uint8_t>(c[i]) + hash[i - 1]) *
                                       kZcapChallengeMultiplier);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i)
    {
        // Each byte is written as two digits, high half first: 0x4f gives "4" and then "f".
        const uint8_t b = static_cast<uint8_t>(m[i]) ^ hash[i];
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

} // namespace qelpeer
