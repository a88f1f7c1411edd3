// The test portal's SOAP services as a program, for tests that run the
// endpoint in another process. Control is JSON lines on stdin; events are
// JSON lines on stdout; the program ends by itself after its time bound.
//
//   portal-peer [--address 127.0.0.1] [--port 0] [--cert PEM --key PEM]
//               [--services /services/] [--seconds 60]
//
// In (each answered by {"event":"done","op":...} once applied):
//   {"op":"user","name":"alice","password":"pw","token":"","entityID":"u1",
//    "displayName":"Alice","extension":"4001"}
//   {"op":"auth","service":"ZeltoLicenseService","mode":"users"|"none"|"fixed",
//    "user":"u","password":"p"}
//   {"op":"entity",<entity>}   {"op":"room",<entity>}   {"op":"directory","count":N}
//   {"op":"contact","entityID":"m0001"}
//   {"op":"conference","conferenceID":"c1","roomID":"r1","recorderID":0,
//    "participants":[<entity>...]}
//   {"op":"recorders","list":[{"prefix":"rec1","description":"HD"}]}
//   {"op":"version","text":"3.4.2"}   {"op":"prefix","text":"99"}
//   {"op":"features","list":[{"feature":"Guest","enable":true}]}
//   {"op":"loginType","type":"SAML_BROWSER","url":"https://idp"}
//   {"op":"banners","login":"..","welcome":"..","expiry":"..",
//    "attempts":[{"result":"..","sourceIPAddress":"..","attemptTime":".."}]}
//   {"op":"clientVersion","tag":"3.4.2","uri":"http://.../installer"}
//   {"op":"login","pak":"","pak2":"","vmaddress":"","proxyaddress":"",
//    "reverseProxy":"","clientIPAddress":"","loctag":"","noPak":false}
//   {"op":"manager","identity":"mgr-1","address":"127.0.0.1:17992","tls":false}
//   {"op":"authToken","text":".."}   {"op":"browserKey","text":".."}
//   {"op":"accessOptions","list":[{"option":"PIN","value":"1234"}]}
//   {"op":"inject","operation":"LogInRequest"|"*","status":N,"fault":true,
//    "faultCode":"..","faultString":"..","detail":"WrongPINFault",
//    "detailMessage":"..","redirect":302,"location":"..","delayMs":N,
//    "reset":true,"malformed":true,"body":"..","overlong":N,"total":N,
//    "ok":"..","times":N}
//   {"op":"clear"}   {"op":"quit"}
// <entity>: entityID, participantID, type, ownerID, displayName, extension,
//   emailAddress, tenant, description, language, memberStatus, memberMode,
//   roomStatus, roomKey, roomURL, roomPIN, moderatorPIN, webCastURL,
//   webCastPIN (texts); isLocked, canCallDirect, canJoinMeeting, canControl,
//   audio, video, appshare (booleans).
// Out: {"event":"listening","port":N,"url":"http://127.0.0.1:N/services/"},
//   {"event":"request","service":..,"action":..,"operation":..,"user":..,
//    "status":N,"problem":..,"values":{"path":"text",...}} per request,
//   {"event":"done","op":..}, {"event":"problem","text":..} for a control
//   line not understood, {"event":"end","reason":"quit"|"time"|"eof"}.
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Peers/Portal/PortalSoapPeer.h"

