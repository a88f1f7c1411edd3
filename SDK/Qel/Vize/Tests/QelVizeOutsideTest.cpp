// What other tools and failing allocations say about the documents: every
// allocation refused in turn while reading and writing a rich document of
// each kind, xmllint over random documents, and Python's ElementTree reading
// the text carried in a notify and a generic command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelVizeTestFixture.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"

using vizetest::Encode;
using xmltest::Allocator;

namespace
{

// Checks the reader and writer against judges that share none of their code: an allocator that
// refuses one chosen call, xmllint, and Python's ElementTree. The random builders put XML together
// as plain strings, so their input does not depend on the writer under test. Each document then
// goes through Round, which reads it and writes it back in the long or the compact form. The
// builders share one generator through a pointer, so an extra draw in one of them changes the
// documents that follow.
class QelVizeOutside : public vizetest::Fixture
{
};

// A refused allocation anywhere in reading or writing is never a success
// with a document short of something, and leaves nothing behind. (A refused
// allocation that only reserves room ahead is no loss: the document is then
// complete.)
TEST_F(QelVizeOutside, EveryRefusedAllocationFailsReadOrWrite)
{
    for (size_t i = 0; i < vizetest::kRootCount; ++i)
    {
        const vizetest::Root& root = vizetest::Roots()[i];
        SCOPED_TRACE(root.name);
        std::string expected;
        // A run with the ordinary allocator gives the text that later runs must match. It also
        // shows that the document is accepted, so a failure below comes from the refused
        // allocation.
        ASSERT_TRUE(vizetest::Round(root, vizetest::RichDocument(i), true, Allocator(), &expected));
        size_t refusedRuns = 0;
        // The loop has no bound of its own and ends at the first pass in which nothing was
        // refused. If a run made 50 allocations, pass 51 would be that one.
        for (size_t failAt = 1;; ++failAt)
        {
            // A new allocator for each pass starts the call count and the list of live blocks
            // afresh.
            QelTestAllocator test;
            test.FailOnCall(failAt);
            std::string text;
            const bool ok =
                vizetest::Round(root, vizetest::RichDocument(i), true, test.Get(), &text);
            // Checked after successful and failed runs alike, since an error path has to release
            // what was built before the refusal.
            EXPECT_EQ(0u, test.LiveBlocks()) << "leak after allocation " << failAt << " failed";
            if (ok)
            {
                EXPECT_EQ(expected, text) << "allocation " << failAt << " failed";
            }
            else
            {
                ++refusedRuns;
            }
            // No refusal means failAt lies beyond the last allocation, so this pass was an
            // ordinary run and has to succeed.
            if (test.Failures() == 0)
            {
                EXPECT_TRUE(ok);
                break;
            }
            // EXPECT macros do not stop the test. Without this return, one leak could be reported
            // again for each later failAt. It leaves the whole test, so the remaining roots are
            // skipped too.
            if (::testing::Test::HasFailure())
                return;
        }
        // Guards against a test that proves nothing: if Round ignored the allocator it is given,
        // the first pass would see no refusal and the loop would end with a count of 0.
        EXPECT_GT(refusedRuns, 20u);
    }
}

// Random documents of each kind: random members, texts with every character
// that needs care, written in both forms; xmllint must accept them all and
// they must read back to the same text.
std::string RandomText(QelPseudoRandomGenerator* rng)
{
    // The piece "&amp;" is meant as five literal characters. Escaped turns it into "&amp;amp;",
    // which shows up a reader that decodes twice.
    static const char* const pieces[] = {"a", "<", "&", "\"",  ">",    "]]>",
                                         "'", " ", "é", "x y", "&amp;"};
    std::string text;
    // Gives 0 to 4 pieces, so empty texts and empty attribute values turn up regularly.
    const uint32_t n = QelPseudoRandomGeneratorGetUint32(rng) % 5;
    for (uint32_t i = 0; i < n; ++i)
        text += pieces[QelPseudoRandomGeneratorGetUint32(rng) % std::size(pieces)];
    return text;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: "<&" becomes
// "&lt;&amp;". Apostrophes stay as they are, so the result fits only attributes in double quotes.
// The bytes of "é" match none of the cases and pass through unchanged.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Builds one command around a randomly chosen body. The number n becomes the dialog id, which
// keeps the commands of one document distinct, and also names the extra element in the cLeave
// body.
std::string RandomCommand(QelPseudoRandomGenerator* rng, int n)
{
    // Gives a value from 0 to k - 1; k must not be 0.
    auto pick = [&](uint32_t k) { return QelPseudoRandomGeneratorGetUint32(rng) % k; };
    auto t = [&] { return Escaped(RandomText(rng)); };
    std::string body;
    // Draws 0 to 7: seven numbered bodies, with 7 falling to the default.
    switch (pick(8))
    {
    case 0:
        body = "<cJoin><c>" + t() + "</c>" + (pick(2) ? "<mid>" + t() + "</mid>" : "") +
               (pick(2) ? "<src><id>1</id><nm>" + t() + "</nm><type>video</type><en>true</en></src>"
                        : "") +
               "</cJoin>";
        break;
    case 1:
        body = "<cShow><sid>" + std::to_string(pick(1000)) + "</sid><state>on</state>" +
               (pick(2) ? "<p><fps>30</fps><ws><w>1</w><h>2</h></ws></p>" : "") + "</cShow>";
        break;
    case 2:
        body =
            "<cShowSel><vid policy=\"Show Self\"><gen id=\"" + std::to_string(pick(8)) +
            "\" state=\"off\"></gen></vid><aud><ct>2</ct><pl>loudestSpeaker</pl></aud></cShowSel>";
        break;
    case 3:
        body = "<noti><rsrc>" + t() + "</rsrc><pkg>mesh</pkg><evt>" + t() + "</evt><et>" + t() +
               "</et></noti>";
        break;
    case 4:
        body = "<genc protocol=\"" + t() + "\"" + (pick(2) ? " source=\"" + t() + "\"" : "") +
               "><cnt>" + t() + "</cnt></genc>";
        break;
    case 5:
        // Two rsrc elements in a row exercise a repeated member, and the second has fixed text.
        body = "<sub suppressIfMatch=\"" + t() + "\"><rsrc>" + t() + "</rsrc><rsrc>b</rsrc><pkg>" +
               t() + "</pkg><dur>9</dur></sub>";
        break;
    case 6:
        // With n = 2 the extra element is <x2 a="...">, so its tag name changes from command to
        // command.
        body = "<cLeave><c>" + t() + "</c><rsn>3</rsn><x" + std::to_string(n) + " a=\"" + t() +
               "\">" + t() + "</x" + std::to_string(n) + "></cLeave>";
        break;
    default:
        body = "<other k=\"" + t() + "\">" + t() + "</other>";
        break;
    }
    // The std::string around the choice is needed because two character pointers cannot be joined
    // with +.
    return "<command" + std::string(pick(2) ? " isFocus=\"true\"" : "") + "><dialogId><local>" +
           std::to_string(n) + "</local></dialogId>" +
           (pick(2) ? "<auth algorithm=\"" + t() + "\">" + t() + "</auth>" : "") + body +
           "</command>";
}

// The case numbers have to follow the order of Roots(), since the caller passes the index on. An
// index above 3 gets a mesh document, so a further kind would need its own case here.
std::string RandomDocument(QelPseudoRandomGenerator* rng, size_t root)
{
    auto pick = [&](uint32_t k) { return QelPseudoRandomGeneratorGetUint32(rng) % k; };
    auto t = [&] { return Escaped(RandomText(rng)); };
    std::string doc;
    switch (root)
    {
    case 0:
        doc = "<commands version=\"5\" u=\"" + t() + "\"><from>" + t() + "</from>";
        // One to four commands, never none, with dialog ids counting from 0.
        for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n; ++i)
            doc += RandomCommand(rng, i);
        return doc + "</commands>";
    case 1:
        doc = "<replies version=\"5\"><from>" + t() + "</from>";
        // About a third of the replies documents carry a version mismatch in place of the reply
        // list.
        if (pick(3) == 0)
            return doc + "<verMis id=\"" + t() + "\" currentVersion=\"4\"></verMis></replies>";
        for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; ++i)
            doc += "<reply result=\"200\"><dialogId><local>1</local></dialogId>" +
                   (pick(2) ? "<errorInfo>" + t() + "</errorInfo>" : std::string()) +
                   (pick(2) ? "<subAck><dur>5</dur></subAck>" : "<x>" + t() + "</x>") + "</reply>";
        return doc + "</replies>";
    case 2:
        doc = "<content status=\"full\" seqNo=\"" + std::to_string(pick(9)) + "\">";
        for (int i = 0, n = 1 + static_cast<int>(pick(3)); i < n; ++i)
            doc += "<p><uri>" + t() + "</uri><dt>" + t() + "</dt><c>" + t() +
                   "</c><dur>0</dur><evt>join</evt>" +
                   (pick(2) ? "<src id=\"1\" name=\"" + t() + "\" type=\"audio\"><prop><nm>" + t() +
                                  "</nm><val>" + t() + "</val></prop></src>"
                            : std::string()) +
                   "</p>";
        return doc + "</content>";
    case 3:
        doc = "<content><c>" + t() + "</c>";
        // Can run zero times, which leaves a document with the conference alone.
        for (int i = 0, n = static_cast<int>(pick(4)); i < n; ++i)
            doc += "<sp generation=\"" + std::to_string(i) + "\">" + t() + "</sp>";
        return doc + "</content>";
    default:
        doc = "<content status=\"partial\">";
        for (int i = 0, n = static_cast<int>(pick(3)); i < n; ++i)
            doc += "<p><id>" + t() + "</id>" + (pick(2) ? "<gw>" + t() + "</gw>" : std::string()) +
                   "<f><id>" + t() + "</id><ref>" + t() + "</ref><evt>join</evt><ct>" + t() +
                   "</ct></f><evt>add</evt></p>";
        return doc + "</content>";
    }
}

