#pragma once
// Shared helpers of the XML tests: an allocator, byte sources that deliver
// a text whole or in pieces, and a recorder of tokenizer events in the
// format of the corpus event files.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelPseudoRandom.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

namespace xmltest
{

inline QelAllocator* Allocator()
{
    static QelAllocator allocator;
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

// Delivers `data` in pieces of `piece` bytes; between pieces the source
// reports "no byte now", and after the last it reports the end of input
// when `complete` is set. With `window` set, each piece is handed over as
// the stream's window (its first byte as the read result), as a source that
// holds its bytes in memory does; otherwise byte by byte.
struct PieceSource
{
    QelUtf8Stream stream;
    std::string data;
    size_t position = 0;
    size_t piece = 0; // 0: everything at once
    size_t givenInPiece = 0;
    bool complete = true;
    bool window = false;
    bool pause = false;

    static int Read(QelUtf8Stream* s, uint8_t* byte)
    {
        auto* self = static_cast<PieceSource*>(s->data);
        if (self->window)
            return self->ReadWindow(byte);
        if (self->position >= self->data.size())
            return self->complete ? QEL_UTF8_STREAM_END : QEL_UTF8_STREAM_NO_DATA;
        if (self->piece != 0 && self->givenInPiece == self->piece)
        {
            self->givenInPiece = 0;
            return QEL_UTF8_STREAM_NO_DATA;
        }
        ++self->givenInPiece;
        *byte = static_cast<uint8_t>(self->data[self->position++]);
        return QEL_UTF8_STREAM_OK;
    }
    // Called with the window empty: everything handed over was taken.
    int ReadWindow(uint8_t* byte)
    {
        if (position >= data.size())
            return complete ? QEL_UTF8_STREAM_END : QEL_UTF8_STREAM_NO_DATA;
        if (pause)
        {
            pause = false;
            return QEL_UTF8_STREAM_NO_DATA;
        }
        const size_t n =
            piece == 0 ? data.size() - position : std::min(piece, data.size() - position);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
        *byte = bytes[position];
        stream.next = bytes + position + 1;
        stream.end = bytes + position + n;
        position += n;
        pause = piece != 0;
        return QEL_UTF8_STREAM_OK;
    }

    PieceSource(std::string text, size_t pieceSize, bool inWindows = false)
        : data(std::move(text)), piece(pieceSize), window(inWindows)
    {
        QelUtf8StreamConstruct(&stream, Read, this);
    }
    bool Done() const { return position >= data.size(); }
};

inline std::string Escape(const QelString* s)
{
    std::string out;
    for (size_t i = 0; i < s->length; ++i)
    {
        const char c = QelStringGetCStr(s)[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Records events; text outside every element is dropped and adjacent text
// runs are joined, as in the corpus files.
struct Recorder
{
    std::vector<std::string> events;
    std::string pendingText;
    int depth = 0;
    std::vector<std::string> comments;
    std::vector<std::string> instructions;

    void FlushText()
    {
        if (!pendingText.empty())
            events.push_back("T " + pendingText);
        pendingText.clear();
    }
    static Recorder* Of(QelXmlParser* p)
    {
        return static_cast<Recorder*>(QelXmlParserGetUserData(p));
    }
    static bool Start(QelXmlParser* p, const QelString* name)
    {
        Recorder* r = Of(p);
        r->FlushText();
        ++r->depth;
        r->events.push_back("S " + Escape(name));
        return true;
    }
    static bool EndOfStart(QelXmlParser*, const QelString*) { return true; }
    static bool End(QelXmlParser* p, const QelString* name)
    {
        Recorder* r = Of(p);
        r->FlushText();
        --r->depth;
        r->events.push_back("E " + Escape(name));
        return true;
    }
    static bool Attribute(QelXmlParser* p, const QelString* name, const QelString* value)
    {
        Of(p)->events.push_back("A " + Escape(name) + "=" + Escape(value));
        return true;
    }
    static bool Content(QelXmlParser* p, const QelString* text)
    {
        Recorder* r = Of(p);
        if (r->depth > 0)
            r->pendingText += Escape(text);
        return true;
    }
    static bool Comment(QelXmlParser* p, const QelString* text)
    {
        Of(p)->comments.push_back(QelStringGetCStr(text));
        return true;
    }
    static bool Instruction(QelXmlParser* p, const QelString* target, const QelString* data)
    {
        Of(p)->instructions.push_back(std::string(QelStringGetCStr(target)) + "|" +
                                      QelStringGetCStr(data));
        return true;
    }
    void Register(QelXmlParser* p)
    {
        QelXmlParserRegisterStartOfStartTagCallback(p, Start);
        QelXmlParserRegisterEndOfStartTagCallback(p, EndOfStart);
        QelXmlParserRegisterEndTagCallback(p, End);
        QelXmlParserRegisterAttributeCallback(p, Attribute);
        QelXmlParserRegisterContentCallback(p, Content);
        QelXmlParserRegisterCommentCallback(p, Comment);
        QelXmlParserRegisterProcessingInstructionCallback(p, Instruction);
    }
};

struct TokenizeResult
{
    bool ok = false;
    std::vector<std::string> events; // ends with "OK" or "ERROR"
    std::string message;
    QelUint64 line = 0, column = 0;
};

// Runs one document through a fresh tokenizer, in pieces of `piece` bytes,
// byte by byte or (`window`) as windows of the stream.
inline TokenizeResult Tokenize(const std::string& text, size_t piece = 0, QelUint tabWidth = 4,
                               bool window = false, QelAllocator* allocator = nullptr)
{
    Recorder recorder;
    QelXmlParser parser;
    TokenizeResult result;
    if (QelXmlParserConstruct(&parser, tabWidth, &recorder, allocator ? allocator : Allocator()) ==
        nullptr)
    {
        result.events.push_back("NO PARSER");
        return result;
    }
    recorder.Register(&parser);
    PieceSource source(text, piece, window);
    for (;;)
    {
        result.ok = QelXmlParserParse(&parser, &source.stream);
        if (!result.ok || parser.state == QEL_XML_STATE_DONE)
            break;
    }
    recorder.FlushText();
    result.events = recorder.events;
    result.events.push_back(result.ok ? "OK" : "ERROR");
    result.message = QelStringGetCStr(QelXmlParserGetMessage(&parser));
    result.line = parser.line;
    result.column = parser.column;
    QelXmlParserDestruct(&parser);
    return result;
}

inline bool SameResult(const TokenizeResult& a, const TokenizeResult& b)
{
    return a.ok == b.ok && a.events == b.events && a.message == b.message && a.line == b.line &&
           a.column == b.column;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Writes bytes to a file in the test's binary folder; its path, or "" when
// it cannot be written.
inline std::string WriteTestFile(const std::string& name, const std::string& bytes)
{
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return "";
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& command)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "cannot run " + command;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output.append(buffer, n);
    pclose(p);
    return output;
}

// Runs xmllint over the documents; returns its combined output ("" when
// every document is well-formed). `tag` keeps the files of concurrent
// tests apart.
inline std::string XmlLint(const std::vector<std::string>& docs, const std::string& tag)
{
    std::string files;
    for (size_t i = 0; i < docs.size(); ++i)
    {
        const std::string name = "lint_" + tag + "_" + std::to_string(i) + ".xml";
        const std::string path = WriteTestFile(name, docs[i]);
        if (path.empty())
            return "cannot write " + name;
        files += " " + path;
    }
    const std::string output = CommandOutput("xmllint --noout" + files + " 2>&1; echo rc=$?");
    return output == "rc=0\n" ? "" : output;
}

// The *.xml documents of the folders, each folder's in name order.
inline std::vector<std::string> ReadCorpus(const std::vector<std::string>& folders)
{
    std::vector<std::string> docs;
    for (const std::string& dir : folders)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str()))
        {
            while (dirent* e = readdir(d))
            {
                const std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                    names.push_back(name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            docs.push_back(ReadFile(dir + "/" + name));
    }
    return docs;
}

// Hands `count` deterministic mutations of the documents to check, which
// answers false to stop: each a document of the set with one to four edits
// (a cut, one of the tokens inserted, a byte overwritten, a piece of another
// document spliced in), drawn from the seeded generator.
inline void ForEachMutation(const std::vector<std::string>& docs,
                            const std::vector<std::string>& tokens, uint32_t seed, int count,
                            const std::function<bool(const std::string&)>& check)
{
    if (docs.empty())
        return;
    QelPseudoRandomGenerator rng;
    QelPseudoRandomGeneratorConstruct(&rng, seed);
    auto next = [&](uint32_t n) { return QelPseudoRandomGeneratorGetUint32(&rng) % n; };
    for (int i = 0; i < count; ++i)
    {
        std::string doc = docs[next(static_cast<uint32_t>(docs.size()))];
        const int edits = 1 + static_cast<int>(next(4));
        for (int e = 0; e < edits; ++e)
        {
            const size_t at = doc.empty() ? 0 : next(static_cast<uint32_t>(doc.size()));
            switch (next(4))
            {
            case 0:
                if (!doc.empty())
                    doc.erase(at, 1 + next(8));
                break;
            case 1:
                doc.insert(at, tokens[next(static_cast<uint32_t>(tokens.size()))]);
                break;
            case 2:
                if (!doc.empty())
                    doc[at] = static_cast<char>(next(256));
                break;
            default:
            {
                // Splice a piece of another document in.
                const std::string& other = docs[next(static_cast<uint32_t>(docs.size()))];
                if (!other.empty())
                {
                    const size_t from = next(static_cast<uint32_t>(other.size()));
                    doc.insert(at, other.substr(from, 1 + next(40)));
                }
            }
            }
        }
        if (!check(doc))
            return;
    }
}

// Reads a text and writes what it read in one tag form; false when the text
// does not parse.
using RoundFn = std::function<bool(const std::string& in, bool shortNames, std::string* out)>;

// The round-trip property of a schema binding, in both tag forms. Raw XML
// kept by a wildcard may hold elements that a later read places elsewhere
// (elements that came out of order, an element before a missing required
// sibling of its base, a known alternative taken by a repeated wildcard
// alternative that was already collecting), so an encoding may change when
// read again, or stop being acceptable (the known element then meets its own
// schema rules). What must hold: while the encodings keep parsing they reach
// a fixed point, each round settling at least one such element.
inline bool SettlesInBothForms(const std::string& input, const RoundFn& round)
{
    for (bool shortNames : {false, true})
    {
        std::string previous;
        if (!round(input, shortNames, &previous))
            return true;
        bool settled = false;
        for (int rounds = 0; rounds < 64 && !settled; ++rounds)
        {
            std::string next;
            if (!round(previous, shortNames, &next))
            {
                settled = true;
                break;
            }
            settled = next == previous;
            previous = next;
        }
        if (!settled)
            return false;
    }
    return true;
}

} // namespace xmltest