namespace
{

// Writes one event as one line. The empty indentation keeps the whole value on a single line,
// which a reader of JSON lines depends on; a newline inside a string comes out escaped. std::endl
// also flushes, because stdout into a pipe is block buffered and a waiting test would otherwise
// not see the event until much later.
void Emit(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::cout << Json::writeString(writer, value) << std::endl;
}

// Reports a control line that was not applied. The text passes through the JSON writer, so quotes
// in it arrive escaped: unknown op "x" is written as unknown op \"x\".
void Problem(const std::string& text)
{
    Json::Value event;
    event["event"] = "problem";
    event["text"] = text;
    Emit(event);
}

// Builds an entity from the members the line carries and leaves the rest as PortalEntity
// initialises them. Each table pairs a JSON key with the address of a field in the local e, so a
// further field of the same type needs one more row and no other code.
qelpeer::PortalEntity EntityFrom(const Json::Value& j)
{
    qelpeer::PortalEntity e;
    const std::pair<const char*, std::string*> texts[] = {{"entityID", &e.entityID},
                                                          {"participantID", &e.participantID},
                                                          {"type", &e.type},
                                                          {"ownerID", &e.ownerID},
                                                          {"displayName", &e.displayName},
                                                          {"extension", &e.extension},
                                                          {"emailAddress", &e.emailAddress},
                                                          {"tenant", &e.tenant},
                                                          {"description", &e.description},
                                                          {"language", &e.language},
                                                          {"memberStatus", &e.memberStatus},
                                                          {"memberMode", &e.memberMode},
                                                          {"roomStatus", &e.roomStatus},
                                                          {"roomKey", &e.roomKey},
                                                          {"roomURL", &e.roomURL},
                                                          {"roomPIN", &e.roomPIN},
                                                          {"moderatorPIN", &e.moderatorPIN},
                                                          {"webCastURL", &e.webCastURL},
                                                          {"webCastPIN", &e.webCastPIN}};
    // The isMember test matters: reading an absent key as text gives "", which would overwrite the
    // field's default.
    for (const auto& [key, field] : texts)
        if (j.isMember(key))
            *field = j[key].asString();
    // These flags are optionals with three states: an absent key leaves the optional as it was,
    // while false and true are both stored as given values.
    const std::pair<const char*, std::optional<bool>*> flags[] = {
        {"canCallDirect", &e.canCallDirect},
        {"canJoinMeeting", &e.canJoinMeeting},
        {"canControl", &e.canControl},
        {"audio", &e.audio},
        {"video", &e.video},
        {"appshare", &e.appshare}};
    for (const auto& [key, flag] : flags)
        if (j.isMember(key))
            *flag = j[key].asBool();
    // A plain bool, unlike the flags above: leaving the key out is the same as sending false.
    e.isLocked = j.get("isLocked", false).asBool();
    return e;
}

// Applies one control line; false when its op is not known.
bool Apply(qelpeer::PortalSoapPeer& peer, const std::string& op, const Json::Value& c)
{
    // An absent key reads as "", so the operations that use this alone treat a missing text and an
    // empty one alike. Numbers and booleans are converted to text, so "extension":4001 works as
    // well as "4001".
    auto text = [&](const char* key) { return c.get(key, "").asString(); };
    if (op == "user")
    {
        // A user line fills only these three fields of the account; other entity keys on the line
        // are ignored here.
        qelpeer::PortalEntity account;
        account.entityID = text("entityID");
        account.displayName = text("displayName");
        account.extension = text("extension");
        peer.AddUser(text("name"), text("password"), text("token"), account);
    }
    else if (op == "auth")
    {
        // Only "none" and "fixed" are compared. Any other mode, a missing one included, requires
        // the portal's users.
        if (text("mode") == "none")
            peer.RequireNothing(text("service"));
        else if (text("mode") == "fixed")
            peer.RequireCredentials(text("service"), text("user"), text("password"));
        else
            peer.RequireUsers(text("service"));
    }
    else if (op == "entity")
        peer.AddEntity(EntityFrom(c));
    else if (op == "room")
        peer.AddRoom(EntityFrom(c));
    else if (op == "directory")
        peer.GenerateDirectory(c.get("count", 0).asInt());
    else if (op == "contact")
        peer.AddContact(text("entityID"));
    else if (op == "conference")
    {
        // The conference is put together completely before the single SetConference call, with its
        // participants in the order of the list.
        qelpeer::PortalConference conference;
        conference.conferenceID = text("conferenceID");
        conference.roomID = text("roomID");
        conference.recorderID = c.get("recorderID", 0).asInt64();
        // Without a "participants" key this reads a null value, which iterates zero times and
        // gives a conference with nobody in it. The other list operations below rely on the same
        // behaviour.
        for (const Json::Value& p : c["participants"])
            conference.participants.push_back(EntityFrom(p));
        peer.SetConference(conference);
    }
    else if (op == "recorders")
    {
        // The collected list is handed over in one call; a line without "list" hands over an empty
        // one.
        std::vector<std::pair<std::string, std::string>> list;
        for (const Json::Value& r : c["list"])
            list.emplace_back(r.get("prefix", "").asString(), r.get("description", "").asString());
        peer.SetRecorders(list);
    }
    else if (op == "version")
        peer.SetVersion(text("text"));
    else if (op == "prefix")
        peer.SetPrefix(text("text"));
    else if (op == "features")
    {
        std::vector<std::pair<std::string, bool>> list;
        for (const Json::Value& f : c["list"])
            list.emplace_back(f.get("feature", "").asString(), f.get("enable", false).asBool());
        peer.SetFeatures(list);
    }
    else if (op == "loginType")
        peer.SetLoginType(text("type"), text("url"));
    else if (op == "banners")
    {
        // Attempts keep the order of the line, and a key missing from one of them becomes an empty
        // text.
        std::vector<qelpeer::PortalSoapPeer::LoginAttempt> attempts;
        for (const Json::Value& a : c["attempts"])
            attempts.push_back({a.get("result", "").asString(),
                                a.get("sourceIPAddress", "").asString(),
                                a.get("attemptTime", "").asString()});
        peer.SetBanners(text("login"), text("welcome"), text("expiry"), attempts);
    }
    else if (op == "clientVersion")
        peer.SetClientVersion(text("tag"), text("uri"));
    else if (op == "login")
        peer.SetLoginAnswer({text("pak"), text("pak2"), text("vmaddress"), text("proxyaddress"),
                             text("reverseProxy"), text("clientIPAddress"), text("loctag"),
                             c.get("noPak", false).asBool()});
    else if (op == "manager")
        peer.SetManager(text("identity"), text("address"), c.get("tls", false).asBool());
    else if (op == "authToken")
        peer.SetAuthToken(text("text"));
    else if (op == "browserKey")
        peer.SetBrowserAccessKey(text("text"));
    else if (op == "accessOptions")
    {
        std::vector<std::pair<std::string, std::string>> list;
        for (const Json::Value& o : c["list"])
            list.emplace_back(o.get("option", "").asString(), o.get("value", "").asString());
        peer.SetAccessOptions(list);
    }
    else if (op == "inject")
    {
        // Starts from PortalInjection's defaults. Most keys are assigned with a neutral fallback;
        // faultString, body, total and ok are touched only when the line names them, so that an
        // empty text or a zero can be asked for on purpose.
        qelpeer::PortalInjection i;
        i.status = c.get("status", 0).asInt();
        i.fault = c.get("fault", false).asBool();
        i.faultCode = text("faultCode");
        // A fault injected without this key goes out with no faultstring element at all, which the
        // fallback "" of text() could not express.
        if (c.isMember("faultString"))
            i.faultString = text("faultString");
        i.detail = text("detail");
        i.detailMessage = text("detailMessage");
        i.redirect = c.get("redirect", 0).asInt();
        i.location = text("location");
        i.delayMs = c.get("delayMs", 0).asInt();
        i.reset = c.get("reset", false).asBool();
        i.malformed = c.get("malformed", false).asBool();
        if (c.isMember("body"))
            i.body = text("body");
        i.overlong = c.get("overlong", 0).asUInt();
        // A line without "times" passes -1, which keeps an omitted count distinct from an explicit
        // 0.
        i.times = c.get("times", -1).asInt();
        if (c.isMember("total"))
            i.total = c["total"].asInt64();
        if (c.isMember("ok"))
            i.ok = text("ok");
        peer.Inject(text("operation"), i);
    }
    else if (op == "clear")
        peer.ClearInjections();
    else
        return false;
    // Reached after the peer's setter has returned, so the "done" event that main writes next
    // means the change is already in place.
    return true;
}

} // namespace

