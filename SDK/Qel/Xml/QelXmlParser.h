#pragma once
// The streaming XML tokenizer under every XML protocol: a table-driven state
// machine (29 states over 21 byte classes) that pulls bytes from a
// QelUtf8Stream and reports tags, attributes, text, comments and processing
// instructions through eight callbacks. No DTD, no namespaces, no encoding
// handling (bytes >= 0x80 are plain text). Parsing stops when the source has
// no byte and resumes where it stopped at the next QelXmlParserParse.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "QelUtf8Stream.h"

// Buffer limits; a byte that would pass one stops the parse.
#define QEL_XML_MAX_TEXT_LENGTH 10240
#define QEL_XML_MAX_NAME_LENGTH 64
#define QEL_XML_MAX_REFERENCE_LENGTH 32
#define QEL_XML_MAX_DEPTH 128

#define QEL_XML_STATE_DONE 255

struct QelXmlParser;

typedef bool (*QelXmlParserStartOfStartTagCallback)(QelXmlParser* parser, const QelString* name);
typedef bool (*QelXmlParserEndOfStartTagCallback)(QelXmlParser* parser, const QelString* name);
typedef bool (*QelXmlParserEndTagCallback)(QelXmlParser* parser, const QelString* name);
typedef bool (*QelXmlParserAttributeCallback)(QelXmlParser* parser, const QelString* name,
                                              const QelString* value);
typedef bool (*QelXmlParserContentCallback)(QelXmlParser* parser, const QelString* text);
// The replacement slot is never read: entity replacement is not supported.
typedef bool (*QelXmlParserEntityReferenceCallback)(QelXmlParser* parser, const QelString* name,
                                                    QelString* replacement);
typedef bool (*QelXmlParserCommentCallback)(QelXmlParser* parser, const QelString* text);
typedef bool (*QelXmlParserProcessingInstructionCallback)(QelXmlParser* parser,
                                                          const QelString* target,
                                                          const QelString* data);

struct QelXmlParser
{
    QelUint tabWidth;
    QelUint64 line;   // 1-based
    QelUint64 column; // after the n-th byte of a line: n + 1
    uint8_t state;    // 0..28, QEL_XML_STATE_DONE after an error or the end of input
    QelString message;
    QelString referenceName;
    QelString name;
    QelString text;
    // Open tags, innermost last. The slots keep their storage across
    // documents, so steady-state parsing does not allocate for tag names.
    QelString openTags[QEL_XML_MAX_DEPTH];
    QelUint depth;
    char quote;
    void* userData;
    QelXmlParserStartOfStartTagCallback startOfStartTag;
    QelXmlParserEndOfStartTagCallback endOfStartTag;
    QelXmlParserEndTagCallback endTag;
    QelXmlParserAttributeCallback attribute;
    QelXmlParserContentCallback content;
    QelXmlParserEntityReferenceCallback entityReference;
    QelXmlParserCommentCallback comment;
    QelXmlParserProcessingInstructionCallback processingInstruction;
    // Counts QelXmlParserSetMessage calls, so that a refusing callback that
    // set no message of its own gets "Semantic error" even when an older
    // message is still standing.
    QelUint messageGeneration;
    QelString scratch; // the unused replacement slot of entity callbacks
};

QelXmlParser* QelXmlParserConstruct(QelXmlParser* parser, QelUint tabWidth, void* userData,
                                    QelAllocator* allocator);
void QelXmlParserDestruct(QelXmlParser* parser);
// True when the available input was consumed without error (to its end, or
// until the source had no byte); false on error, see the message.
bool QelXmlParserParse(QelXmlParser* parser, QelUtf8Stream* stream);
void QelXmlParserReset(QelXmlParser* parser);
const QelString* QelXmlParserGetMessage(const QelXmlParser* parser);
void QelXmlParserSetMessage(QelXmlParser* parser, const char* message);
inline void* QelXmlParserGetUserData(const QelXmlParser* parser)
{
    return parser->userData;
}

QelXmlParserStartOfStartTagCallback
QelXmlParserRegisterStartOfStartTagCallback(QelXmlParser* parser,
                                            QelXmlParserStartOfStartTagCallback callback);
QelXmlParserEndOfStartTagCallback
QelXmlParserRegisterEndOfStartTagCallback(QelXmlParser* parser,
                                          QelXmlParserEndOfStartTagCallback callback);
QelXmlParserEndTagCallback QelXmlParserRegisterEndTagCallback(QelXmlParser* parser,
                                                              QelXmlParserEndTagCallback callback);
QelXmlParserAttributeCallback
QelXmlParserRegisterAttributeCallback(QelXmlParser* parser, QelXmlParserAttributeCallback callback);
QelXmlParserContentCallback
QelXmlParserRegisterContentCallback(QelXmlParser* parser, QelXmlParserContentCallback callback);
QelXmlParserEntityReferenceCallback
QelXmlParserRegisterEntityReferenceCallback(QelXmlParser* parser,
                                            QelXmlParserEntityReferenceCallback callback);
QelXmlParserCommentCallback
QelXmlParserRegisterCommentCallback(QelXmlParser* parser, QelXmlParserCommentCallback callback);
QelXmlParserProcessingInstructionCallback QelXmlParserRegisterProcessingInstructionCallback(
    QelXmlParser* parser, QelXmlParserProcessingInstructionCallback callback);

// The XML module: Utils, Os, the tokenizer's and the binder's log categories.
bool QelXmlInitialize();
void QelXmlUninitialize();
bool QelXmlParserInitialize();
void QelXmlParserUninitialize();
