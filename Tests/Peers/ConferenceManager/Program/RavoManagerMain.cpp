// The test conference manager as a program, for tests that run the endpoint
// in another process. Control is JSON lines on stdin, events are JSON lines
// on stdout, every document seen or sent goes to the transcript, and the
// program ends by itself after its time bound.
//
//   ravo-manager --manager-id M --endpoint-id E [--address 127.0.0.1]
//                [--cert PEM --key PEM] [--mode 0|214|204]
//                [--transcript FILE] [--seconds N]
//
// In:  {"op":"script","notification":"Heartbeat","answer":"silence","code":2}
//      answers: ack, silence, hold, wrong-id, other-kind, wrong-version, error
//      {"op":"expect","version":"1.05","first":0}   {"op":"release"}
//      {"op":"dial","address":"127.0.0.1:47001","endpoint":"ep-1","ca":"ca.pem"}
//      {"op":"command","name":"Reset","option":1}   {"op":"hangup"}   {"op":"quit"}
//      Zcap requests in AppMsg, numbered by the manager:
//      {"op":"zcap","kind":"bind-user","user":"u","challenge":"c","secret":"pw",
//       "displayName":"d","language":"en","sendLimit":512,"receiveLimit":1024,
//       "dscp":[signaling,video,audio,data,oam]}
//      {"op":"zcap","kind":"unbind-user"}
//      {"op":"zcap","kind":"media-control","command":"Mute","channels":[["Audio","Local"]]}
//      {"op":"zcap","kind":"lecture-mode","lecture":1,"presenter":"p","muteAudio":0,
//       "handDismissed":false}
//      {"op":"zcap","kind":"raw","body":"<Keypress>...</Keypress>"}
// Out: {"event":"listening","port":N}, {"event":"received",...} per document,
//      {"event":"sent","messageId":N} per command, {"event":"problem","text":...},
//      {"event":"zcap-sent","requestId":N[,"expected":"<challenge response>"]},
//      {"event":"zcap-ended","requestId":N,"responses":n,"code":..,"reason":..,
//       "challengeResponse":..[,"matches":true]} whenever a response arrives,
//      {"event":"end","reason":"quit"|"time"|"eof"}.
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SDK/Qel/ConferenceServer/Ravo/QelCsRavo.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

namespace
{

// Empty indentation keeps a document on one line, and std::endl flushes it, so a parent process
// reading a pipe sees the event at once.
void Emit(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::cout << Json::writeString(writer, value) << std::endl;
}

// An unknown or missing answer name falls back to Ack, the same as an unscripted notification.
qelpeer::RavoAnswer::Kind AnswerKind(const std::string& name)
{
    static const std::map<std::string, qelpeer::RavoAnswer::Kind> kinds = {
        {"ack", qelpeer::RavoAnswer::Ack},
        {"silence", qelpeer::RavoAnswer::Silence},
        {"hold", qelpeer::RavoAnswer::Hold},
        {"wrong-id", qelpeer::RavoAnswer::WrongId},
        {"other-kind", qelpeer::RavoAnswer::OtherKind},
        {"wrong-version", qelpeer::RavoAnswer::WrongVersion},
        {"error", qelpeer::RavoAnswer::Error},
    };
    auto found = kinds.find(name);
    return found == kinds.end() ? qelpeer::RavoAnswer::Ack : found->second;
}

// The body of a Zcap request operation ("" for an unknown kind); the
// challenge response the manager expects of a bind-user request, computed by
// its own code, in *expected.
std::string ZcapBody(const Json::Value& c, std::string* expected)
{
    // The request is const, so looking up an absent member yields a null value instead of adding
    // one; asString then gives "".
    const std::string kind = c["kind"].asString();
    if (kind == "bind-user")
    {
        qelpeer::ZcapBindUser r;
        r.user = c.get("user", "").asString();
        r.challenge = c.get("challenge", "").asString();
        r.displayName = c.get("displayName", "").asString();
        r.language = c.get("language", "").asString();
        // A limit of -1 stands for "not given": ZcapBindUserBody leaves out negative limits, while
        // 0 is still written as a real limit.
        r.sendLimit = c.get("sendLimit", -1).asInt();
        r.receiveLimit = c.get("receiveLimit", -1).asInt();
        const Json::Value& dscp = c["dscp"];
        // Only an array of exactly five numbers is taken, in the order signaling, video, audio,
        // data, oam. Anything else leaves the DSCP fields as they were.
        if (dscp.isArray() && dscp.size() == 5)
        {
            r.dscp = true;
            r.signaling = dscp[0].asUInt();
            r.video = dscp[1].asUInt();
            r.audio = dscp[2].asUInt();
            r.data = dscp[3].asUInt();
            r.oam = dscp[4].asUInt();
        }
        // The secret never enters the body; it only feeds the expected response. With an empty
        // challenge or secret ChallengeResponse returns "", and the events then carry neither
        // "expected" nor "matches".
        if (c.isMember("secret"))
            *expected =
                qelpeer::RavoManager::ChallengeResponse(r.challenge, c["secret"].asString());
        return qelpeer::RavoManager::ZcapBindUserBody(r);
    }
    if (kind == "unbind-user")
        return qelpeer::RavoManager::ZcapUnbindUserBody();
    if (kind == "media-control")
    {
        std::vector<qelpeer::ZcapChannel> channels;
        // Each channel is a pair of media type and source, such as ["Audio","Local"]. Without
        // "channels" the loop does not run and the request names no channel.
        for (const Json::Value& channel : c["channels"])
            channels.push_back({channel[0].asString(), channel[1].asString()});
        return qelpeer::RavoManager::ZcapMediaControlBody(c["command"].asString(), channels);
    }
    // The -1 defaults mean "leave it out" to ZcapLectureModeBody, and handDismissed replaces the
    // other three settings altogether.
    if (kind == "lecture-mode")
        return qelpeer::RavoManager::ZcapLectureModeBody(
            c.get("lecture", -1).asInt(), c.get("presenter", "").asString(),
            c.get("muteAudio", -1).asInt(), c.get("handDismissed", false).asBool());
    if (kind == "raw")
        return c["body"].asString();
    return "";
}

} // namespace

