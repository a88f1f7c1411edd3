/*
 * Runs a whole HTTP exchange through the curl stack's C interface with one call and hands the
 * outcome back as a plain value. A CurlStack owns one stack for its lifetime, and each Send
 * creates a session on it, connects, sends, disconnects and destroys what it made. Failures on the
 * way are reported through EXPECT macros, so a test goes on and sees them in the returned
 * CurlExchange as well.
 */
#pragma once
// One exchange through the curl stack as the portal connection makes it:
// a session for the URL, a request with its body, a control with the
// properties given, and the response read back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Products/Common/HttpPlugInSamples/CurlHttpPlugIn/QelCurlHttpPlugIn.h"
#include "Products/Common/HttpPlugInSamples/CurlHttpPlugIn/QelCurlHttpPlugInTesting.h"
#include "SDK/Qel/Os/QelInit.h"

namespace qeltest
{

using Properties = std::vector<std::pair<std::string, std::string>>;

// The defaults are what Send returns when no session could be created: not ok, both codes 0, both
// strings empty.
struct CurlExchange
{
    bool ok = false;
    uint32_t http = 0;
    uint32_t plugin = 0;
    std::string body;
    std::string redirect;
};

class CurlStack
{
  public:
    CurlStack()
    {
        EXPECT_TRUE(QelOsInitialize());
        stack_ = QelCurlHttpStackCreate(QelMallocAllocatorGet());
        EXPECT_NE(nullptr, stack_);
    }
    // Runs in the reverse order of the constructor: the stack goes first, while the OS layer it
    // was created under is still initialised.
    ~CurlStack()
    {
        if (stack_ != nullptr)
            QelCurlHttpStackDestroy(stack_);
        QelOsUninitialize();
    }
    CurlStack(const CurlStack&) = delete;
    CurlStack& operator=(const CurlStack&) = delete;

    // A SOAP exchange, or a download when the control says so (file and
    // progress function given).
    CurlExchange Send(const std::string& url, const std::string& body, const Properties& properties,
                      FILE* file = nullptr, QelHttpControlProgressFunction progress = nullptr,
                      void* progressData = nullptr)
    {
        QelAllocator* allocator = QelMallocAllocatorGet();
        CurlExchange result;
        QelHttpSession* session =
            QelHttpStackCreateSession(QelCurlHttpStackGetBase(stack_), url.c_str(), allocator);
        EXPECT_NE(nullptr, session);
        if (session == nullptr)
            return result;
        QelHttpRequest request;
        QelHttpRequestConstructDefault(&request, allocator);
        QelHttpRequestSetBodyCStr(&request, body.c_str());
        QelHttpResponse response;
        QelHttpResponseConstructDefault(&response, allocator);
        QelHttpControl control;
        EXPECT_NE(nullptr, QelHttpControlConstructDefault(&control, allocator));
        for (const auto& [name, value] : properties)
            QelHttpControlSetProp(&control, name.c_str(), value.c_str());
        // The file stays the caller's: Send never closes it, so a test can rewind and read it
        // afterwards.
        control.downloadFile = file;
        control.progressFunction = progress;
        control.progressData = progressData;
        EXPECT_TRUE(QelHttpSessionConnect(session));
        result.ok = QelHttpSessionSendRequest(session, &request, &control, &response);
        QelHttpSessionDisconnect(session);
        result.http = QelHttpResponseGetHttpStatusCode(&response);
        result.plugin = QelHttpResponseGetPluginStatusCode(&response);
        // Copied into a std::string here because the response is destructed a few lines below.
        result.body = QelHttpResponseGetBodyCStr(&response);
        result.redirect = QelHttpResponseGetRedirectURLCStr(&response);
        QelHttpControlDestruct(&control);
        QelHttpResponseDestruct(&response);
        QelHttpRequestDestruct(&request);
        // The cast holds because base is the first member of QelCurlHttpSession, so both pointers
        // have the same address.
        QelCurlHttpSessionDestroy(reinterpret_cast<QelCurlHttpSession*>(session));
        return result;
    }

  private:
    QelCurlHttpStack* stack_ = nullptr;
};

} // namespace qeltest
