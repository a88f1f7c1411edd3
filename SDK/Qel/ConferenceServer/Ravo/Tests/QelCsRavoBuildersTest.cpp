// The RAVO builders: golden documents, every builder's output checked by an
// independent schema validator (xmllint against a schema written from the
// protocol tables), the refusals with their log lines, the Join rules per
// mode, and byte payloads against Python's base64 and the reader's text
// limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QelCsRavo.h"
#include "RavoTestSupport.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

using namespace ravotest;

namespace
{

using Builder = std::function<QelString*(QelString*)>;

// Pairs a case name with one builder call. The name serves as the failure trace, as the name of
// the golden file, and as the file name handed to xmllint, so it must be unique across both tables
// below and hold nothing a shell would split or expand. Two equal names would make the second
// document overwrite the first in the temporary directory.
struct Named
{
    // Goes unquoted into a shell command in EveryOutputIsOneValidLine, so plain letters, digits
    // and hyphens are the rule here.
    const char* name;
    // Takes the output string and hands back the builder's own result, which lets Built turn a
    // refused call into the text "<failed>" that the tests compare with.
    Builder build;
};

// The golden documents (Corpus/Golden) and the calls that write them.
const std::vector<Named>& Goldens()
{
    // The table is built on the first call and then shared by reference. The lambdas hold no
    // arguments: the Str and Buf temporaries are made inside each call and die at the end of its
    // return statement, which is fine because what comes back is the caller's output string and
    // not one of them.
    static const std::vector<Named> goldens = {
        {"01-connect-command", [](QelString* o)
         { return QelCsRavoConnectCommandConstruct(o, 0, Str("manager"), Str("ep-7f3a")); }},
        {"02-joinconf-command",
         [](QelString* o)
         {
             // An empty router address and an empty application info are
             // not written; markup in the router info is escaped.
             return QelCsRavoJoinConfCommandConstruct(o, 17, Str("manager"), Str("conf-42"),
                                                      Str("Q&A <Room> \"1\""), true, Str("r1"),
                                                      Str(""), Str("<hint>x</hint>"), Buf(""));
         }},
        {"03-startring-command",
         [](QelString* o) {
             // The number before the payload is 0 here, while EveryBuilder passes 30, so both a
             // zero and a positive value go through this builder.
             return QelCsRavoStartRingCommandConstruct(o, 3, Str("manager"), Str("alice"), 0,
                                                       Buf("ring"));
         }},
        {"04-stopalert-command",
         [](QelString* o)
         {
             // Reason arguments are given by their enumeration constants in this table.
             // EveryBuilder passes bare numbers for the same parameters.
             return QelCsRavoStopAlertCommandConstruct(o, 4, Str("manager"),
                                                       QELCSRAVOPARSERSTOPALERTREASONTYPE_Rejected);
         }},
        {"05-reset-command",
         [](QelString* o)
         {
             // The constant's own spelling is lower case, unlike the stop-alert reasons; the
             // golden document settles how the value is spelled on the wire.
             return QelCsRavoResetCommandConstruct(o, 5, Str("manager"),
                                                   QELCSRAVOPARSERRESETREASONTYPE_reboot);
         }},
        {"06-joinconf-response",
         [](QelString* o) { return QelCsRavoJoinConfResponseConstruct(o, 17, Str("ep-7f3a"), 0); }},
        {"07-startring-response",
         [](QelString* o) { return QelCsRavoStartRingResponseConstruct(o, 3, Str("ep-7f3a"), 1); }},
        {"08-endpointstatus-response",
         [](QelString* o)
         {
             // Ring flag true with a reason, alert flag false with None. The EndpointChanged
             // golden has the flags the other way round, so between them both flags are written in
             // both states. The second of the two optional strings is empty here; there the first
             // one is null instead.
             return QelCsRavoEndpointStatusResponseConstruct(
                 o, 9, Str("ep-7f3a"), Str("conf-42"), Str(""), true,
                 QELCSRAVOPARSERLASTRINGREASONTYPE_NotAnswered, false,
                 QELCSRAVOPARSERLASTALERTREASONTYPE_None);
         }},
        {"09-join-notification",
         [](QelString* o)
         {
             // The time-out of 5 is below the smallest value the current mode writes. By the rule
             // checked in JoinNotificationPerMode it comes out as 20, so the golden document shows
             // the raised value and not the argument.
             return QelCsRavoJoinNotificationConstruct(o, 0, Str("ep-7f3a"), Str("3.2.1"),
                                                       Str("10.0.0.2"), Str("s-1"), Str("Desk"),
                                                       Str(""), Str("203.0.113.9"), 5);
         }},
        {"10-heartbeat-notification", [](QelString* o)
         { return QelCsRavoHeartbeatNotificationConstruct(o, 1, Str("ep-7f3a")); }},
        {"11-endpointchanged-notification",
         [](QelString* o)
         {
             // A null conference is passed next to a given router, which covers the null form of a
             // left-out member; the EndpointStatus golden covers the empty-string form.
             return QelCsRavoEndpointChangedNotificationConstruct(
                 o, 2, Str("ep-7f3a"), nullptr, Str("r1"), false,
                 QELCSRAVOPARSERLASTRINGREASONTYPE_None, true,
                 QELCSRAVOPARSERLASTALERTREASONTYPE_Canceled);
         }},
        {"12-appevent-notification",
         [](QelString* o)
         {
             // The length 3 must be given, because the first byte is zero and a plain C string
             // would end there with nothing in it. The bytes 00 FF 10 fill exactly one base64
             // group, "AP8Q", so no padding is involved.
             return QelCsRavoAppEventNotificationConstruct(o, 6, Str("ep-7f3a"),
                                                           Buf(std::string("\x00\xff\x10", 3)));
         }},
        {"13-join-acknowledgement",
         [](QelString* o)
         {
             // A refusal code together with a participant id. The next entry is the accepted case
             // with an empty participant, so the optional last member is tried both ways.
             return QelCsRavoJoinAcknowledgementConstruct(o, 0, Str("manager"),
                                                          QELCSRAVOPARSERREJECTCODETYPE_BadVersion,
                                                          Str("1.6.2"), Str("s-1"), Str("p-9"));
         }},
        {"14-join-acknowledgement-ok",
         [](QelString* o)
         {
             // Same sender, version and session as the entry above; what differs is the code and
             // the empty participant.
             return QelCsRavoJoinAcknowledgementConstruct(o, 0, Str("manager"),
                                                          QELCSRAVOPARSERREJECTCODETYPE_OK,
                                                          Str("1.6.2"), Str("s-1"), Str(""));
         }},
        {"15-heartbeat-acknowledgement",
         [](QelString* o)
         {
             // The heartbeat status has an enumeration of its own, separate from the result codes
             // that the EndpointChanged and AppEvent acknowledgements take.
             return QelCsRavoHeartbeatAcknowledgementConstruct(
                 o, 1, Str("manager"), QELCSRAVOPARSERHEARTBEATSTATUSTYPE_OK);
         }},
        {"16-error",
         [](QelString* o)
         {
             // The error is sent under the endpoint's id: it is the client's reply to a manager
             // that has not connected properly, as the client tests show with ConnectExpected.
             return QelCsRavoErrorConstruct(o, 8, Str("ep-7f3a"),
                                            QELCSRAVOPARSERMESSAGEERRORTYPE_ConnectExpected);
         }},
        {"17-appmsg-command", [](QelString* o)
         { return QelCsRavoAppMsgCommandConstruct(o, 10, Str("manager"), Buf("hello")); }},
        {"18-appmsg-response", [](QelString* o)
         { return QelCsRavoAppMsgResponseConstruct(o, 10, Str("ep-7f3a"), 0, Buf("ok")); }},
        {"19-startalert-command",
         [](QelString* o)
         {
             // The message id is 2^32 - 1, the largest 32-bit unsigned value. Formatting it
             // through a signed type would give -1 and break the golden comparison. The alert info
             // is an empty buffer, which this builder accepts although the AppMsg command refuses
             // one.
             return QelCsRavoStartAlertCommandConstruct(o, 4294967295u, Str("manager"), Str("bob"),
                                                        Buf(""));
         }},
        {"20-connect-response", [](QelString* o)
         { return QelCsRavoConnectResponseConstruct(o, 0, Str("ep-7f3a"), false); }},
    };
    // Callers get the shared table itself, so a test that wants to add to it must copy it first.
    return goldens;
}

// One call of every builder, optional members given where there are some.
const std::vector<Named>& EveryBuilder()
{
    // There are 35 entries: 11 commands, 11 responses, 6 notifications, 6 acknowledgements and the
    // error. EveryOutputIsOneValidLine checks that number, so a new builder needs an entry here
    // and a new count there. The ids differ within each group but the text is not compared with
    // anything; only its form and its validity are.
    static const std::vector<Named> all = {
        {"ConnectCommand",
         [](QelString* o) { return QelCsRavoConnectCommandConstruct(o, 1, Str("m"), Str("e")); }},
        {"StartUpdatesCommand",
         [](QelString* o) { return QelCsRavoStartUpdatesCommandConstruct(o, 2, Str("m")); }},
        {"JoinConfCommand",
         [](QelString* o)
         {
             // Router address and router info are filled in and the flag is false, the reverse of
             // the golden JoinConf, which gives true and leaves the address empty. The schema thus
             // sees the document with its optional members present.
             return QelCsRavoJoinConfCommandConstruct(o, 3, Str("m"), Str("c"), Str("d"), false,
                                                      Str("r"), Str("tls://r.example:443"),
                                                      Str("info"), Buf("app"));
         }},
        {"LeaveConfCommand",
         [](QelString* o) { return QelCsRavoLeaveConfCommandConstruct(o, 4, Str("m")); }},
        {"StartRingCommand", [](QelString* o)
         { return QelCsRavoStartRingCommandConstruct(o, 5, Str("m"), Str("s"), 30, Buf("r")); }},
        {"StopRingCommand",
         [](QelString* o) { return QelCsRavoStopRingCommandConstruct(o, 6, Str("m")); }},
        {"StartAlertCommand", [](QelString* o)
         { return QelCsRavoStartAlertCommandConstruct(o, 7, Str("m"), Str("t"), Buf("a")); }},
        {"StopAlertCommand",
         [](QelString* o) { return QelCsRavoStopAlertCommandConstruct(o, 8, Str("m"), 3); }},
        {"EndpointStatusCommand",
         [](QelString* o) { return QelCsRavoEndpointStatusCommandConstruct(o, 9, Str("m")); }},
        {"AppMsgCommand",
         [](QelString* o) { return QelCsRavoAppMsgCommandConstruct(o, 10, Str("m"), Buf("x")); }},
        {"ResetCommand",
         [](QelString* o) { return QelCsRavoResetCommandConstruct(o, 11, Str("m"), 3); }},
        {"ConnectResponse",
         [](QelString* o) { return QelCsRavoConnectResponseConstruct(o, 1, Str("e"), true); }},
        {"StartUpdatesResponse",
         [](QelString* o) { return QelCsRavoStartUpdatesResponseConstruct(o, 2, Str("e"), 1); }},
        {"JoinConfResponse",
         [](QelString* o) { return QelCsRavoJoinConfResponseConstruct(o, 3, Str("e"), 1); }},
        {"LeaveConfResponse",
         [](QelString* o) { return QelCsRavoLeaveConfResponseConstruct(o, 4, Str("e"), 1); }},
        {"StartRingResponse",
         [](QelString* o) { return QelCsRavoStartRingResponseConstruct(o, 5, Str("e"), 0); }},
        {"StopRingResponse",
         [](QelString* o) { return QelCsRavoStopRingResponseConstruct(o, 6, Str("e"), 1); }},
        {"StartAlertResponse",
         [](QelString* o) { return QelCsRavoStartAlertResponseConstruct(o, 7, Str("e"), 1); }},
        {"StopAlertResponse",
         [](QelString* o) { return QelCsRavoStopAlertResponseConstruct(o, 8, Str("e"), 1); }},
        {"EndpointStatusResponse",
         [](QelString* o)
         {
             // A reason is passed beside a false flag (false, 4) as well as beside a true one
             // (true, 1), so the output must satisfy the schema in both combinations.
             return QelCsRavoEndpointStatusResponseConstruct(o, 9, Str("e"), Str("c"), Str("r"),
                                                             false, 4, true, 1);
         }},
        {"AppMsgResponse", [](QelString* o)
         { return QelCsRavoAppMsgResponseConstruct(o, 10, Str("e"), 1, Buf("data")); }},
        {"ResetResponse",
         [](QelString* o) { return QelCsRavoResetResponseConstruct(o, 11, Str("e"), 1); }},
        {"JoinNotification",
         [](QelString* o)
         {
             // Every optional string is given, and 45 lies above the lower bound of 20, so the
             // time-out is written as it stands.
             return QelCsRavoJoinNotificationConstruct(o, 0, Str("e"), Str("3.2"), Str("a"),
                                                       Str("s"), Str("n"), Str("l"), Str("x"), 45);
         }},
        {"ExitNotification",
         [](QelString* o) { return QelCsRavoExitNotificationConstruct(o, 1, Str("e")); }},
        {"HeartbeatNotification",
         [](QelString* o) { return QelCsRavoHeartbeatNotificationConstruct(o, 2, Str("e")); }},
        {"ConnCheckNotification",
         [](QelString* o) { return QelCsRavoConnCheckNotificationConstruct(o, 3, Str("e")); }},
        {"EndpointChangedNotification",
         [](QelString* o)
         {
             // Here the flags are true then false with the numbers 1 and 0, against false then
             // true in the golden document.
             return QelCsRavoEndpointChangedNotificationConstruct(o, 4, Str("e"), Str("c"),
                                                                  Str("r"), true, 1, false, 0);
         }},
        {"AppEventNotification", [](QelString* o)
         { return QelCsRavoAppEventNotificationConstruct(o, 5, Str("e"), Buf("")); }},
        {"JoinAcknowledgement",
         [](QelString* o)
         {
             // Code 0 with all three strings present, so the longest form of the acknowledgement
             // reaches the validator.
             return QelCsRavoJoinAcknowledgementConstruct(o, 0, Str("m"), 0, Str("1.6.2"), Str("s"),
                                                          Str("p"));
         }},
        {"ExitAcknowledgement",
         [](QelString* o) { return QelCsRavoExitAcknowledgementConstruct(o, 1, Str("m")); }},
        {"HeartbeatAcknowledgement", [](QelString* o)
         { return QelCsRavoHeartbeatAcknowledgementConstruct(o, 2, Str("m"), 0); }},
        {"EndpointChangedAcknowledgement", [](QelString* o)
         { return QelCsRavoEndpointChangedAcknowledgementConstruct(o, 3, Str("m"), 1); }},
        {"AppEventAcknowledgement",
         [](QelString* o) { return QelCsRavoAppEventAcknowledgementConstruct(o, 4, Str("m"), 1); }},
        {"ConnCheckAcknowledgement",
         [](QelString* o) { return QelCsRavoConnCheckAcknowledgementConstruct(o, 5, Str("m")); }},
        {"Error", [](QelString* o) { return QelCsRavoErrorConstruct(o, 6, Str("e"), 0); }},
    };
    return all;
}

// Adds nothing to RavoTest; it exists so that these tests run under a suite name of their own.
class RavoBuilders : public RavoTest
{
};

// Compares whole texts, so attribute order, escaping and the choice between an empty and a
// left-out element count as much as the meaning. A wanted change of output means replacing the
// golden file as well.
TEST_F(RavoBuilders, GoldenDocumentsByteForByte)
{
    for (const Named& golden : Goldens())
    {
        // The trace is what tells a reader which document differed, since the assertion is the
        // same line for all of them.
        SCOPED_TRACE(golden.name);
        EXPECT_EQ(ReadFile(GoldenPath(golden.name)), Built(golden.build));
    }
}

// One line, no declaration, the root alone prefixed and declaring the
// namespace; and valid by a schema written apart from ours, checked by a
// validator that is not ours.
TEST_F(RavoBuilders, EveryOutputIsOneValidLine)
{
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/ravo-builders-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string files;
    // A copy, because the goldens are appended to it and the table behind EveryBuilder is shared.
    std::vector<Named> all = EveryBuilder();
    all.insert(all.end(), Goldens().begin(), Goldens().end());
    // With the 20 golden entries this makes 55 documents. The check notices an entry dropped from
    // EveryBuilder, which would otherwise just shrink the test.
    ASSERT_EQ(35u + Goldens().size(), all.size());
    for (const Named& builder : all)
    {
        SCOPED_TRACE(builder.name);
        const std::string text = Built(builder.build);
        // Stops the test at once: the checks below subtract lengths from the text's size and would
        // mean nothing for the short failure marker.
        ASSERT_NE("<failed>", text);
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // starts-with test that does not scan the whole document.
        EXPECT_EQ(0u, text.rfind(kRoot, 0));
        // find gives the first place the closing tag occurs. Requiring that place to be the last
        // characters of the text proves two things at once: the document ends with the tag, and
        // the tag occurs nowhere earlier.
        EXPECT_EQ(text.size() - kRootEnd.size(), text.find(kRootEnd));
        // Every other tag is unprefixed.
        const std::string inner =
            text.substr(kRoot.size(), text.size() - kRoot.size() - kRootEnd.size());
        // The root's opening and closing parts were cut off above, so a prefix found in what is
        // left belongs to an inner tag.
        EXPECT_EQ(std::string::npos, inner.find("QelCsRavoParser:"));
        const std::string path = std::string(dir) + "/" + builder.name + ".xml";
        // Binary mode keeps the bytes as the builder made them.
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // The leading blank separates this path from the schema path or from the previous file, so
        // the list can be appended to the command directly.
        files += " " + path;
    }
    // Starts at a value that is not success, so the check below cannot pass on a status that was
    // never set.
    int status = -1;
    // One validator run takes all the documents. With --noout and --quiet a successful run prints
    // nothing, and 2>&1 brings the validator's complaints into the captured text, so a failure
    // shows which file and element it was.
    const std::string errors = qeltest::Shell(
        "xmllint --noout --quiet --schema " + DataPath("ravo.xsd") + files + " 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    qeltest::Shell(std::string("rm -rf ") + dir);
}

TEST_F(RavoBuilders, MissingArgumentsAreRefusedWithTheirLine)
{
    // Valid values shared by the calls below. The lambdas capture them by reference, so both must
    // live as long as the table.
    Str s("x");
    Buf b("x");
    // Each row leaves one required argument out, or passes a null output, and names the line that
    // must be logged. In the two rows with a null output the lambda ignores the string Built
    // offers.
    struct
    {
        const char* line;
        Builder build;
    } cases[] = {
        {"RavoConnectCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoConnectCommandConstruct(o, 1, s, nullptr); }},
        {"RavoConnectCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoConnectCommandConstruct(o, 1, nullptr, s); }},
        {"RavoStartUpdatesCommandConstruct failed - required parameters missing.",
         [&](QelString*) { return QelCsRavoStartUpdatesCommandConstruct(nullptr, 1, s); }},
        {"RavoJoinConfCommandConstruct failed - required parameters missing.", [&](QelString* o)
         { return QelCsRavoJoinConfCommandConstruct(o, 1, s, s, nullptr, true, s, s, s, b); }},
        {"RavoJoinConfCommandConstruct failed - required parameters missing.", [&](QelString* o)
         { return QelCsRavoJoinConfCommandConstruct(o, 1, s, s, s, true, nullptr, s, s, b); }},
        {"RavoStartRingCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoStartRingCommandConstruct(o, 1, s, nullptr, 0, b); }},
        {"RavoStartAlertCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoStartAlertCommandConstruct(o, 1, s, nullptr, b); }},
        // The application message must carry something.
        {"RavoAppMsgCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoAppMsgCommandConstruct(o, 1, s, Buf("")); }},
        {"RavoAppMsgCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoAppMsgCommandConstruct(o, 1, s, nullptr); }},
        {"RavoEndpointStatusResponseConstruct failed - required parameters missing.",
         [&](QelString* o) {
             // The sender is the missing one here; the other arguments are valid, so the refusal
             // cannot come from them.
             return QelCsRavoEndpointStatusResponseConstruct(o, 1, nullptr, s, s, true, 0, true, 0);
         }},
        {"RavoJoinNotificationConstruct failed - required parameters missing.", [&](QelString* o)
         { return QelCsRavoJoinNotificationConstruct(o, 1, s, nullptr, s, s, s, s, s, 30); }},
        {"RavoAppEventNotificationConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoAppEventNotificationConstruct(o, 1, s, nullptr); }},
        {"RavoJoinAcknowledgementConstruct failed - required parameters missing.", [&](QelString* o)
         { return QelCsRavoJoinAcknowledgementConstruct(o, 1, s, 3, s, nullptr, s); }},
        {"RavoJoinAcknowledgementConstruct failed - required parameters missing.", [&](QelString* o)
         { return QelCsRavoJoinAcknowledgementConstruct(o, 1, s, 3, nullptr, s, s); }},
        {"RavoErrorConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoErrorConstruct(o, 1, nullptr, 0); }},
        {"RavoCommandConstruct failed - required parameters missing.",
         [&](QelString* o) { return QelCsRavoCommandConstruct(o, 1, s, nullptr); }},
        {"RavoAcknowledgementConstruct failed - required parameters missing.",
         [&](QelString*) { return QelCsRavoAcknowledgementConstruct(nullptr, 1, s, nullptr); }},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // A new log for each row, so its messages belong to this one call.
        RavoLog log;
        EXPECT_EQ("<failed>", Built(c.build));
        // Comparing the whole list demands exactly one line. A builder that let the missing
        // argument through to the common step, which has a refusal line of its own, would log a
        // different name or a second line and fail here.
        EXPECT_EQ(std::vector<std::string>{c.line}, log.Messages());
    }
    // The result-code builders need only the output and the sender.
    RavoLog log;
    // The result code 0 is a valid value and not a missing argument, so the null sender alone
    // causes this refusal.
    EXPECT_EQ("<failed>", Built([&](QelString* o)
                                { return QelCsRavoResetResponseConstruct(o, 1, nullptr, 0); }));
    EXPECT_EQ(std::vector<std::string>{"RavoResetResponseConstruct failed - required parameters "
                                       "missing."},
              log.Messages());
}

// The common steps take a choice the caller built.
TEST_F(RavoBuilders, CommonStepsWrapAGivenChoice)
{
    // The choice is put together by hand from the inside out: first the empty Exit element, then
    // the Notification that holds it, and last the message around both.
    QelCsRavoParserExitNot exit;
    ASSERT_NE(nullptr, QelCsRavoParserExitNotConstruct(&exit, QelMallocAllocatorGet()));
    QelCsRavoParserNotification choice;
    ASSERT_NE(nullptr,
              QelCsRavoParserNotificationConstructExit(&choice, &exit, QelMallocAllocatorGet()));
    // Destructed before the choice is used, so the test relies on the choice holding its own copy
    // of the element.
    QelCsRavoParserExitNotDestruct(&exit);
    EXPECT_EQ(Doc("<Notification><Exit></Exit></Notification>", "ep", 7),
              Built([&](QelString* o)
                    { return QelCsRavoNotificationConstruct(o, 7, Str("ep"), &choice); }));
    // The builder only reads the choice. It still belongs to the caller afterwards and is released
    // here.
    QelCsRavoParserNotificationDestruct(&choice);
}

TEST_F(RavoBuilders, JoinNotificationPerMode)
{
    // In mode 0 a time-out of 0 leaves the element out, 1 to 19 is raised to 20, and from 20 on
    // the value is kept: 5 and 19 both give 20, 20 stays 20, 45 stays 45.
    struct
    {
        QelUint mode;
        QelUint timeout;
        // The content expected inside the Join element; the loop adds the tags around it.
        const char* body;
    } cases[] = {
        {0, 5,
         "<Version>3.2</Version><ExternalAddress>198.51.100.7</ExternalAddress>"
         "<HeartbeatTimeout>20</HeartbeatTimeout>"},
        {0, 19,
         "<Version>3.2</Version><ExternalAddress>198.51.100.7</ExternalAddress>"
         "<HeartbeatTimeout>20</HeartbeatTimeout>"},
        {0, 0, "<Version>3.2</Version><ExternalAddress>198.51.100.7</ExternalAddress>"},
        {0, 20,
         "<Version>3.2</Version><ExternalAddress>198.51.100.7</ExternalAddress>"
         "<HeartbeatTimeout>20</HeartbeatTimeout>"},
        {0, 45,
         "<Version>3.2</Version><ExternalAddress>198.51.100.7</ExternalAddress>"
         "<HeartbeatTimeout>45</HeartbeatTimeout>"},
        // Older managers: the RAVO version, no external address, no timeout.
        {214, 45, "<Version>1.06</Version>"},
        {204, 5, "<Version>1.05</Version>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.timeout));
        // Must come before the build, because the builder looks at the mode to choose both the
        // members and the version.
        ASSERT_TRUE(QelCsRavoSetCompatibilityMode(c.mode));
        // This is the protocol version on the root. In mode 0 it differs from the Version element,
        // which carries the system version 3.2; in modes 214 and 204 both places show the protocol
        // version.
        const char* version = c.mode == 0 ? "1.6.2" : c.mode == 214 ? "1.06" : "1.05";
        EXPECT_EQ(Doc(std::string("<Notification><Join>") + c.body + "</Join></Notification>", "ep",
                      0, version),
                  Built(
                      [&](QelString* o)
                      {
                          // Null and empty optional strings are mixed on purpose: none of them
                          // appears in the expected bodies, so both forms count as not given.
                          return QelCsRavoJoinNotificationConstruct(
                              o, 0, Str("ep"), Str("3.2"), nullptr, Str(""), nullptr, nullptr,
                              Str("198.51.100.7"), c.timeout);
                      }));
    }
    // Outside the current mode the system version is not needed.
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(214));
    // The same null version is refused in the table of missing arguments above. In mode 214 the
    // element is filled from the protocol version, so nothing is required of the caller beyond the
    // output and the sender.
    EXPECT_NE("<failed>", Built(
                              [](QelString* o)
                              {
                                  return QelCsRavoJoinNotificationConstruct(
                                      o, 0, Str("ep"), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0);
                              }));
}

TEST_F(RavoBuilders, ConnCheckDoesNotExistInMode204)
{
    // One call run under two modes, so the mode is the sole difference between the refusal and the
    // document.
    const auto connCheck = []
    {
        return Built([](QelString* o)
                     { return QelCsRavoConnCheckNotificationConstruct(o, 3, Str("ep")); });
    };
    // Opened before the mode is set, so the line about the mode change is captured and has to be
    // counted below.
    RavoLog log;
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(204));
    // Refused because the message is not part of that mode. Unlike a missing argument, this writes
    // no log line.
    EXPECT_EQ("<failed>", connCheck());
    EXPECT_EQ(1u, log.Messages().size()); // the mode change only
    ASSERT_TRUE(QelCsRavoSetCompatibilityMode(214));
    EXPECT_EQ(Doc("<Notification><ConnCheck></ConnCheck></Notification>", "ep", 3, "1.06"),
              connCheck());
}

// The reader refuses a text run above its limit, so a payload whose base64
// form would pass it fails its builder: 7,680 bytes make exactly 10,240
// characters.
TEST_F(RavoBuilders, PayloadsLongerThanTheReaderTakesFailTheirBuilder)
{
    // The sizes below are worked out from this limit: 10,240 characters are 2,560 groups of four,
    // and each group carries three bytes, which gives 7,680. If the limit changes, this stops the
    // test before the wrong sizes are tried.
    ASSERT_EQ(10240, QEL_XML_MAX_TEXT_LENGTH);
    using Payload = std::function<QelString*(QelString*, const QelDataBuffer*)>;
    // One row for each builder that takes a byte payload. The builder's name and the member's name
    // are both parts of the expected log line.
    struct
    {
        const char* name;
        const char* member;
        Payload build;
    } cases[] = {
        {"RavoJoinConfCommandConstruct", "appInfo",
         [](QelString* o, const QelDataBuffer* p)
         {
             // The optional router strings are null, so the payload is the one long text in the
             // document.
             return QelCsRavoJoinConfCommandConstruct(o, 1, Str("m"), Str("c"), Str("d"), true,
                                                      Str("r"), nullptr, nullptr, p);
         }},
        {"RavoStartRingCommandConstruct", "ringInfo",
         [](QelString* o, const QelDataBuffer* p)
         { return QelCsRavoStartRingCommandConstruct(o, 1, Str("m"), Str("s"), 0, p); }},
        {"RavoStartAlertCommandConstruct", "alertInfo",
         [](QelString* o, const QelDataBuffer* p)
         { return QelCsRavoStartAlertCommandConstruct(o, 1, Str("m"), Str("t"), p); }},
        {"RavoAppMsgCommandConstruct", "message",
         [](QelString* o, const QelDataBuffer* p)
         { return QelCsRavoAppMsgCommandConstruct(o, 1, Str("m"), p); }},
        {"RavoAppMsgResponseConstruct", "resultData",
         [](QelString* o, const QelDataBuffer* p)
         { return QelCsRavoAppMsgResponseConstruct(o, 1, Str("e"), 0, p); }},
        {"RavoAppEventNotificationConstruct", "event",
         [](QelString* o, const QelDataBuffer* p)
         { return QelCsRavoAppEventNotificationConstruct(o, 1, Str("e"), p); }},
    };
    // Exactly 2,560 full groups, 10,240 characters with no padding: the longest payload that still
    // fits.
    const Buf fits(std::string(7680, '\xA5'));
    // One byte more starts a 2,561st group, which padding fills up to four characters. That makes
    // 10,244, past the limit.
    const Buf tooLong(std::string(7681, '\xA5'));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RavoLog log;
        const std::string text = Built([&](QelString* o) { return c.build(o, fits); });
        ASSERT_NE("<failed>", text);
        // The peer reads it back whole.
        Msg msg(text);
        // Shows that the bound is inclusive on the reading side too, so builder and reader agree
        // on the same largest size.
        EXPECT_TRUE(msg.ok);
        EXPECT_EQ("<failed>", Built([&](QelString* o) { return c.build(o, tooLong); }));
        // The log was open during both builds, so a single line also proves that the payload that
        // fits was accepted without a message.
        EXPECT_EQ(std::vector<std::string>{std::string(c.name) + " failed - " + c.member +
                                           " of 7681 bytes is longer than one message can carry "
                                           "(7680 bytes)."},
                  log.Messages());
    }
}

// Short payloads of every remainder and one of 3 KiB, written as Python's
// base64 writes them (Data/base64.txt) and read back to the same bytes.
TEST_F(RavoBuilders, PayloadsAreBase64AsPythonWritesIt)
{
    // Each line of the data file is a length, a blank and the base64 text for that many generated
    // bytes.
    std::istringstream lines(ReadFile(DataPath("base64.txt")));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        const size_t blank = line.find(' ');
        const size_t length = std::stoul(line.substr(0, blank));
        // For length 0 the blank ends the line, and taking the text after it gives an empty
        // string, not an error.
        const std::string expected = line.substr(blank + 1);
        std::string bytes;
        // Must be the same formula the data file was made with. It gives 11, 48, 85 and so on,
        // wrapping at 256; as 37 is odd, a run of 256 bytes goes through all byte values. For
        // length 3 the bytes 0B 30 55 become "CzBV".
        for (size_t i = 0; i < length; ++i)
            bytes += static_cast<char>((i * 37 + 11) & 0xFF);
        SCOPED_TRACE(length);
        const std::string text =
            Built([&](QelString* o)
                  { return QelCsRavoAppEventNotificationConstruct(o, 1, Str("e"), Buf(bytes)); });
        EXPECT_EQ(Doc("<Notification><AppEvent><AppEventMsg>" + expected +
                          "</AppEventMsg></AppEvent></Notification>",
                      "e"),
                  text);
        Msg msg(text);
        ASSERT_TRUE(msg.ok);
        // Points into the message and is not released here, so it may be used while msg lives and
        // no longer.
        const QelDataBuffer* event = nullptr;
        ASSERT_TRUE(QelCsRavoMessageGetNotificationAppEvent(msg.get(), &event));
        // Built from pointer and length, because the generated bytes include zeros.
        EXPECT_EQ(bytes,
                  std::string(reinterpret_cast<const char*>(QelDataBufferGetDataConst(event)),
                              QelDataBufferGetLength(event)));
        ++count;
    }
    // Without this count a missing or empty data file would pass, as the loop would simply not
    // run.
    EXPECT_EQ(9, count);
}

// A number outside its enumeration is written as an empty element; it reads
// back as the binding's "unknown".
TEST_F(RavoBuilders, ValueOutsideItsEnumerationIsWrittenEmpty)
{
    // The value 9 is outside the message error enumeration. The builder does not refuse it; it
    // writes the element without content.
    const std::string text =
        Built([](QelString* o) { return QelCsRavoErrorConstruct(o, 1, Str("e"), 9); });
    EXPECT_EQ(Doc("<MessageError></MessageError>", "e"), text);
    Msg msg(text);
    ASSERT_TRUE(msg.ok);
    // The kind of message is still recognised although its value is not.
    EXPECT_EQ(QELCSRAVOPARSERCONTENT_MessageError, msg.m.messageType);
    // The reader's mark for a value it does not know. The original 9 is lost on the way.
    EXPECT_EQ(-1, msg.m.subType);
}

} // namespace
