// Generated operations beyond the records: numbered choice constructors,
// per-type vector encoders, the built-in validators and print functions, and
// what parsing and encoding do when memory runs out.
#include <gtest/gtest.h>

#include <string>

#include "QelXmlWriter.h"
#include "QelXsdParser.h"
#include "QelXsdSample.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"
#include "XmlTestSupport.h"

using xmltest::Allocator;

namespace
{

// Copies by length, so a NUL inside the string does not end the copy.
std::string Str(const QelString* s)
{
    return std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// Mixes attributes, nested and repeated elements, text with a reference and unknown elements, so
// that many kinds of allocation are met. The "cmd" element is held in the same vector as the three
// "command" elements, which makes four items.
constexpr const char kCommands[] =
    "<commands version=\"1\" atomic=\"GUEST\"><from>sip:me</from><flag>true</flag>"
    "<blob>AAEC</blob><command isFocus=\"true\" z=\"1\"><dialogId><local>L1</local></dialogId>"
    "<auth>A</auth><note>hi</note></command>"
    "<cmd><dialogId><local>L2</local><remote>R2</remote></dialogId><c>1</c><c>2</c></cmd>"
    "<command><dialogId><local>L3</local></dialogId><label lang=\"en\" kind=\"PORTAL\">x &lt; "
    "y</label></command>"
    "<command><dialogId><local>L4</local></dialogId><foo>raw</foo><bar/></command>"
    "<extra>kept</extra></commands>";

// Turns a parsed document back into text, so that two documents can be compared as strings. It
// uses the ordinary allocator even when the document came from a failing one.
std::string Encode(const QelXsdSampleCommands* c)
{
    QelString out;
    QelStringConstructDefault(&out, Allocator());
    EXPECT_TRUE(QelXsdSampleCommandsEncodeRoot(c, false, false, &out));
    std::string text = Str(&out);
    QelStringDestruct(&out);
    return text;
}

TEST(QelXsdGeneratedOps, NumberedChoiceConstructorsSelectByPosition)
{
    // The number in a constructor's name counts from 0 while the selector counts from 1, so
    // Construct0 gives 1 and Construct3 gives 4. Each body holds a copy and leaves its source
    // alone: the text goes into a body and later into a vector. The same storage is used for every
    // body, so each one is destructed before the next is constructed.
    QelString text;
    QelStringConstructCStr(&text, "hello", Allocator());
    QelXsdSampleBody body;
    ASSERT_NE(QelXsdSampleBodyConstruct0(&body, &text, Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 1);
    EXPECT_STREQ(QelXsdSampleBodyGetNote(&body), "hello");
    QelXsdSampleBodyDestruct(&body);

    QelVector_QelUint counts;
    QelVector_QelUintConstructDefault(&counts, Allocator());
    QelUint values[] = {7, 9};
    for (QelUint v : values)
        ASSERT_TRUE(QelVector_QelUintPushBack(&counts, &v));
    ASSERT_NE(QelXsdSampleBodyConstruct1(&body, &counts, Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 2);
    ASSERT_NE(QelXsdSampleBodyGetCounts(&body), nullptr);
    EXPECT_EQ(QelVector_QelUintSize(QelXsdSampleBodyGetCounts(&body)), 2u);
    QelXsdSampleBodyDestruct(&body);

    QelXsdSampleLabel label;
    QelXsdSampleLabelConstruct(&label, "tag", Allocator());
    ASSERT_NE(QelXsdSampleBodyConstruct2(&body, &label, Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 3);
    EXPECT_STREQ(QelXsdSampleLabelGetBase_(QelXsdSampleBodyGetLabel(&body)), "tag");
    QelXsdSampleBodyDestruct(&body);
    QelXsdSampleLabelDestruct(&label);

    QelVector_QelString raw;
    QelVector_QelStringConstructDefault(&raw, Allocator());
    ASSERT_TRUE(QelVector_QelStringPushBack(&raw, &text));
    ASSERT_NE(QelXsdSampleBodyConstruct3(&body, &raw, Allocator()), nullptr);
    EXPECT_EQ(QelXsdSampleBodyGetSelector(&body), 4);
    QelXsdSampleBodyDestruct(&body);
    QelVector_QelStringDestruct(&raw);
    QelVector_QelUintDestruct(&counts);

    // A copy that cannot be made gives NULL.
    QelTestAllocator failing;
    // No body exists after this failure, so there is none to destruct.
    failing.FailAlways();
    EXPECT_EQ(QelXsdSampleBodyConstruct0(&body, &text, failing.Get()), nullptr);
    QelStringDestruct(&text);
}

TEST(QelXsdGeneratedOps, VectorEncoderWritesEachItemAndFailsWithOne)
{
    QelXsdSampleCommands* c = QelXsdSampleCommandsCreateFromXml(kCommands, Allocator());
    ASSERT_NE(c, nullptr);
    const QelVector_QelXsdSampleCommand* commands = QelXsdSampleCommandsGetCommand(c);
    ASSERT_NE(commands, nullptr);
    ASSERT_EQ(QelVector_QelXsdSampleCommandSize(commands), 4u);

    QelString all, each;
    QelStringConstructDefault(&all, Allocator());
    QelStringConstructDefault(&each, Allocator());
    // The vector encoder adds nothing around or between the items, so its output equals the items
    // encoded one after another.
    ASSERT_TRUE(QelVectorQelXsdSampleCommandEncode(commands, "command", "", "", false, &all));
    for (const QelXsdSampleCommand* item = commands->begin; item != commands->end; ++item)
        ASSERT_TRUE(QelXsdSampleCommandEncode(item, "command", "", "", false, &each));
    EXPECT_EQ(Str(&all), Str(&each));

    // An output that cannot grow past the first item fails the whole vector.
    QelTestAllocator budget;
    QelString small;
    QelStringConstructDefault(&small, budget.Get());
    // The budget is set from the length of the complete output, a third of it, so it runs out
    // before the four items are written.
    budget.SetBudget(QelStringGetLength(&each) / 3);
    EXPECT_FALSE(QelVectorQelXsdSampleCommandEncode(commands, "command", "", "", false, &small));
    QelStringDestruct(&small);

    QelStringDestruct(&all);
    QelStringDestruct(&each);
    QelXsdSampleCommandsDestroy(c);
}

TEST(QelXsdGeneratedOps, BuiltInValidatorsAndPrintFunctions)
{
    const QelInt i = -5;
    const QelUint u = 4294967295u;
    const QelBool yes = true, no = false;
    // A byte of 2 is neither false nor true, and the validator has to refuse it.
    unsigned char two = 2;
    EXPECT_TRUE(QelXsdValidate_QelInt(nullptr, &i));
    EXPECT_TRUE(QelXsdValidate_QelUint(nullptr, &u));
    EXPECT_TRUE(QelXsdValidate_QelBool(nullptr, &yes));
    EXPECT_FALSE(QelXsdValidate_QelBool(nullptr, &two));
    QelString s;
    QelStringConstructDefault(&s, Allocator());
    EXPECT_TRUE(QelXsdValidate_QelString(nullptr, &s));
    QelDataBuffer b;
    QelDataBufferConstruct(&b, 0, Allocator());
    EXPECT_TRUE(QelXsdValidate_QelDataBuffer(nullptr, &b));
    QelDataBufferDestruct(&b);

    // The print functions append and return the string they were given, so the four results run
    // together: "-5", "4294967295", "true", "false".
    EXPECT_EQ(QelXsdParserPrintToString_QelInt(&i, &s), &s);
    EXPECT_EQ(QelXsdParserPrintToString_QelUint(&u, &s), &s);
    EXPECT_EQ(QelXsdParserPrintToString_QelBool(&yes, &s), &s);
    EXPECT_EQ(QelXsdParserPrintToString_QelBool(&no, &s), &s);
    EXPECT_EQ(Str(&s), "-54294967295truefalse");
    QelStringDestruct(&s);

    QelTestAllocator failing;
    QelString none;
    QelStringConstructDefault(&none, failing.Get());
    // Failure is switched on after construction, so it is the printing that runs out of memory and
    // returns null.
    failing.FailAlways();
    EXPECT_EQ(QelXsdParserPrintToString_QelUint(&u, &none), nullptr);
    QelStringDestruct(&none);
}

// Whatever allocation fails, a parse either fails or gives the whole
// document: never a success with an element, item, attribute or text lost.
TEST(QelXsdGeneratedOps, ParseNeverSucceedsWithSomethingMissing)
{
    QelXsdSampleCommands* reference = QelXsdSampleCommandsCreateFromXml(kCommands, Allocator());
    ASSERT_NE(reference, nullptr);
    const std::string expected = Encode(reference);
    QelXsdSampleCommandsDestroy(reference);

    size_t failed = 0;
    // Fails a different allocation each round. A parse that still returns a document is encoded
    // and compared with the complete one, so a lost piece shows up as different text. The loop
    // ends only after a round without a failure, which also checks the plain successful parse.
    for (size_t n = 1;; ++n)
    {
        QelTestAllocator test;
        test.FailOnCall(n);
        QelXsdSampleCommands* c = QelXsdSampleCommandsCreateFromXml(kCommands, test.Get());
        if (c != nullptr)
        {
            EXPECT_EQ(Encode(c), expected) << "allocation " << n << " failed and was lost";
            QelXsdSampleCommandsDestroy(c);
        }
        else
        {
            ++failed;
        }
        if (test.Failures() == 0)
            break; // the document needs fewer allocations than n
    }
    // Shows that many of the rounds really ended in a refused parse.
    EXPECT_GT(failed, 10u);
}

// Whatever allocation of the output fails, an encode either fails or writes
// the whole document.
TEST(QelXsdGeneratedOps, EncodeNeverSucceedsWithSomethingMissing)
{
    QelXsdSampleCommands* c = QelXsdSampleCommandsCreateFromXml(kCommands, Allocator());
    ASSERT_NE(c, nullptr);
    const std::string expected = Encode(c);
    // Tries every budget from nothing to just past the length of the whole output. The document is
    // parsed once with the ordinary allocator, so only the output can run short. Failure is
    // allowed at any budget, but success has to come with the full text.
    for (size_t budget = 0; budget <= expected.size() + 1; ++budget)
    {
        QelTestAllocator test;
        QelString out;
        QelStringConstructDefault(&out, test.Get());
        test.SetBudget(budget);
        const bool ok = QelXsdSampleCommandsEncodeRoot(c, false, false, &out);
        if (ok)
        {
            EXPECT_EQ(Str(&out), expected) << "budget " << budget;
        }
        // The string is destructed after a failed encode as well, as it may hold part of the
        // output.
        QelStringDestruct(&out);
    }
    QelXsdSampleCommandsDestroy(c);
}

} // namespace
