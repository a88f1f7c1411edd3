#pragma once
// Scripting of the web-proxy discovery stand-in: what it answers for each
// destination, and a gate that holds the caller inside the question.
#include <string>
#include <vector>

struct AppWpadStandInAnswer
{
    int result = 1;     // what AppWpadGetWebProxy returns
    int accessType = 2; // direct
    std::string host;
    std::string port;
};

// The answer for one destination URL; unscripted destinations are answered
// direct with success.
void AppWpadStandInScriptForTesting(const std::string& destinationUrl,
                                    const AppWpadStandInAnswer& answer);
// Forgets the script and the questions asked, and opens the gate.
void AppWpadStandInResetForTesting();
// While closed, AppWpadGetWebProxy waits until the gate opens.
void AppWpadStandInSetGateForTesting(bool open);
// Callers currently waiting at the gate.
int AppWpadStandInWaitingForTesting();
// Every question asked: "destination|pac|flags|host:port" as given.
std::vector<std::string> AppWpadStandInQuestionsForTesting();
