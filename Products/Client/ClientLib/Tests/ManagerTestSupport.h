#pragma once
// The logic's RAVO client registered with the test conference manager, as
// the logic tests that drive it through the manager need it.
#include <gtest/gtest.h>

#include <string>

#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/ConferenceServer/Ravo/Tests/RavoClientTestSupport.h"
#include "Tests/Peers/ConferenceManager/RavoManager.h"

namespace client_test
{

// Starts the client toward `manager` at `address` (kept by the caller while
// the client runs), waits for its Join, then answers StartUpdates until the
// client counts as registered: StartUpdates counts only once the manager's
// Join answer has arrived.
inline ::testing::AssertionResult RegisterWithTheManager(AppLogic* logic,
                                                         qelpeer::RavoManager& manager,
                                                         const char* managerId,
                                                         const std::string& address)
{
    AppRavoClientStartData_ d{};
    d.managerAddress = address.c_str();
    d.managerId = managerId;
    d.managerVersion = "3.1.0";
    d.preferredPath = 1;
    d.heartbeatTimeout = 40;
    d.ipPrecedence = -1;
    if (!AppRavoClientStart(logic->ravoClient, &d))
        return ::testing::AssertionFailure() << "the RAVO client did not start";
    qelpeer::RavoDocument join;
    if (!manager.WaitFor(QELCSRAVOPARSERCONTENT_Notification, QELCSRAVOPARSERNOTIFICATION_Join,
                         &join))
        return ::testing::AssertionFailure() << "no Join reached the manager";
    for (int i = 0; i < 20; ++i)
    {
        manager.SendCommand(ravotest::StartUpdates);
        if (ravotest::WaitFor([&] { return AppRavoClientIsRegistered(logic->ravoClient); }, 0.5))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the client never counted as registered";
}

} // namespace client_test
