// The presence model, the presence document and the conversions between
// them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "QelPresence.h"
#include "QelPresencePackage.h"
#include "QelProtocolTranslation.h"
#include "QelSignalingTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace
{

// Writes the presence as XML text and fails the test if encoding reports an error. The prefixed
// root with its xmlns declaration appears only when asked for.
std::string Encoded(const QelPresencePackagePresence* presence, bool withNamespace = false)
{
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    EXPECT_TRUE(QelPresencePackagePresenceEncodeRoot(presence, withNamespace, false, &out));
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// Copies by length and not up to the first zero byte, so a comparison covers the whole string.
std::string Text(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// A vector of strings for the calls that take note texts.
struct Texts
{
    // Filled in the order of the initializer list and released by the destructor. Calls that
    // receive it must copy what they keep.
    QelVector_QelString v;
    Texts(QelAllocator* a, std::initializer_list<const char*> texts)
    {
        QelVector_QelStringConstructDefault(&v, a);
        for (const char* t : texts)
        {
            QelString s;
            QelStringConstructCStr(&s, t, a);
            QelVector_QelStringPushBack(&v, &s);
            QelStringDestruct(&s);
        }
    }
    ~Texts() { QelVector_QelStringDestruct(&v); }
};

// One string that lives for a scope, for calls that take a QelString pointer.
struct Str
{
    QelString s;
    Str(const char* text, QelAllocator* a) { QelStringConstructCStr(&s, text, a); }
    ~Str() { QelStringDestruct(&s); }
};

// ---------------------------------------------------------------- model

TEST(QelPresenceStatusTest, BuildsContactsAndNotes)
{
    // Declared first so that it is destroyed last, after the Str and Texts objects below have
    // returned their memory to it.
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelPresenceStatus status;
    QelPresenceStatusConstructDefault(&status, a);
    EXPECT_STREQ("", QelPresenceStatusGetEntityCStr(&status));
    EXPECT_EQ(0u, QelVector_QelPresenceContactSize(QelPresenceStatusGetContact(&status)));
    EXPECT_EQ(0u, QelVector_QelPresenceNoteSize(&status.notes));

    Str id("c1", a), address("ravu:bob@host", a);
    Texts none(a, {}), two(a, {"Away", "Back soon"});
    // Success is reported by returning the status itself. Each text in the vector becomes one note
    // with the given language.
    ASSERT_EQ(&status, QelPresenceStatusAddContact(&status, &id.s, true, &address.s, 5, &two.v,
                                                   QEL_PRESENCE_LANG_EN));
    // The same id is added again on purpose: contacts are appended, not merged by id, and an empty
    // text vector gives a contact without notes.
    ASSERT_EQ(&status, QelPresenceStatusAddContact(&status, &id.s, false, &address.s, 0, &none.v,
                                                   QEL_PRESENCE_LANG_OTHER));
    const QelPresenceContact* first = QelVector_QelPresenceContactAtConst(&status.contacts, 0);
    EXPECT_TRUE(QelPresenceContactGetOnline(first));
    EXPECT_EQ("ravu:bob@host",
              Text(QelPresenceAddressGetAddress(QelPresenceContactGetAddress(first))));
    EXPECT_EQ(5, QelPresenceAddressGetPriority(QelPresenceContactGetAddress(first)));
    ASSERT_EQ(2u, QelVector_QelPresenceNoteSize(QelPresenceContactGetNotes(first)));
    const QelPresenceNote* note = QelVector_QelPresenceNoteAtConst(&first->notes, 1);
    EXPECT_EQ("Back soon", Text(QelPresenceNoteGetNote(note)));
    EXPECT_EQ(QEL_PRESENCE_LANG_EN, QelPresenceNoteGetLang(note));
    // Adding a contact leaves its timestamp empty. It is filled by a setter or when the status is
    // converted to a document.
    EXPECT_EQ("", Text(QelPresenceContactGetTimeStamp(first)));
    EXPECT_EQ("c1", Text(QelPresenceContactGetId(first)));
    const QelPresenceContact* second = QelVector_QelPresenceContactAtConst(&status.contacts, 1);
    EXPECT_EQ(0u, QelVector_QelPresenceNoteSize(QelPresenceContactGetNotes(second)));

    ASSERT_EQ(&status, QelPresenceStatusAddNoteCStr(&status, "old", 0));
    // Replaces the notes instead of adding to them: one old note and two new texts give 2, not 3.
    ASSERT_EQ(&status, QelPresenceStatusSetNotes(&status, &two.v, QEL_PRESENCE_LANG_EN));
    EXPECT_EQ(2u, QelVector_QelPresenceNoteSize(&status.notes));
    // An empty vector is a valid replacement and clears the notes.
    ASSERT_EQ(&status, QelPresenceStatusSetNotes(&status, &none.v, 0));
    EXPECT_EQ(0u, QelVector_QelPresenceNoteSize(&status.notes));

    QelPresenceStatus copy;
    ASSERT_NE(nullptr, QelPresenceStatusConstructCopy(&copy, &status));
    EXPECT_TRUE(QelPresenceStatusEqual(&copy, &status));
    // Changes one field deep inside the copy. The two then differ, so the timestamp counts in
    // equality and the copy shares no contact with the original.
    QelPresenceContactSetTimestamp(&copy.contacts.begin[1], "2024-01-01 00:00:00.000");
    EXPECT_FALSE(QelPresenceStatusEqual(&copy, &status));
    QelPresenceStatusDestruct(&copy);

    // Equal content built with another allocator is another status.
    QelPresenceStatus other;
    QelPresenceStatusConstructCopy(&other, &status);
    // Only the pointer is swapped, to show that equality looks at the allocator as well as at the
    // content.
    other.allocator = xmltest::Allocator();
    EXPECT_FALSE(QelPresenceStatusEqual(&other, &status));
    // Must be put back before the destruct, so that the memory returns to the allocator it came
    // from.
    other.allocator = a;
    QelPresenceStatusDestruct(&other);
    QelPresenceStatusDestruct(&status);
}

TEST(QelPresenceStatusTest, EntityIsTheUriText)
{
    QelUri uri;
    ASSERT_NE(nullptr, QelUriConstructCStr(&uri, "ravu:alice@example.com", xmltest::Allocator()));
    QelPresenceStatus status;
    ASSERT_NE(nullptr, QelPresenceStatusConstruct(&status, &uri, xmltest::Allocator()));
    QelString expected;
    QelStringConstructDefault(&expected, xmltest::Allocator());
    // The expected text is produced by the URI itself, so the test does not depend on how a URI is
    // written out.
    QelUriAsString(&uri, &expected);
    EXPECT_STREQ(QelStringGetCStr(&expected), QelPresenceStatusGetEntityCStr(&status));
    // Without this check, two empty strings would pass the comparison above.
    EXPECT_NE(0u, QelStringGetLength(QelPresenceStatusGetEntity(&status)));
    QelStringDestruct(&expected);
    QelPresenceStatusDestruct(&status);
    QelUriDestruct(&uri);
}

TEST(QelPresenceStatusTest, FailedCopiesLeaveTheStatusUnchanged)
{
    // The callback returns true only when every step worked. A step that fails is followed by a
    // check that the status still holds what it held before.
    ExpectEveryAllocationFailureReported(
        [](QelAllocator* a)
        {
            QelPresenceStatus status;
            QelPresenceStatusConstructDefault(&status, a);
            bool ok = QelPresenceStatusAddNoteCStr(&status, "n", 1) != nullptr;
            // Taken before the later steps, to compare with after a failed replacement.
            const size_t notes = QelVector_QelPresenceNoteSize(&status.notes);
            {
                // The inputs come from the ordinary allocator, so that the failures fall on the
                // status's own allocations and not on the arguments.
                Str id("id", xmltest::Allocator()), address("sip:a", xmltest::Allocator());
                Texts texts(xmltest::Allocator(), {"x", "y", "z"});
                if (ok)
                {
                    ok = QelPresenceStatusAddContact(&status, &id.s, true, &address.s, 1, &texts.v,
                                                     1) != nullptr;
                    if (!ok)
                    {
                        // A failure halfway, for example at the second of the three notes, must
                        // not leave a partly built contact in the list.
                        EXPECT_EQ(0u, QelVector_QelPresenceContactSize(&status.contacts));
                    }
                }
                if (ok)
                {
                    ok = QelPresenceStatusSetNotes(&status, &texts.v, 0) != nullptr;
                    if (!ok)
                    {
                        // The old notes have to survive until the new ones are complete. Clearing
                        // them first would leave 0 here instead of the earlier count.
                        EXPECT_EQ(notes, QelVector_QelPresenceNoteSize(&status.notes));
                    }
                }
            }
            QelPresenceStatus copy;
            if (ok)
            {
                // The copy is destructed only if it was constructed, so the constructor cleans up
                // after its own failure.
                ok = QelPresenceStatusConstructCopy(&copy, &status) != nullptr;
                if (ok)
                    QelPresenceStatusDestruct(&copy);
            }
            QelPresenceStatusDestruct(&status);
            return ok;
        });
}

// ---------------------------------------------------------------- document

TEST(QelPresencePackageTest, WritesOnlyWhatIsPresent)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelPresencePackagePresence presence;
    QelPresencePackagePresenceConstruct(&presence, "ravu:a@b", a);
    // Without tuples or notes just the root with its entity is written, with a separate end tag
    // and not in the short form.
    const std::string empty = Encoded(&presence);
    EXPECT_EQ("<content entity=\"ravu:a@b\"></content>", empty);

    QelPresencePackageStatus status;
    QelPresencePackageStatusConstruct(&status, a);
    QelPresencePackageTuple tuple;
    // The id contains an ampersand to check that attribute values are escaped: t&1 is written as
    // t&amp;1.
    QelPresencePackageTupleConstruct(&tuple, &status, "t&1", a);
    QelPresencePackageContact contact;
    QelPresencePackageContactConstruct(&contact, "ravu:c@d", a);
    // The contact has no priority set, so the expected text shows no priority attribute. In the
    // same way, a status without a basic value gives an empty element.
    QelPresencePackageTupleSetContact(&tuple, &contact);
    QelVector_QelPresencePackageTuple tuples;
    QelVector_QelPresencePackageTupleConstructDefault(&tuples, a);
    QelVector_QelPresencePackageTuplePushBack(&tuples, &tuple);
    // The locals stay owned by the test and are destructed below, apart from what the presence
    // holds.
    QelPresencePackagePresenceSetTuple(&presence, &tuples);
    const std::string bare = Encoded(&presence);
    EXPECT_EQ("<content entity=\"ravu:a@b\"><tuple id=\"t&amp;1\"><status></status>"
              "<contact>ravu:c@d</contact></tuple></content>",
              bare);
    // The prefix goes on the root element alone. Its children are written exactly as in the plain
    // form.
    const std::string namespaced = Encoded(&presence, true);
    EXPECT_EQ("<QelPresencePackage:content xmlns:QelPresencePackage=\"" QELPRESENCEPACKAGE_NAMESPACE
              "\" entity=\"ravu:a@b\"><tuple id=\"t&amp;1\"><status></status>"
              "<contact>ravu:c@d</contact></tuple></QelPresencePackage:content>",
              namespaced);
    EXPECT_EQ("", xmltest::XmlLint({empty, bare, namespaced}, "presence"));

    QelVector_QelPresencePackageTupleDestruct(&tuples);
    QelPresencePackageContactDestruct(&contact);
    QelPresencePackageTupleDestruct(&tuple);
    QelPresencePackageStatusDestruct(&status);
    QelPresencePackagePresenceDestruct(&presence);
}

TEST(QelPresencePackageTest, BasicStatusTexts)
{
    EXPECT_STREQ("closed", QelPresencePackageBasicToCStr(QELPRESENCEPACKAGEBASIC_closed));
    EXPECT_STREQ("open", QelPresencePackageBasicToCStr(QELPRESENCEPACKAGEBASIC_open));
    // Only closed and open have texts, so a number outside them gives this fixed string instead of
    // null.
    EXPECT_STREQ("ERROR!", QelPresencePackageBasicToCStr(2));
    QelString out;
    QelStringConstructDefault(&out, xmltest::Allocator());
    // The encoder treats an unknown value differently from the text function above: it writes the
    // element but leaves it empty.
    const QelPresencePackageBasic unknown = 7;
    QelPresencePackageBasicEncode(&unknown, "basic", "", "", false, &out);
    EXPECT_STREQ("<basic></basic>", QelStringGetCStr(&out));
    QelStringDestruct(&out);

    // A basic status that is neither text still counts as present.
    QelPresencePackagePresence* p = QelPresencePackagePresenceCreateFromXml(
        "<content entity=\"e\"><tuple id=\"1\"><status><basic>busy</basic></status></tuple>"
        "</content>",
        xmltest::Allocator());
    // An unknown text does not make parsing fail. It yields a basic value that matches neither
    // constant, so code that tests only for open treats it like closed.
    ASSERT_NE(nullptr, p);
    // The tuple and the basic value point into p, so they may be used only until p is destroyed.
    QelPresencePackageTuple* tuple = QelVector_QelPresencePackageTupleAt(&p->tuple, 0);
    const QelPresencePackageBasic* basic =
        QelPresencePackageStatusGetBasic(QelPresencePackageTupleGetStatus(tuple));
    ASSERT_NE(nullptr, basic);
    EXPECT_NE(QELPRESENCEPACKAGEBASIC_open, *basic);
    EXPECT_NE(QELPRESENCEPACKAGEBASIC_closed, *basic);
    QelPresencePackagePresenceDestroy(p);

    // The entity is required.
    EXPECT_EQ(nullptr,
              QelPresencePackagePresenceCreateFromXml("<content></content>", xmltest::Allocator()));
}

// ---------------------------------------------------------------- translation

TEST(QelPresenceTranslationTest, StatusToDocumentStampsEveryContact)
{
    QelTestAllocator test;
    QelAllocator* a = test.Get();
    QelPresenceStatus status;
    QelPresenceStatusConstructDefault(&status, a);
    // The entity is set directly on the field, as the default constructor leaves it empty and no
    // URI is at hand.
    QelStringAssignCStr(&status.entity, "ravu:alice@example.com");
    Str c1("c1", a), c2("c2", a), address1("ravu:alice@10.0.0.1", a), address2("ravu:alice@pc", a);
    Texts away(a, {"Away"}), none(a, {});
    QelPresenceStatusAddContact(&status, &c1.s, true, &address1.s, 10, &away.v,
                                QEL_PRESENCE_LANG_EN);
    QelPresenceStatusAddContact(&status, &c2.s, false, &address2.s, 0, &none.v,
                                QEL_PRESENCE_LANG_OTHER);

    QelPresencePackagePresence presence;
    // Starts with an empty entity, which the conversion replaces with that of the status.
    QelPresencePackagePresenceConstruct(&presence, "", a);
    // The conversion also changes its source: it writes the timestamp into the contacts of the
    // status.
    ASSERT_TRUE(QelPresenceStatusToPresencePackage(&status, &presence));

    // Both contacts in the status carry the one timestamp of the document.
    const std::string stamp = Text(&status.contacts.begin[0].timestamp);
    // The time is taken while the test runs, so its form is checked here and the actual text is
    // reused in the expected document below.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << stamp;
    EXPECT_EQ(stamp, Text(&status.contacts.begin[1].timestamp));

    const std::string text = Encoded(&presence);
    // Online true becomes open and false becomes closed. The priority is written even when it is
    // 0, unlike in a document whose contact had none set, and the contact without notes gets no
    // note element.
    EXPECT_EQ("<content entity=\"ravu:alice@example.com\">"
              "<tuple id=\"c1\"><status><basic>open</basic></status>"
              "<contact priority=\"10\">ravu:alice@10.0.0.1</contact>"
              "<note lang=\"en\">Away</note><timestamp>" +
                  stamp +
                  "</timestamp></tuple>"
                  "<tuple id=\"c2\"><status><basic>closed</basic></status>"
                  "<contact priority=\"0\">ravu:alice@pc</contact><timestamp>" +
                  stamp + "</timestamp></tuple></content>",
              text);
    EXPECT_EQ("", xmltest::XmlLint({text}, "published"));

    // And back: the same status.
    QelPresenceStatus back;
    // Uses the allocator of status, because equality compares allocators too.
    QelPresenceStatusConstructDefault(&back, a);
    ASSERT_TRUE(QelPresencePackageToPresenceStatus(&presence, &back));
    // Holds for the timestamps as well, since the first conversion stamped status with the values
    // that stand in the document.
    EXPECT_TRUE(QelPresenceStatusEqual(&back, &status));
    QelPresenceStatusDestruct(&back);

    QelPresencePackagePresenceDestruct(&presence);
    QelPresenceStatusDestruct(&status);
}

// Out of memory anywhere in either conversion: no crash, nothing left
// behind, and a conversion that reports success leaves a readable document.
TEST(QelPresenceTranslationTest, AllocationFailuresLeaveNothingBehind)
{
    // Moves the failure one allocation further on each pass. If the sequence needs n allocations,
    // pass n + 1 meets no failure and ends the loop.
    for (size_t failAt = 1;; ++failAt)
    {
        QelTestAllocator test;
        QelAllocator* a = test.Get();
        test.FailOnCall(failAt);
        QelPresenceStatus status;
        QelPresenceStatusConstructDefault(&status, a);
        // The arguments use another allocator, so that they neither fail nor shift the count.
        Str id("c1", xmltest::Allocator()), address("ravu:a@b", xmltest::Allocator());
        Texts notes(xmltest::Allocator(), {"Away", "Busy"});
        // The results are ignored on purpose: whatever state a failed call leaves must still work
        // in the conversions that follow.
        QelPresenceStatusAddContact(&status, &id.s, true, &address.s, 1, &notes.v, 1);
        QelPresenceStatusAddNoteCStr(&status, "n", 0);
        QelPresencePackagePresence presence;
        QelPresencePackagePresenceConstruct(&presence, "", a);
        // Success promises a document that can be read again. The content is not compared, because
        // an earlier failed call may have left out a contact or a note.
        if (QelPresenceStatusToPresencePackage(&status, &presence))
        {
            const std::string text = Encoded(&presence);
            QelPresencePackagePresence* read =
                QelPresencePackagePresenceCreateFromXml(text.c_str(), xmltest::Allocator());
            EXPECT_NE(nullptr, read) << text;
            QelPresencePackagePresenceDestroy(read);
        }
        QelPresenceStatus back;
        QelPresenceStatusConstructDefault(&back, a);
        // Runs even if the first conversion failed, so a presence that was filled only in part is
        // converted as well.
        QelPresencePackageToPresenceStatus(&presence, &back);
        QelPresenceStatusDestruct(&back);
        QelPresencePackagePresenceDestruct(&presence);
        QelPresenceStatusDestruct(&status);
        // Checked after everything is destructed, so that the last, undisturbed pass is also
        // carried through to its end.
        if (test.Failures() == 0)
            break;
    }
}

TEST(QelPresenceTranslationTest, DocumentToStatus)
{
    struct Case
    {
        const char* what;
        const char* document;
        std::vector<std::string> contacts; // "online|address|priority|notes|timestamp|id"
        std::vector<std::string> notes;    // "text|lang"; "kept" keeps the old notes
    };
    // In the second row only the exact text "en" gives language 1, while "EN" and a missing lang
    // give 0. The contact "1|ravu:x|3|||x" is online with priority 3 and has empty notes and
    // timestamp. In the third row the missing basic and contact elements give online 0, an empty
    // address and priority 0, and the note reads "n/1".
    const Case cases[] = {
        {"no tuples, no notes: contacts emptied, notes untouched",
         "<content entity=\"e\"></content>",
         {},
         {"kept"}},
        {"a tuple without note and a note without lang",
         "<content entity=\"e\"><tuple id=\"x\"><status><basic>open</basic></status>"
         "<contact priority=\"3\">ravu:x</contact></tuple><note>hi</note>"
         "<note lang=\"EN\">case</note><note lang=\"en\">yes</note></content>",
         {"1|ravu:x|3|||x"},
         {"hi|0", "case|0", "yes|1"}},
        {"no basic is offline; no contact element gives an empty address",
         "<content entity=\"e\"><tuple id=\"y\"><status></status><note lang=\"en\">n</note>"
         "<timestamp>t1</timestamp></tuple></content>",
         {"0||0|n/1|t1|y"},
         {"kept"}},
    };
    for (const Case& c : cases)
    {
        // Adds the case's description to failure messages from this pass.
        SCOPED_TRACE(c.what);
        QelPresencePackagePresence* p =
            QelPresencePackagePresenceCreateFromXml(c.document, xmltest::Allocator());
        ASSERT_NE(nullptr, p);
        QelTestAllocator test;
        QelPresenceStatus status;
        QelPresenceStatusConstructDefault(&status, test.Get());
        Str old("c", test.Get()), address("a", test.Get());
        // The status starts with a note and a contact, so that replaced, emptied and untouched
        // lists can be told apart. A document without tuples empties the contacts, but one without
        // notes keeps the old notes.
        QelPresenceStatusAddNoteCStr(&status, "previous", 1);
        // Null is accepted for the note texts and means no notes.
        QelPresenceStatusAddContact(&status, &old.s, true, &address.s, 1, nullptr, 0);
        ASSERT_TRUE(QelPresencePackageToPresenceStatus(p, &status));
        EXPECT_STREQ("e", QelPresenceStatusGetEntityCStr(&status));

        std::vector<std::string> contacts;
        for (const QelPresenceContact* k = status.contacts.begin; k != status.contacts.end; ++k)
        {
            std::string notes;
            // Notes are joined without a separator, which stays readable because no contact in the
            // table has more than one.
            for (const QelPresenceNote* n = k->notes.begin; n != k->notes.end; ++n)
                notes += Text(&n->note) + "/" + std::to_string(n->lang);
            contacts.push_back(std::to_string(k->online) + "|" + Text(&k->address.address) + "|" +
                               std::to_string(k->address.priority) + "|" + notes + "|" +
                               Text(&k->timestamp) + "|" + Text(&k->id));
        }
        EXPECT_EQ(c.contacts, contacts);
        std::vector<std::string> notes;
        for (const QelPresenceNote* n = status.notes.begin; n != status.notes.end; ++n)
            notes.push_back(Text(&n->note) + "|" + std::to_string(n->lang));
        // The marker "kept" stands for the note added above, whose text is previous and whose
        // language is 1. Reading c.notes[0] requires at least one entry in every row.
        EXPECT_EQ(c.notes[0] == "kept" ? std::vector<std::string>{"previous|1"} : c.notes, notes);
        QelPresenceStatusDestruct(&status);
        QelPresencePackagePresenceDestroy(p);
    }
}

} // namespace