TEST_F(QelVizeOutside, XmllintAcceptsEveryWrittenDocument)
{
    QelPseudoRandomGenerator rng;
    QelPseudoRandomGeneratorConstruct(&rng, 30);
    std::vector<std::string> written;
    for (size_t root = 0; root < vizetest::kRootCount; ++root)
    {
        for (int i = 0; i < 40; ++i)
        {
            // The first of the 40 documents is the rich one, so each root has at least one
            // document with known content in the check.
            const std::string doc =
                i == 0 ? vizetest::RichDocument(root) : RandomDocument(&rng, root);
            for (bool compact : {false, true})
            {
                std::string text, again;
                ASSERT_TRUE(
                    vizetest::Round(vizetest::Roots()[root], doc, compact, Allocator(), &text))
                    << doc;
                // The written text is read and written once more in the same form. The comparison
                // is between two written texts, because the random input may differ from them in
                // layout or escaping without being wrong.
                ASSERT_TRUE(
                    vizetest::Round(vizetest::Roots()[root], text, compact, Allocator(), &again))
                    << text;
                EXPECT_EQ(text, again);
                written.push_back(text);
            }
        }
    }
    // The texts are collected first and handed over in one call, 80 for each root: 40 documents in
    // two forms.
    EXPECT_EQ("", xmltest::XmlLint(written, "vize_random"));
}

