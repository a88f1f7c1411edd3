// The proxy answer reader and parser on their own: answers split into any
// pieces, the examined-bytes limit, the bytes after an answer, status codes
// read after "HTTP/x.y ", header names in any case, the schemes a 407
// offers, and skipping a 407's body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelCsWebProxy.h"
#include "QelCsWebProxyAnswerInternal.h"

namespace
{

// Each test runs with a fresh reader on the malloc allocator. The reader keeps its state from one
// feed to the next within a test, so a test that wants a second, unrelated stream resets it first.
class QelCsWebProxyAnswerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelCsWebProxyInitialize());
        QelCsWebProxyAnswerReaderConstruct(&reader, QelMallocAllocatorGet());
    }
    void TearDown() override
    {
        QelCsWebProxyAnswerReaderDestruct(&reader);
        QelCsWebProxyUninitialize();
    }

    // Feeds the stream in pieces of the given size; the answers found and
    // the bytes left after the last one.
    std::vector<std::string> Feed(const std::string& stream, size_t piece, std::string* rest,
                                  QelCsWebProxyFeedResult* last = nullptr)
    {
        std::vector<std::string> answers;
        rest->clear();
        // A piece is cut afresh from the current position in each round, so an answer that ends
        // inside a piece leaves its remaining bytes to start the next one.
        for (size_t at = 0; at < stream.size();)
        {
            const size_t n = std::min(piece, stream.size() - at);
            const auto* p = reinterpret_cast<const uint8_t*>(stream.data()) + at;
            size_t used = 0;
            QelString answer;
            const QelCsWebProxyFeedResult r =
                QelCsWebProxyAnswerFeed(&reader, p, n, &used, &answer, QelCsWebProxyGetLog());
            if (last)
                *last = r;
            if (r == QEL_CS_WEBPROXY_FEED_MORE)
            {
                // MORE means the reader took the whole piece. The bytes after the last answer also
                // come this way, which is why rest is set at an answer and not here: feeding
                // "TUNNEL" leaves it unchanged.
                at += n;
                continue;
            }
            if (r != QEL_CS_WEBPROXY_FEED_COMPLETE)
                break;
            answers.emplace_back(QelStringGetCStr(&answer), QelStringGetLength(&answer));
            QelStringDestruct(&answer);
            // used counts within this piece: with the whole stream as one piece it stops short of
            // n by the 6 bytes of "TUNNEL".
            at += used;
            *rest = stream.substr(at);
        }
        return answers;
    }

    QelCsWebProxyAnswerReader reader;
};

TEST_F(QelCsWebProxyAnswerTest, AnswerInAnyPiecesReadsTheSame)
{
    const std::string answer =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"x\"\r\n\r\n";
    // Noise before "HTTP" (including a false start) is dropped; tunnel bytes
    // after the answer stay with the caller.
    const std::string stream = "\r\nHTTHHTTP" + answer.substr(4) + "TUNNEL";
    // One byte at a time splits "HTTP" and the closing blank line at every point; the full size
    // delivers noise, answer and tunnel bytes in a single call. In "HTTHHTTP" the fifth letter has
    // to count as a new start even though the fourth may have begun one.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), stream.size()})
    {
        std::string rest;
        const std::vector<std::string> answers = Feed(stream, piece, &rest);
        ASSERT_EQ(1u, answers.size()) << piece;
        EXPECT_EQ(answer, answers[0]) << piece;
        EXPECT_EQ("TUNNEL", rest) << piece;
    }
}

TEST_F(QelCsWebProxyAnswerTest, TheWaitEndsAfter64KiBExamined)
{
    // Every examined byte counts but the two that complete "HTTP" and the
    // tail: "HTT" + 65,530 bytes + "\r\n\r" make 65,536, which fits.
    const std::string fits = "HTTP" + std::string(65530, 'x') + "\r\n\r\n";
    std::string rest;
    EXPECT_EQ(1u, Feed(fits, 4096, &rest).size());
    // The second stream is counted from zero, whatever the first one left behind.
    QelCsWebProxyAnswerReaderReset(&reader);
    QelCsWebProxyFeedResult last;
    // One byte more than above makes 65,537. The piece size differs as well, since the limit holds
    // for the stream and not for one call.
    const std::string tooMuch = "HTTP" + std::string(65531, 'x') + "\r\n\r\n";
    EXPECT_TRUE(Feed(tooMuch, 1000, &rest, &last).empty());
    EXPECT_EQ(QEL_CS_WEBPROXY_FEED_TOO_LARGE, last);
}

TEST_F(QelCsWebProxyAnswerTest, BodyOfAnEarlierAnswerIsSkipped)
{
    // The 12 bytes are "HTTP\r\n\r\n" (8) and "abcd" (4). With pieces of 5 the skip ends inside
    // the third one, whose last three bytes already belong to the real answer.
    reader.bodyToSkip = 12;
    std::string rest;
    // A body that itself contains "HTTP" and a blank line.
    const std::vector<std::string> answers =
        Feed("HTTP\r\n\r\nabcdHTTP/1.0 200 OK\r\n\r\n", 5, &rest);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n", answers[0]);
}

