/*
 * Hands the process arguments to HostMain and returns its result.
 */
#include "Endpoints/ZeltoClientForWeb/Source/HostProcess.h"

int main(int argc, char** argv)
{
    return HostMain(argc, argv);
}