// Exit status 2 means the setup failed before any event was written; once "listening" is out, the
// loop ends with status 0 for each of its end reasons. The manager does its socket work on its own
// thread, and this loop only polls its growing lists and passes on commands.
int main(int argc, char** argv)
{
    std::map<std::string, std::string> args = {
        {"--address", "127.0.0.1"}, {"--seconds", "60"}, {"--mode", "0"}};
    // Arguments are taken in name and value pairs, a later one overriding an earlier one or a
    // default. A last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    // This has to come before the manager is constructed, because its constructor stores what
    // QelCsRavoGetVersion returns as the version to expect.
    if (!QelCsRavoInitialize() ||
        !QelCsRavoSetCompatibilityMode(static_cast<QelUint>(std::atoi(args["--mode"].c_str()))))
        return 2;
    qelpeer::RavoManager manager(args["--address"], args["--manager-id"], args["--endpoint-id"],
                                 args["--cert"], args["--key"]);
    if (!manager.ok())
        return 2;
    // Without --transcript the stream stays unopened, and writes to it are simply dropped, so the
    // loop need not check for it.
    std::ofstream transcript;
    if (!args["--transcript"].empty())
        transcript.open(args["--transcript"]);
    Json::Value listening;
    listening["event"] = "listening";
    listening["port"] = manager.port();
    Emit(listening);
    // The steady clock keeps the time bound independent of changes to the system time. Text that
    // is not a number gives 0 seconds, and the program then ends at once with reason "time".
    auto end = std::chrono::steady_clock::now() +
               std::chrono::seconds(std::atoi(args["--seconds"].c_str()));
    // Positions in the manager's lists. Received() and Problems() return the whole list on every
    // call and entries are only appended, so what lies past these positions is new.
    size_t reported = 0, problems = 0;
    // Zcap requests sent: the responses reported so far and the expected
    // challenge response.
    struct Pending
    {
        int reported = 0;
        std::string expected;
    };
    std::map<unsigned, Pending> zcap;
    std::string reason = "time";
    std::string line;
    Json::CharReaderBuilder reader;
    while (std::chrono::steady_clock::now() < end)
    {
        std::vector<qelpeer::RavoDocument> received = manager.Received();
        for (; reported < received.size(); ++reported)
        {
            const qelpeer::RavoDocument& d = received[reported];
            Json::Value event;
            event["event"] = "received";
            event["type"] = d.type;
            event["subType"] = d.subType;
            event["messageId"] = d.messageId;
            event["text"] = d.text;
            Emit(event);
            transcript << "in  " << d.text << "\n" << std::flush;
        }
        std::vector<std::string> found = manager.Problems();
        for (; problems < found.size(); ++problems)
        {
            Json::Value event;
            event["event"] = "problem";
            event["text"] = found[problems];
            Emit(event);
        }
        for (auto& [requestId, pending] : zcap)
        {
            const qelpeer::ZcapOutcome outcome = manager.ZcapEnded(requestId);
            // Comparing counts also catches a repeated response. If two arrive between passes, the
            // count goes from 0 to 2 and one event reports "responses" 2 with the contents of the
            // later one.
            if (outcome.responses == pending.reported)
                continue;
            pending.reported = outcome.responses;
            Json::Value event;
            event["event"] = "zcap-ended";
            event["requestId"] = requestId;
            event["responses"] = outcome.responses;
            event["code"] = outcome.code;
            event["reason"] = outcome.reason;
            event["challengeResponse"] = outcome.challengeResponse;
            if (!pending.expected.empty())
                event["matches"] = outcome.challengeResponse == pending.expected;
            Emit(event);
        }
        // The wait of at most 10 ms paces the loop: without input, the manager's news is still
        // picked up after each timeout.
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        // A closed stdin also wakes poll, and the failing read then ends the program, so it does
        // not outlive its controller until the time bound.
        if (!std::getline(std::cin, line))
        {
            reason = "eof";
            break;
        }
        Json::Value command;
        std::string errors;
        std::istringstream stream(line);
        // A line that does not parse as JSON is skipped without an event.
        if (!Json::parseFromStream(reader, stream, &command, &errors))
            continue;
        const std::string op = command["op"].asString();
        if (op == "quit")
        {
            reason = "quit";
            break;
        }
        // Without "code" the -1 makes the manager pick the OK code that fits the notification's
        // kind.
        if (op == "script")
            manager.Script(
                command["notification"].asString(),
                {AnswerKind(command["answer"].asString()), command.get("code", -1).asInt()});
        else if (op == "expect")
            manager.Expect(command["version"].asString(), command.get("first", 0).asUInt());
        else if (op == "release")
            manager.ReleaseHeld();
        else if (op == "hangup")
            manager.Hangup();
        else if (op == "dial")
            manager.Dial(command["address"].asString(), command["endpoint"].asString(),
                         command.get("ca", "").asString());
        else if (op == "zcap")
        {
            std::string expected;
            const std::string body = ZcapBody(command, &expected);
            Json::Value event;
            // An empty body marks a kind ZcapBody does not know. Nothing is sent and no request
            // number is used up.
            if (body.empty())
            {
                event["event"] = "problem";
                event["text"] = "unknown Zcap request kind " + command["kind"].asString();
                Emit(event);
                continue;
            }
            const unsigned requestId = manager.SendZcapRequest(body);
            // Entering the request here makes the following passes watch its outcome. They run on
            // this same thread, so "zcap-sent" is written before "zcap-ended" even when the
            // response is already in.
            zcap[requestId].expected = expected;
            transcript << "out zcap " << body << "\n" << std::flush;
            event["event"] = "zcap-sent";
            event["requestId"] = requestId;
            if (!expected.empty())
                event["expected"] = expected;
            Emit(event);
        }
        else if (op == "command")
        {
            const std::string name = command["name"].asString();
            const int option = command.get("option", 0).asInt();
            std::string text;
            // SendCommand runs the builder before it returns, so capturing locals by reference is
            // sound and text is filled in for the transcript below.
            unsigned id = manager.SendCommand(
                [&](unsigned messageId, const std::string& managerId)
                {
                    text = qelpeer::RavoManager::BuildCommand(name, messageId, managerId, option);
                    return text;
                });
            transcript << "out " << text << "\n" << std::flush;
            Json::Value event;
            event["event"] = "sent";
            event["messageId"] = id;
            Emit(event);
        }
    }
    Json::Value done;
    done["event"] = "end";
    done["reason"] = reason;
    Emit(done);
    return 0;
}