// The exact text a notify's "event" and a generic command's "content" carry
// is what a standard XML reader finds there, and the package document
// carried that way still reads with its own schema.
TEST_F(QelVizeOutside, ElementTreeReadsTheCarriedTexts)
{
    const std::string participant = vizetest::kRichParticipant;
    // Mixes markup characters, both kinds of quote, "]]>" and a literal "&amp;", which must come
    // back as five characters and not as "&".
    const std::string content = "a<b>&c\"d'e]]>f&amp;";

    QelProtocolDialogId dialog;
    QelProtocolDialogIdConstruct(&dialog, 1, Allocator());
    QelVizeNotify notify;
    ASSERT_NE(nullptr, QelVizeNotifyConstruct(&notify, "r", "participant", participant.c_str(), "e",
                                              Allocator()));
    QelVizeGenericCommand generic;
    ASSERT_NE(nullptr, QelVizeGenericCommandConstruct(&generic, content.c_str(), "P", Allocator()));
    QelVizeCommandBody bodies[2];
    QelVizeCommandBodyConstructNotify(&bodies[0], &notify, Allocator());
    QelVizeCommandBodyConstructGenericCommand(&bodies[1], &generic, Allocator());
    QelVizeCommand commands[2];
    QelVizeCommandConstruct(&commands[0], &dialog, &bodies[0], Allocator());
    QelVizeCommandConstruct(&commands[1], &dialog, &bodies[1], Allocator());
    QelVizeCommands doc;
    ASSERT_NE(nullptr, QelVizeCommandsConstruct(&doc, "U", commands, 2, 5, Allocator()));
    // Encode writes the compact tags unless told otherwise, and the paths in the script below
    // (noti/evt, genc/cnt) depend on that.
    const std::string text = Encode(QelVizeCommandsEncodeRoot, &doc);

    const std::string path = xmltest::WriteTestFile("carried.xml", text);
    ASSERT_FALSE(path.empty());
    const std::string eventPath = path + ".event", contentPath = path + ".content";
    // In ElementTree, text ends at the first child element, so carried markup that was not escaped
    // would come back cut short. The files are opened in binary mode so that no line ending is
    // translated.
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "open(sys.argv[2], 'wb').write(root.find('command/noti/evt').text.encode('utf-8'))\n"
        "open(sys.argv[3], 'wb').write(root.find('command/genc/cnt').text.encode('utf-8'))\n"
        "print('ok')\n";
    const std::string scriptPath = xmltest::WriteTestFile("carried.py", script);
    // "ok" is printed after both writes, so a missing element or a failed write cannot give this
    // output. With stderr merged in, the Python traceback appears in the failure message.
    ASSERT_EQ("ok\n", xmltest::CommandOutput("python3 " + scriptPath + " " + path + " " +
                                             eventPath + " " + contentPath + " 2>&1"));
    const std::string event = xmltest::ReadFile(eventPath);
    EXPECT_EQ(participant, event);
    EXPECT_EQ(content, xmltest::ReadFile(contentPath));

    // Our own reader agrees, and the recovered package parses.
    QelVizeCommands* back =
        QelVizeCommandsCreateFromXmlWithLength(text.data(), text.size(), Allocator());
    // The writer made this text too, so agreement here alone could hide an error common to both
    // sides; the Python result above rules that out.
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ(participant.c_str(),
                 QelVizeNotifyGetEvent(QelVizeCommandGetNotify(&back->command.begin[0])));
    EXPECT_STREQ(content.c_str(), QelVizeGenericCommandGetContent(
                                      QelVizeCommandGetGenericCommand(&back->command.begin[1])));
    QelVizeCommandsDestroy(back);
    // Parses the bytes Python wrote out, not the string the test started from, so the package has
    // made the whole trip through the other reader.
    QelPartPkgParticipantPackage* package = QelPartPkgParticipantPackageCreateFromXmlWithLength(
        event.data(), event.size(), Allocator());
    ASSERT_NE(nullptr, package);
    EXPECT_EQ(2u, QelVector_QelPartPkgParticipantSize(&package->participant));
    QelPartPkgParticipantPackageDestroy(package);

    // Taken down from the outside in: the document, each command before its body, then the
    // payloads and the dialog id they were built from. These objects are locals and are
    // destructed, while the two that the reader created are destroyed.
    QelVizeCommandsDestruct(&doc);
    for (int i = 0; i < 2; ++i)
    {
        QelVizeCommandDestruct(&commands[i]);
        QelVizeCommandBodyDestruct(&bodies[i]);
    }
    QelVizeGenericCommandDestruct(&generic);
    QelVizeNotifyDestruct(&notify);
    QelProtocolDialogIdDestruct(&dialog);
}

} // namespace
