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
// Out: {"event":"listening","port":N}, {"event":"received",...} per document,
//      {"event":"sent","messageId":N} per command, {"event":"problem","text":...},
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

void Emit(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::cout << Json::writeString(writer, value) << std::endl;
}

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

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> args = {
        {"--address", "127.0.0.1"}, {"--seconds", "60"}, {"--mode", "0"}};
    for (int i = 1; i + 1 < argc; i += 2)
        args[argv[i]] = argv[i + 1];
    if (!QelCsRavoInitialize() ||
        !QelCsRavoSetCompatibilityMode(static_cast<QelUint>(std::atoi(args["--mode"].c_str()))))
        return 2;
    qelpeer::RavoManager manager(args["--address"], args["--manager-id"], args["--endpoint-id"],
                                 args["--cert"], args["--key"]);
    if (!manager.ok())
        return 2;
    std::ofstream transcript;
    if (!args["--transcript"].empty())
        transcript.open(args["--transcript"]);
    Json::Value listening;
    listening["event"] = "listening";
    listening["port"] = manager.port();
    Emit(listening);
    auto end = std::chrono::steady_clock::now() +
               std::chrono::seconds(std::atoi(args["--seconds"].c_str()));
    size_t reported = 0, problems = 0;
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
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        if (!std::getline(std::cin, line))
        {
            reason = "eof";
            break;
        }
        Json::Value command;
        std::string errors;
        std::istringstream stream(line);
        if (!Json::parseFromStream(reader, stream, &command, &errors))
            continue;
        const std::string op = command["op"].asString();
        if (op == "quit")
        {
            reason = "quit";
            break;
        }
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
        else if (op == "command")
        {
            const std::string name = command["name"].asString();
            const int option = command.get("option", 0).asInt();
            std::string text;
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
