// Reading RAVO messages: the getter table over every kind of message,
// refusals with their log lines, documents written by another XML library,
// and the reading rules of the protocol's value types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelCsRavo.h"
#include "RavoTestSupport.h"

using namespace ravotest;

namespace
{

// Adds nothing to RavoTest but a suite name. The usual path through a test is a Msg built from a
// text, a getter picked from kRavoGetters by name, and its result compared as text. Where a
// RavoLog is created decides which lines it sees: before the Msg when construction is under test,
// after it when only the getter's lines count.
class RavoMessage : public RavoTest
{
};

// One row of the getter table. The text is a complete document here, while tables further down
// often hold just the body and wrap it with Doc().
struct GetterCase
{
    std::string text;   // the document
    // Written as in kRavoGetters, without the RavoMessageGet prefix that the log lines carry.
    const char* getter; // the one getter that answers it (NULL: none)
    // The values are joined by '|', with NULL for an optional one that is absent and payload bytes
    // as hex in brackets: [00ff10] is three bytes. A getter that returns no values shows an empty
    // text.
    const char* shown;  // what it returned
};

// GetterTable fails for a getter that no row names, so a new entry in kRavoGetters needs a row
// here too. The last row names none: every getter has to refuse an error message.
std::vector<GetterCase> GetterCases()
{
    const auto golden = [](const char* name) { return ReadFile(GoldenPath(name)); };
    return {
        {golden("01-connect-command"), "CommandConnect", "ep-7f3a"},
        {Doc("<Command><StartUpdates></StartUpdates></Command>"), "CommandStartUpdates", ""},
        {golden("02-joinconf-command"), "CommandJoinConf",
         "conf-42|Q&A <Room> \"1\"|true|r1|NULL|<hint>x</hint>|NULL"},
        {Doc("<Command><LeaveConf/></Command>"), "CommandLeaveConf", ""},
        {golden("03-startring-command"), "CommandStartRing", "alice|0|[72696e67]"},
        {Doc("<Command><StopRing/></Command>"), "CommandStopRing", ""},
        {golden("19-startalert-command"), "CommandStartAlert", "bob|NULL"},
        {golden("04-stopalert-command"), "CommandStopAlert", "1"},
        {Doc("<Command><EndpointStatus/></Command>"), "CommandEndpointStatus", ""},
        {golden("17-appmsg-command"), "CommandAppMsg", "[68656c6c6f]"},
        {golden("05-reset-command"), "CommandReset", "2"},
        {golden("20-connect-response"), "ResponseConnect", "false"},
        {Doc("<Response><StartUpdates/></Response>"), "ResponseStartUpdates", "0"},
        {golden("06-joinconf-response"), "ResponseJoinConf", "0"},
        {Doc("<Response><LeaveConf><ResultCode>unknown</ResultCode></LeaveConf></Response>"),
         "ResponseLeaveConf", "1"},
        {golden("07-startring-response"), "ResponseStartRing", "1"},
        {Doc("<Response><StopRing/></Response>"), "ResponseStopRing", "0"},
        {Doc("<Response><StartAlert><ResultCode>OK</ResultCode></StartAlert></Response>"),
         "ResponseStartAlert", "0"},
        {Doc("<Response><StopAlert/></Response>"), "ResponseStopAlert", "0"},
        {golden("08-endpointstatus-response"), "ResponseEndpointStatus",
         "conf-42|NULL|true|2|false|0"},
        {golden("18-appmsg-response"), "ResponseAppMsg", "0|[6f6b]"},
        {Doc("<Response><Reset/></Response>"), "ResponseReset", "0"},
        {golden("09-join-notification"), "NotificationJoin",
         "3.2.1|10.0.0.2|s-1|Desk|NULL|203.0.113.9|20"},
        {Doc("<Notification><Exit/></Notification>"), "NotificationExit", ""},
        {golden("10-heartbeat-notification"), "NotificationHeartbeat", ""},
        {golden("11-endpointchanged-notification"), "NotificationEndpointChanged",
         "NULL|r1|false|0|true|1"},
        {golden("12-appevent-notification"), "NotificationAppEvent", "[00ff10]"},
        {Doc("<Notification><ConnCheck/></Notification>"), "NotificationConnCheck", ""},
        {golden("13-join-acknowledgement"), "AcknowledgementJoin", "5|1.6.2|s-1|p-9"},
        {golden("14-join-acknowledgement-ok"), "AcknowledgementJoin", "3|1.6.2|s-1|NULL"},
        {Doc("<Acknowledgement><Exit/></Acknowledgement>"), "AcknowledgementExit", ""},
        {golden("15-heartbeat-acknowledgement"), "AcknowledgementHeartbeat", "2"},
        {Doc("<Acknowledgement><EndpointChanged><ResultCode>unknown</ResultCode>"
             "</EndpointChanged></Acknowledgement>"),
         "AcknowledgementEndpointChanged", "1"},
        {Doc("<Acknowledgement><AppEvent/></Acknowledgement>"), "AcknowledgementAppEvent", "0"},
        {Doc("<Acknowledgement><ConnCheck/></Acknowledgement>"), "AcknowledgementConnCheck", ""},
        {golden("16-error"), nullptr, nullptr},
    };
}

// Every getter on every kind of message: its own kind answers with the
// values written, every other refuses with its "wrong message type" line.
TEST_F(RavoMessage, GetterTable)
{
    // Collected over all the rows, for the completeness check after the loop.
    std::vector<std::string> answered;
    for (const GetterCase& c : GetterCases())
    {
        SCOPED_TRACE(c.text);
        Msg msg(c.text);
        ASSERT_TRUE(msg.ok);
        std::vector<std::string> refusals;
        // Created after the message, so it holds the getters' lines and none from construction.
        RavoLog log;
        for (const RavoGetter& getter : kRavoGetters)
        {
            std::string shown;
            // The null test comes first because comparing a std::string with a null pointer is
            // undefined.
            const bool own = c.getter != nullptr && std::string(getter.name) == c.getter;
            EXPECT_EQ(own, getter.call(msg.get(), &shown)) << getter.name;
            if (own)
            {
                EXPECT_EQ(c.shown, shown);
                // Ties the getter table to what construction stored: the type and sub-type listed
                // for a getter must be those of the message it answers.
                EXPECT_EQ(getter.type, msg.m.messageType);
                EXPECT_EQ(getter.subType, msg.m.subType);
                answered.push_back(getter.name);
            }
            else
            {
                // Gathered in table order, because the comparison below is sensitive to order.
                refusals.push_back(std::string("RavoMessageGet") + getter.name +
                                   " failed - wrong message type.");
            }
        }
        // Comparing the whole list also proves that the getter that answered logged nothing. A row
        // must therefore avoid values that make its own getter log, such as a HeartbeatTimeout of
        // 7 in a join notification.
        EXPECT_EQ(refusals, log.Messages());
    }
    // Every getter was answered at least once.
    for (const RavoGetter& getter : kRavoGetters)
        EXPECT_NE(answered.end(), std::find(answered.begin(), answered.end(), getter.name))
            << getter.name;
}

TEST_F(RavoMessage, InfoOfAMessage)
{
    Msg msg(ReadFile(GoldenPath("19-startalert-command")));
    ASSERT_TRUE(msg.ok);
    const QelString *version = nullptr, *senderId = nullptr;
    QelUint id = 0;
    QelInt type = 0;
    ASSERT_TRUE(QelCsRavoMessageGetInfo(msg.get(), &version, &senderId, &id, &type));
    EXPECT_EQ("1.6.2", Show(version));
    EXPECT_EQ("manager", Show(senderId));
    // This is 2^32 - 1, the largest 32-bit unsigned value, so an id squeezed through a signed
    // 32-bit number on the way would not compare equal.
    EXPECT_EQ(4294967295u, id);
    EXPECT_EQ(QELCSRAVOPARSERCONTENT_Command, type);
    // A single null output is enough to refuse the call, even though the message and the other
    // outputs are good.
    EXPECT_FALSE(QelCsRavoMessageGetInfo(msg.get(), &version, nullptr, &id, &type));
    EXPECT_FALSE(QelCsRavoMessageGetInfo(nullptr, &version, &senderId, &id, &type));
}

// A required string or payload that did not come (read as empty) refuses
// the message; so does a missing message or output.
TEST_F(RavoMessage, RequiredMembersMissing)
{
    const std::string missing = " failed - required parameters missing.";
    // Some rows fill in part of the members to show that this is not enough: the JoinConf lacks
    // only its RouterId and the StartRing only its Source. With these added, the same bodies are
    // accepted in later tests.
    struct
    {
        std::string body;
        const char* getter;
    } cases[] = {
        {"<Command><Connect></Connect></Command>", "CommandConnect"},
        {"<Command><Connect><EndpointId></EndpointId></Connect></Command>", "CommandConnect"},
        {"<Command><JoinConf><ConferenceId>c</ConferenceId><DisplayName>d</DisplayName>"
         "<Resume>true</Resume></JoinConf></Command>",
         "CommandJoinConf"},
        {"<Command><StartRing><Duration>5</Duration></StartRing></Command>", "CommandStartRing"},
        {"<Command><StartAlert/></Command>", "CommandStartAlert"},
        {"<Command><AppMsg/></Command>", "CommandAppMsg"},
        {"<Notification><Join/></Notification>", "NotificationJoin"},
        {"<Acknowledgement><Join><Version>1.6.2</Version></Join></Acknowledgement>",
         "AcknowledgementJoin"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        Msg msg(Doc(c.body));
        // The document itself is accepted; the refusal has to come from the getter.
        ASSERT_TRUE(msg.ok);
        RavoLog log;
        std::string shown;
        EXPECT_FALSE(FindGetter(c.getter).call(msg.get(), &shown));
        EXPECT_EQ(std::vector<std::string>{std::string("RavoMessageGet") + c.getter + missing},
                  log.Messages());
    }

    // A good message, so the refusals below are due to the arguments or to the getter chosen.
    Msg reset(Doc("<Command><Reset><ResetType>reboot</ResetType></Reset></Command>"));
    ASSERT_TRUE(reset.ok);
    RavoLog log;
    QelCsRavoParserResetReasonType type;
    EXPECT_FALSE(QelCsRavoMessageGetCommandReset(nullptr, &type));
    EXPECT_FALSE(QelCsRavoMessageGetCommandReset(reset.get(), nullptr));
    EXPECT_FALSE(QelCsRavoMessageGetCommandStopRing(reset.get()));
    // A null message and a null output are reported with the same line as a real mismatch, so the
    // log alone does not tell these three cases apart.
    EXPECT_EQ((std::vector<std::string>{
                  "RavoMessageGetCommandReset failed - wrong message type.",
                  "RavoMessageGetCommandReset failed - wrong message type.",
                  "RavoMessageGetCommandStopRing failed - wrong message type.",
              }),
              log.Messages());
}

// Type and sub-type of messages at the edges of the protocol, and the text
// that refuses a message.
TEST_F(RavoMessage, TypesAndRefusals)
{
    const std::string fail = "RavoMessageConstruct failed - ";
    // The sub-type is numbered within its type. An element of an unknown name gives 12 in a
    // command or response but 7 in a notification or acknowledgement, and an empty holder gives 0.
    // For a MessageError it is the number of the error text, or -1 when the text matches none;
    // case matters, so BadVersion gives 6 and badversion -1.
    struct
    {
        std::string text;
        QelInt type;
        QelInt subType;
        // Empty means that the message is accepted. In the other rows the two numbers are
        // placeholders and are not compared.
        std::string line; // set when the message is refused
    } cases[] = {
        {Doc("<MessageError>BadVersion</MessageError>"), 5, 6, ""},
        {Doc("<MessageError>ConnectExpected</MessageError>"), 5, 8, ""},
        {Doc("<MessageError>badversion</MessageError>"), 5, -1, ""},
        {Doc("<Command><Foo>x</Foo></Command>"), 1, 12, ""},
        {Doc("<Response><Foo/></Response>"), 2, 12, ""},
        {Doc("<Notification><Foo>x</Foo></Notification>"), 3, 7, ""},
        {Doc("<Acknowledgement><Foo/><Bar/></Acknowledgement>"), 4, 7, ""},
        // An empty holder has nothing selected; its getters refuse it.
        {Doc("<Command></Command>"), 1, 0, ""},
        {Doc("<Notification/>"), 3, 0, ""},
        // An element of an unknown name in place of the content.
        {Doc("<Foo>x</Foo>"), 0, 0, fail + "could not get message contents."},
        {Doc(""), 0, 0, fail + "could not get message contents."},
        {Doc("<Command><Connect><EndpointId>e</EndpointId></Connect>"), 0, 0,
         fail + "QelCsRavoParserMessageCreateFromXml failed."},
        {"", 0, 0, fail + "QelCsRavoParserMessageCreateFromXml failed."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Has to exist before the message, since the refusal is logged while the message is being
        // constructed.
        RavoLog log;
        Msg msg(c.text);
        EXPECT_EQ(c.line.empty(), msg.ok);
        if (msg.ok)
        {
            EXPECT_EQ(c.type, msg.m.messageType);
            EXPECT_EQ(c.subType, msg.m.subType);
            EXPECT_TRUE(log.Messages().empty());
        }
        else
        {
            // After a refusal the message holds no document.
            EXPECT_EQ(nullptr, msg.m.root);
            // One line only, and it names the stage that failed: text that does not parse, the
            // empty text included, or a parsed document without usable contents.
            EXPECT_EQ(std::vector<std::string>{c.line}, log.Messages());
        }
    }

    RavoLog log;
    QelCsRavoMessage m;
    EXPECT_EQ(nullptr, QelCsRavoMessageConstruct(&m, nullptr, 0));
    // The text and length are valid here, so the null message alone causes the refusal.
    EXPECT_EQ(nullptr, QelCsRavoMessageConstruct(nullptr, "x", 1));
    EXPECT_EQ(std::vector<std::string>(2, fail + "required parameters missing."), log.Messages());
}

TEST_F(RavoMessage, UnknownChildrenKeepTheirMarkup)
{
    Msg command(Doc("<Command><Foo>x</Foo></Command>"));
    ASSERT_TRUE(command.ok);
    // The cast is right only for a message whose type is Command, which the text above fixes.
    auto* choice = static_cast<QelCsRavoParserCommand*>(command.m.alternative);
    const QelVector_QelString* unparsed = QelCsRavoParserCommandGetUnparsedConst(choice);
    ASSERT_NE(nullptr, unparsed);
    // The vector is a pair of pointers, so their difference is the number of elements.
    ASSERT_EQ(1, unparsed->end - unparsed->begin);
    // The entry keeps the element's own tags, not just its content.
    EXPECT_EQ("<Foo>x</Foo>", Show(&unparsed->begin[0]));

    // Every notification getter refuses a notification of an unknown name.
    Msg notification(Doc("<Notification><Foo>x</Foo></Notification>"));
    ASSERT_TRUE(notification.ok);
    // Runs over the whole table, so the getters of the other kinds are asked as well.
    for (const RavoGetter& getter : kRavoGetters)
    {
        std::string shown;
        EXPECT_FALSE(getter.call(notification.get(), &shown)) << getter.name;
    }

    // Once the wildcard has taken an element, it takes the later ones too:
    // the RouterAddress after an unknown element is no member.
    Msg join(Doc("<Command><JoinConf><ConferenceId>c</ConferenceId><DisplayName>d</DisplayName>"
                 "<Resume>false</Resume><RouterId>r</RouterId><Extra>1</Extra>"
                 "<RouterAddress>tls://r.example:443</RouterAddress></JoinConf></Command>"));
    ASSERT_TRUE(join.ok);
    std::string shown;
    ASSERT_TRUE(FindGetter("CommandJoinConf").call(join.get(), &shown));
    // The fifth value is the RouterAddress: it reads as NULL although the document contains one.
    // The unknown element does not make the getter fail, as the required members came before it.
    EXPECT_EQ("c|d|false|r|NULL|NULL|NULL", shown);
    // The text shown by the getter leaves out the unknown elements, so the record is fetched from
    // the parser's command instead.
    QelCsRavoParserJoinConfCom* record =
        QelCsRavoParserCommandGetJoinConf(static_cast<QelCsRavoParserCommand*>(join.m.alternative));
    const QelVector_QelString* rest = QelCsRavoParserJoinConfComGetUnparsedConst(record);
    ASSERT_NE(nullptr, rest);
    // Both the unknown element and the RouterAddress after it are here, in document order.
    ASSERT_EQ(2, rest->end - rest->begin);
    EXPECT_EQ("<Extra>1</Extra>", Show(&rest->begin[0]));
    EXPECT_EQ("<RouterAddress>tls://r.example:443</RouterAddress>", Show(&rest->begin[1]));
}

// Values as the protocol reads them: enumeration texts by their list,
// booleans only "true" in any case, numbers with C prefixes, text
// unchanged, whitespace included.
TEST_F(RavoMessage, ValueTexts)
{
    // In the CommandStartRing rows the second value is the Duration: 0x10 is hexadecimal and reads
    // as 16, 010 is octal and reads as 8.
    struct
    {
        std::string body;
        const char* getter;
        const char* shown;
    } cases[] = {
        // "OK" is a different number in each list.
        {"<Response><JoinConf><ResultCode>OK</ResultCode></JoinConf></Response>",
         "ResponseJoinConf", "0"},
        {"<Acknowledgement><Join><Version>1</Version><SessionId>s</SessionId>"
         "<RejectCode>OK</RejectCode></Join></Acknowledgement>",
         "AcknowledgementJoin", "3|1|s|NULL"},
        {"<Acknowledgement><Heartbeat><HeartbeatStatus>OK</HeartbeatStatus></Heartbeat>"
         "</Acknowledgement>",
         "AcknowledgementHeartbeat", "2"},
        {"<Acknowledgement><Join><Version>1</Version><SessionId>s</SessionId>"
         "<RejectCode>BadVersion</RejectCode></Join></Acknowledgement>",
         "AcknowledgementJoin", "5|1|s|NULL"},
        // Text that matches no value, a space included, reads as unknown.
        {"<Response><JoinConf><ResultCode> OK</ResultCode></JoinConf></Response>",
         "ResponseJoinConf", "-1"},
        {"<Command><Reset><ResetType>Reboot</ResetType></Reset></Command>", "CommandReset", "-1"},
        // So does a required value that never came.
        {"<Command><StopAlert/></Command>", "CommandStopAlert", "-1"},
        {"<Response><Connect><ConnectOk>TRUE</ConnectOk></Connect></Response>", "ResponseConnect",
         "true"},
        {"<Response><Connect><ConnectOk>tRuE</ConnectOk></Connect></Response>", "ResponseConnect",
         "true"},
        {"<Response><Connect><ConnectOk>1</ConnectOk></Connect></Response>", "ResponseConnect",
         "false"},
        {"<Response><Connect><ConnectOk>true\n</ConnectOk></Connect></Response>", "ResponseConnect",
         "false"},
        {"<Command><StartRing><Source> a b </Source><Duration>0x10</Duration></StartRing>"
         "</Command>",
         "CommandStartRing", " a b |16|NULL"},
        {"<Command><StartRing><Source>a</Source><Duration>010</Duration></StartRing></Command>",
         "CommandStartRing", "a|8|NULL"},
        {"<Command><StartRing><Source>a</Source><Duration>0</Duration></StartRing></Command>",
         "CommandStartRing", "a|0|NULL"},
        // Raw content of the router information, nested markup included.
        {"<Command><JoinConf><ConferenceId>c</ConferenceId><DisplayName>d</DisplayName>"
         "<Resume>true</Resume><RouterId>r</RouterId><RouterInfo><a x=\"1\">t</a></RouterInfo>"
         "</JoinConf></Command>",
         "CommandJoinConf", "c|d|true|r|NULL|<a x=\"1\">t</a>|NULL"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        Msg msg(Doc(c.body));
        ASSERT_TRUE(msg.ok);
        std::string shown;
        // The getter succeeds even when an enumeration reads as -1, unlike a required string that
        // is missing. A caller has to look for -1 itself.
        EXPECT_TRUE(FindGetter(c.getter).call(msg.get(), &shown)) << c.getter;
        EXPECT_EQ(c.shown, shown);
    }
}

// Base64 text that does not decode (a blank inside, a character outside the
// alphabet) leaves the payload present and empty, and the reader says so.
TEST_F(RavoMessage, MalformedBase64IsPresentAndEmpty)
{
    // In turn: a blank inside, a line break after the padding, and a character outside the
    // alphabet. Even the trailing line break makes the whole payload undecodable.
    for (const char* text : {"aGVs bG8=", "aGVsbG8=\n", "aGVs*G8="})
    {
        SCOPED_TRACE(text);
        // Listens to the XML parser's log, where the decoding error is written, and starts before
        // the message is built so that parsing is covered.
        qeltest::LogCapture log("QelXsdParser", {QEL_LOG_LEVEL_ERROR});
        Msg msg(Doc(std::string("<Response><AppMsg><ResultData>") + text +
                    "</ResultData></AppMsg></Response>"));
        ASSERT_TRUE(msg.ok);
        std::string shown;
        EXPECT_TRUE(FindGetter("ResponseAppMsg").call(msg.get(), &shown));
        // The brackets with nothing between them mean a payload that is present with no bytes; an
        // absent one would show as NULL.
        EXPECT_EQ("0|[]", shown);
        EXPECT_EQ(std::vector<std::string>{"Error while decoding base64Binary"}, log.Messages());
    }
}

TEST_F(RavoMessage, HeartbeatTimeoutReadsAtLeastTwenty)
{
    // The minimum applies to 1 through 19, which all read as 20 with a warning. Zero is exempt and
    // stays 0 without a warning, and 20 itself is already high enough.
    struct
    {
        const char* timeout;
        QelUint read;
        bool warned;
    } cases[] = {{"7", 20, true}, {"1", 20, true},   {"19", 20, true},
                 {"0", 0, false}, {"20", 20, false}, {"45", 45, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.timeout);
        // Version is the only string given, and the getter still succeeds; the other strings of
        // this message are optional.
        Msg msg(Doc(std::string("<Notification><Join><Version>1.6.2</Version><HeartbeatTimeout>") +
                    c.timeout + "</HeartbeatTimeout></Join></Notification>"));
        ASSERT_TRUE(msg.ok);
        // Created after the message: the value is raised, and the warning written, when the getter
        // is called and not while the document is read.
        RavoLog log;
        const QelString *version, *local, *session, *name, *tag, *external;
        // No row expects 99, so a getter that left the output untouched would fail the comparison.
        QelUint timeout = 99;
        ASSERT_TRUE(QelCsRavoMessageGetNotificationJoin(msg.get(), &version, &local, &session,
                                                        &name, &tag, &external, &timeout));
        EXPECT_EQ(c.read, timeout);
        std::vector<std::string> expected;
        // The warning quotes the value from the document, not the 20 that is returned.
        if (c.warned)
            expected.push_back(std::string("RavoMessageGetNotificationJoin heartbeatTimeout (") +
                               c.timeout + ") below min value (20), setting to min.");
        EXPECT_EQ(expected, log.Messages());
    }
}

// Documents written by Python's xml.etree: another prefix, a default
// namespace, none, a declaration, empty elements closed in the start tag.
TEST_F(RavoMessage, DocumentsOfAnotherWriter)
{
    // The shown texts follow the same form as for our own documents. The name Q&A <Room> cannot
    // stand unescaped in XML text, so the first row also proves that the escapes were resolved.
    struct
    {
        const char* file;
        const char* getter;
        const char* shown;
    } cases[] = {
        {"etree-prefix.xml", "CommandJoinConf",
         "conf-42|Q&A <Room>|false|r1|tls://router.example:443|NULL|"
         "[00617070ff]"},
        {"etree-none.xml", "AcknowledgementHeartbeat", "2"},
        {"etree-default.xml", "AcknowledgementHeartbeat", "2"},
        {"etree-declaration.xml", "AcknowledgementJoin", "1|1.6.2|s-1|NULL"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        // Read from a file as it stands, without Doc(), because the prefix, namespace and
        // declaration around the body are what is being tested.
        Msg msg(ReadFile(DataPath(c.file)));
        ASSERT_TRUE(msg.ok);
        std::string shown;
        EXPECT_TRUE(FindGetter(c.getter).call(msg.get(), &shown));
        EXPECT_EQ(c.shown, shown);
    }
}

// A message without unknown content reads and writes back to the same text.
TEST_F(RavoMessage, GoldensReadAndWriteBackUnchanged)
{
    for (const std::string& golden : CorpusFolder("Golden"))
    {
        SCOPED_TRACE(golden);
        Msg msg(golden);
        ASSERT_TRUE(msg.ok);
        QelString out;
        // The string has to be constructed before the encoder writes to it, and it is released by
        // hand at the end of each round.
        QelStringConstructDefault(&out, QelMallocAllocatorGet());
        ASSERT_TRUE(QelCsRavoParserMessageEncodeRoot(msg.m.root, true, false, &out));
        // Built from pointer and length, so every byte is compared. A golden document must
        // therefore be in exactly the form the encoder writes: equivalent XML with other spacing
        // or another prefix would read well and still fail here.
        EXPECT_EQ(golden, std::string(QelStringGetCStr(&out), QelStringGetLength(&out)));
        QelStringDestruct(&out);
    }
}

TEST_F(RavoMessage, DestructTwiceIsHarmless)
{
    // Uses the plain structure instead of Msg, so that the test itself decides how often the
    // message is destructed.
    QelCsRavoMessage m;
    const std::string text = ReadFile(GoldenPath("10-heartbeat-notification"));
    ASSERT_NE(nullptr, QelCsRavoMessageConstruct(&m, text.data(), text.size()));
    QelCsRavoMessageDestruct(&m);
    // The first call resets the root, so the second one meets a message that no longer holds a
    // document.
    EXPECT_EQ(nullptr, m.root);
    QelCsRavoMessageDestruct(&m);
    // A null message is accepted as well, and nothing happens.
    QelCsRavoMessageDestruct(nullptr);
}

} // namespace
