// The host program as the tests run it from outside: the same host, with the
// stand-ins and the prompt layer scripted from the environment before it
// starts (the shipped program reads neither variable).
//   ZELTO_STANDIN_EVENT_REPLIES="<in-event>:<out-event>,..."  stand-in replies
//   QEL_DIALOG_ANSWERS="Yes+ticked,..."                        prompt answers
#include <cstdlib>

#include "Endpoints/ZeltoClientForWeb/Source/HostProcess.h"
#include "Platform/Dialog/QelDialogTesting.h"
#include "Products/Client/ClientLib/StandIns/AppStandInTesting.h"

int main(int argc, char** argv)
{
    if (const char* replies = std::getenv("ZELTO_STANDIN_EVENT_REPLIES"))
        AppStandInSetEventReplies(replies);
    if (const char* answers = std::getenv("QEL_DIALOG_ANSWERS"))
        QelDialogScriptAnswers(answers);
    return HostMain(argc, argv);
}