// Starts the peer, announces it, then runs one loop that alternates between reporting finished
// calls and applying control lines. Exit code 2 means the peer did not start; each way out of the
// loop gives 0 and is told apart by the reason in the "end" event.
int main(int argc, char** argv)
{
    std::map<std::string, std::string> args = {{"--address", "127.0.0.1"},
                                               {"--port", "0"},
                                               {"--seconds", "60"},
                                               {"--services", "/services/"}};
    // Arguments are taken in name and value pairs; a last name without a value is ignored, and a
    // repeated name keeps its last value. With "--seconds 20" argc is 3, so the loop runs once and
    // replaces the default 60.
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    // --cert and --key have no defaults, so operator[] supplies empty strings for them when they
    // are not given.
    qelpeer::PortalSoapPeer peer(args["--cert"], args["--key"], args["--address"],
                                 std::atoi(args["--port"].c_str()), args["--services"]);
    // No event is written in this case; a caller waiting for "listening" has to notice the exit
    // instead.
    if (!peer.ok())
        return 2;
    Json::Value listening;
    listening["event"] = "listening";
    // Asked from the peer and not taken from --port: with the default 0 the system picks the port,
    // and this event is how the caller learns it.
    listening["port"] = peer.port();
    listening["url"] = peer.ServicesUrl();
    Emit(listening);
    // The steady clock keeps the time bound independent of changes to the system's date.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::atoi(args["--seconds"].c_str()));
    // Number of calls already written out. It is an index into the peer's call list, so it relies
    // on that list only growing at its end.
    size_t reported = 0;
    // Stays "time" when the loop ends by its own condition; the two breaks below replace it.
    std::string reason = "time";
    std::string line, pending;
    Json::CharReaderBuilder reader;
    while (std::chrono::steady_clock::now() < end)
    {
        // Finished calls are reported before a control line is taken, so the events of calls seen
        // in a round precede the "done" or "end" of that round.
        const std::vector<qelpeer::PortalSoapCall> calls = peer.Calls();
        for (; reported < calls.size(); ++reported)
        {
            const qelpeer::PortalSoapCall& call = calls[reported];
            Json::Value event;
            event["event"] = "request";
            event["service"] = call.service;
            event["action"] = call.action;
            event["operation"] = call.operation;
            event["user"] = call.user;
            event["status"] = call.status;
            event["problem"] = call.problem;
            // Set to an empty object first, so that a request without values is written as {} and
            // not as null.
            event["values"] = Json::objectValue;
            // When a path occurs more than once in a request, only its first value is reported.
            for (const auto& [path, value] : call.values)
                if (!event["values"].isMember(path))
                    event["values"][path] = value;
            Emit(event);
        }
        // Control lines are read with read(2), not std::cin: lines that
        // arrive together would otherwise sit in a stream buffer poll never
        // reports.
        size_t newline = pending.find('\n');
        // Input is waited for only when no complete line is left over. Lines that came in together
        // are therefore handled one per round without a wait between them.
        if (newline == std::string::npos)
        {
            pollfd p{0, POLLIN, 0};
            // The wait of 10 ms bounds how long a finished request goes unreported while control
            // is quiet. A timeout and a poll error both lead back to the top, where the time bound
            // is checked again.
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(0, buffer, sizeof buffer);
            // When the writer closes its end, poll reports the descriptor and read returns 0,
            // which ends the program.
            if (n <= 0)
            {
                reason = "eof";
                break;
            }
            // A read may stop in the middle of a line, so bytes are collected until a newline
            // shows up.
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        line = pending.substr(0, newline);
        // Removes the line together with its newline. From two lines that arrived in one read, the
        // first is handled now and the second stays in pending for the next round.
        pending.erase(0, newline + 1);
        Json::Value command;
        std::string errors;
        std::istringstream stream(line);
        // The isObject test has to come before command["op"], because jsoncpp does not allow a
        // lookup by name in an array or a number. An empty line ends up here too.
        if (!Json::parseFromStream(reader, stream, &command, &errors) || !command.isObject())
        {
            Problem("not a JSON object: " + line);
            continue;
        }
        const std::string op = command["op"].asString();
        // Handled here and not in Apply because it has to leave the loop; it is answered by "end"
        // and gets no "done".
        if (op == "quit")
        {
            reason = "quit";
            break;
        }
        if (!Apply(peer, op, command))
        {
            Problem("unknown op \"" + op + "\"");
            continue;
        }
        Json::Value done;
        done["event"] = "done";
        done["op"] = op;
        Emit(done);
    }
    Json::Value finished;
    finished["event"] = "end";
    finished["reason"] = reason;
    Emit(finished);
    return 0;
}