// The outcome of one parse in plain values, so the parser's own strings need not outlive Parse.
// When ok is false the other members keep their defaults.
struct Parsed
{
    bool ok;
    int32_t status = 0;
    int32_t scheme = 0;
    std::string challenge;
    uint64_t body = 0;
};

// withAuth allows Basic and NTLM together, as a transport with authentication info does; the third
// flag, for Negotiate, stays off.
Parsed Parse(const std::string& text, bool withAuth)
{
    QelString s;
    QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    QelCsWebProxyAnswer a;
    Parsed p;
    p.ok = QelCsWebProxyParseAnswer(&s, withAuth, withAuth, false, &a, QelMallocAllocatorGet(),
                                    QelCsWebProxyGetLog());
    QelStringDestruct(&s);
    if (!p.ok)
        return p;
    p.status = a.status;
    p.scheme = a.scheme;
    p.body = a.bodyLength;
    // The challenge is read and destroyed for a 407 alone; a 200 has none to give back. It is
    // copied by length because decoded bytes may contain zeros.
    if (a.status == 407)
    {
        p.challenge.assign(QelStringGetCStr(&a.challenge), QelStringGetLength(&a.challenge));
        QelStringDestruct(&a.challenge);
    }
    return p;
}

TEST_F(QelCsWebProxyAnswerTest, StatusCodesAndSchemes)
{
    // scheme is 2 for Basic, 3 for NTLM and 0 when the answer selects none. challenge is the
    // decoded text: "TlRMTQ==" stands for the four bytes "NTLM".
    const struct
    {
        const char* what;
        std::string answer;
        bool withAuth;
        bool ok;
        int32_t status;
        int32_t scheme;
        std::string challenge;
    } cases[] = {
        {"200", "HTTP/1.0 200 Connection established\r\n\r\n", false, true, 200, 0, ""},
        {"200 without reason", "HTTP/1.1 200\r\n\r\n", false, true, 200, 0, ""},
        // "200" elsewhere than the status code opens nothing.
        {"200 in the reason", "HTTP/1.1 403 Forbidden 200\r\n\r\n", false, false, 0, 0, ""},
        {"2000", "HTTP/1.1 2000 OK\r\n\r\n", false, false, 0, 0, ""},
        {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false, false, 0, 0, ""},
        {"no status line end", "HTTP/1.1 200 OK", false, false, 0, 0, ""},
        {"basic", "HTTP/1.1 407 P\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n", true, true,
         407, 2, ""},
        {"ntlm with challenge", "HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM TlRMTQ==\r\n\r\n", true,
         true, 407, 3, "NTLM"},
        {"ntlm without challenge", "HTTP/1.1 407 P\r\nProxy-Authenticate:\tntlm\r\n\r\n", true,
         true, 407, 3, ""},
        // Header names are case-insensitive.
        {"lower-case name", "HTTP/1.1 407 P\r\nproxy-authenticate: Basic realm=r\r\n\r\n", true,
         true, 407, 2, ""},
        {"first allowed line wins",
         "HTTP/1.1 407 P\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
         "Proxy-Authenticate: Basic realm=r\r\n\r\n",
         true, true, 407, 3, ""},
        {"negotiate only", "HTTP/1.1 407 P\r\nProxy-Authenticate: Negotiate\r\n\r\n", true, false,
         0, 0, ""},
        {"ntlm without auth info", "HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM\r\n\r\n", false,
         false, 0, 0, ""},
        {"scheme word must end", "HTTP/1.1 407 P\r\nProxy-Authenticate: Basically\r\n\r\n", true,
         false, 0, 0, ""},
        {"empty value", "HTTP/1.1 407 P\r\nProxy-Authenticate: \r\n\r\n", true, false, 0, 0, ""},
        {"bad base64", "HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM !!!!\r\n\r\n", true, false, 0, 0,
         ""},
    };
    for (const auto& c : cases)
    {
        const Parsed p = Parse(c.answer, c.withAuth);
        EXPECT_EQ(c.ok, p.ok) << c.what;
        // A refused answer yields no values, so the zeros in those rows are not compared.
        if (!c.ok || !p.ok)
            continue;
        EXPECT_EQ(c.status, p.status) << c.what;
        EXPECT_EQ(c.scheme, p.scheme) << c.what;
        EXPECT_EQ(c.challenge, p.challenge) << c.what;
    }
    // The body length comes from Content-Length, whose name is matched in any case and which here
    // comes before the scheme line.
    EXPECT_EQ(1234u, Parse("HTTP/1.1 407 P\r\ncontent-length: 1234\r\nProxy-Authenticate: "
                           "Basic\r\n\r\n",
                           true)
                         .body);
}

} // namespace
