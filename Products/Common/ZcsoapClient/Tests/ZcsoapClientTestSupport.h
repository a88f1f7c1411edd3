/*
 * Feeds portal answers to the client and captures what the client would send. Reply loads a stored
 * answer, while Envelope, Fault and Entity build one from strings. RecordingStack installs itself
 * as the client's HTTP stack on construction, so a test sets its status and answer, runs an
 * exchange and then reads the url, body and control keys left behind. ClientModule brackets such
 * work with the client's initialize and uninitialize calls, and Record holds the request that
 * results are written into.
 */
#pragma once
// The portal client against the loopback portal peer: a connection record
// aimed at the peer, answers from the portal's reply templates (the corpus'
// Replies folder, written from the portal's response tables), and a stack
// that records what an exchange would send (for the control's keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Products/Common/ZcsoapClient/AppZcsoapClientTesting.h"
#include "Products/Common/ZcsoapClient/AppZcsoapOperations.h"
#include "Products/Common/ZcsoapClient/ZcsoapNamespaces.h"
#include "Tests/Peers/Portal/PortalPeer.h"

namespace zcsoaptest
{

// A reply template, as the portal sends it.
inline std::string Reply(const std::string& name)
{
    std::ifstream in(std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Replies/" + name + ".xml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the first occurrence is replaced. A pattern that does not occur fails the test and the text
// comes back unchanged.
inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The reply envelope around an answer element's content.
inline std::string Envelope(const std::string& element, const std::string& content)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><ns1:" +
           element + " xmlns:ns1=\"http://portal.zelto.invalid/user/v1_1\">" + content +
           "</ns1:" + element + "></soapenv:Body></soapenv:Envelope>";
}

// Both arguments go in unescaped, so the detail is given as markup, such as an empty
// RoomIsFullFault element. Empty arguments leave empty elements in the envelope rather than none.
inline std::string Fault(const std::string& faultString, const std::string& detail)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
           "<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring>" +
           faultString + "</faultstring><detail>" + detail +
           "</detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
}

// An entity with the portal's required members and the extra ones given.
inline std::string Entity(const std::string& id, const std::string& name,
                          const std::string& extra = "")
{
    return "<ns1:Entity><ns1:entityID>" + id +
           "</ns1:entityID><ns1:EntityType>Member</ns1:EntityType><ns1:displayName>" + name +
           "</ns1:displayName><ns1:extension>100</ns1:extension><ns1:description>d</"
           "ns1:description>" +
           extra + "</ns1:Entity>";
}

class ClientModule
{
  public:
    // The ASSERT macros cannot be used in a constructor, so a failed start is recorded and the
    // test body still runs.
    ClientModule() { EXPECT_TRUE(AppZcsoapClientInitialize()); }
    ~ClientModule() { AppZcsoapClientUninitialize(); }
};

// A request record on the heap (it is large), zeroed with result 1001.
struct Record
{
    std::unique_ptr<AppZcsoapRequest_> r = std::make_unique<AppZcsoapRequest_>();
    Record() { AppZcsoapRequestInit(r.get()); }
    ~Record() { AppZcsoapRequestRelease(r.get()); }
    AppZcsoapRequest_* operator->() { return r.get(); }
    AppZcsoapRequest_* get() { return r.get(); }
};

// A stack that answers from a script and records the last exchange.
class RecordingStack
{
  public:
    RecordingStack()
    {
        stackPlugIn_.createSession = &CreateSession;
        sessionPlugIn_ = {&Connect, &Disconnect, &Send};
        QelHttpStackConstructBase(&stack_.base, &stackPlugIn_);
        QelHttpSessionConstructBase(&session_.base, &sessionPlugIn_);
        // The plug-in functions are static, so each record carries a pointer back here. The object
        // must stay at the address where it was built.
        stack_.self = this;
        session_.self = this;
        AppZcsoapSetHttpStackForTesting(&stack_.base);
    }
    // Clears the hook instead of restoring an earlier stack, so the lifetimes of two of these must
    // not overlap.
    ~RecordingStack() { AppZcsoapSetHttpStackForTesting(nullptr); }

    int status = 200;
    std::string answer;
    std::string redirect;
    std::string url;
    std::string body;
    std::map<std::string, std::string> props;
    FILE* file = nullptr;

  private:
    struct Stack
    {
        QelHttpStack base;
        RecordingStack* self;
    };
    struct Session
    {
        QelHttpSession base;
        RecordingStack* self;
    };
    static QelHttpSession* CreateSession(QelHttpStack* stack, const char* url, QelAllocator*)
    {
        // base is the first member of Stack, so the address the client holds is also the Stack's.
        // Moving base would break this cast and the one in Send.
        RecordingStack* self = reinterpret_cast<Stack*>(stack)->self;
        self->url = url;
        return &self->session_.base;
    }
    static bool Connect(QelHttpSession*) { return true; }
    static void Disconnect(QelHttpSession*) {}
    static bool Send(QelHttpSession* session, const QelHttpRequest* request,
                     const QelHttpControl* control, QelHttpResponse* response)
    {
        RecordingStack* self = reinterpret_cast<Session*>(session)->self;
        self->body = QelHttpRequestGetBodyCStr(request);
        // Cleared first and then filled only with keys that have a value, so a count of zero
        // afterwards means the last exchange did not set that key.
        self->props.clear();
        for (const char* key :
             {"Connection", "Certificate", "VerifyPeer", "User-Agent", "FileDownload", "SoapAction",
              "UserPass", "WebProxyAddress", "WebProxyPort", "WebProxyAuthInfo", "UserName",
              "Password", "Cac", "CacCertificate"})
            if (const char* value = QelHttpControlGetValCStr(control, key))
                self->props[key] = value;
        self->file = control->downloadFile;
        QelHttpResponseSetHttpStatusCode(response, static_cast<uint32_t>(self->status));
        QelHttpResponseSetPluginStatusCode(response, 0);
        QelStringAssignCStr(QelHttpResponseGetBody(response), self->answer.c_str());
        if (!self->redirect.empty())
            QelHttpResponseSetRedirectURL(response, self->redirect.c_str());
        // Only status 200 counts as a successful send, yet the status and the answer are filled in
        // either way, so an error exchange still has a body to log.
        return self->status == 200;
    }
    QelHttpStackPlugIn stackPlugIn_{};
    QelHttpSessionPlugIn sessionPlugIn_{};
    Stack stack_{};
    Session session_{};
};

} // namespace zcsoaptest
