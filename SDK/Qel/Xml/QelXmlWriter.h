#pragma once
// The XML writer used by generated Encode functions: tags, escaped text and
// attribute values, and the encoders of the built-in value types. Every
// function appends to one output string and returns false only when an
// append fails.
//
// Escaping writes '"' as "&quot;", '&' as "&amp;" and '<' as "&lt;"; every
// other byte is written as it is, except a '>' that closes "]]>", which is
// written "&gt;" so that the output stays well-formed XML.
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelScalarVectors.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "SDK/Qel/Utils/QelUintVector.h"
#include "QelDataBufferVector.h"

// "<", prefix and ":" when prefix and namespace are both non-empty, the
// name, and under the same condition " xmlns:prefix=\"namespace\"". Nothing
// for an empty name.
bool QelXsdParserEncodeOpenTagUnclosed(const char* name, const char* prefix, const char* ns,
                                       QelString* out);
bool QelXsdParserEncodeOpenTag(const char* name, const char* prefix, const char* ns,
                               QelString* out);
// "</", prefix and ":" when the prefix is non-empty, the name, ">".
bool QelXsdParserEncodeCloseTag(const char* name, const char* prefix, QelString* out);

QelString* QelXsdParserPrintToString_QelString(const QelString* value, QelString* out);
// The text forms the element encoders write ("%d", "%u", "true"/"false"),
// without tags; NULL when the text cannot be appended.
QelString* QelXsdParserPrintToString_QelInt(const QelInt* value, QelString* out);
QelString* QelXsdParserPrintToString_QelUint(const QelUint* value, QelString* out);
QelString* QelXsdParserPrintToString_QelBool(const QelBool* value, QelString* out);
bool QelXsdParserPrintEscaped_(const char* text, size_t length, QelString* out);

// Attributes: a blank, the name, '=' and the value in double quotes.
bool QelXsdParserEncodeAttr_QelString(const char* name, const QelString* value, QelString* out);
bool QelXsdParserEncodeAttr_QelInt(const char* name, QelInt value, QelString* out);
bool QelXsdParserEncodeAttr_QelUint(const char* name, QelUint value, QelString* out);
bool QelXsdParserEncodeAttr_QelUint16(const char* name, QelUint16 value, QelString* out);
bool QelXsdParserEncodeAttr_QelInt64(const char* name, QelInt64 value, QelString* out);
bool QelXsdParserEncodeAttr_QelUint64(const char* name, QelUint64 value, QelString* out);
bool QelXsdParserEncodeAttr_QelBool(const char* name, QelBool value, QelString* out);
bool QelXsdParserEncodeAttr_Text(const char* name, const char* value, QelString* out);

// Element encoders: open tag, text, close tag; with an empty name only the
// text. The compact flag is not read by the leaf encoders.
bool QelStringEncode(const QelString* value, const char* name, const char* prefix, const char* ns,
                     bool compact, QelString* out);
bool QelVectorQelStringEncode(const QelVector_QelString* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out);
bool QelIntEncode(const QelInt* value, const char* name, const char* prefix, const char* ns,
                  bool compact, QelString* out);
bool QelUintEncode(const QelUint* value, const char* name, const char* prefix, const char* ns,
                   bool compact, QelString* out);
bool QelUint16Encode(const QelUint16* value, const char* name, const char* prefix, const char* ns,
                     bool compact, QelString* out);
bool QelInt64Encode(const QelInt64* value, const char* name, const char* prefix, const char* ns,
                    bool compact, QelString* out);
bool QelUint64Encode(const QelUint64* value, const char* name, const char* prefix, const char* ns,
                     bool compact, QelString* out);
bool QelBoolEncode(const QelBool* value, const char* name, const char* prefix, const char* ns,
                   bool compact, QelString* out);
// Vector forms: each element in order under the same name.
bool QelVectorQelIntEncode(const QelVector_QelInt* value, const char* name, const char* prefix,
                           const char* ns, bool compact, QelString* out);
bool QelVectorQelUintEncode(const QelVector_QelUint* value, const char* name, const char* prefix,
                            const char* ns, bool compact, QelString* out);
bool QelVectorQelUint16Encode(const QelVector_QelUint16* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out);
bool QelVectorQelInt64Encode(const QelVector_QelInt64* value, const char* name, const char* prefix,
                             const char* ns, bool compact, QelString* out);
bool QelVectorQelUint64Encode(const QelVector_QelUint64* value, const char* name,
                              const char* prefix, const char* ns, bool compact, QelString* out);
bool QelVectorQelBoolEncode(const QelVector_QelBool* value, const char* name, const char* prefix,
                            const char* ns, bool compact, QelString* out);
// base64 text.
bool QelDataBufferEncode(const QelDataBuffer* value, const char* name, const char* prefix,
                         const char* ns, bool compact, QelString* out);
bool QelVectorQelDataBufferEncode(const QelVector_QelDataBuffer* value, const char* name,
                                  const char* prefix, const char* ns, bool compact, QelString* out);
// Text as it stands (raw XML), unescaped. The vector form fails as soon as one
// text cannot be appended, so that a document is never sent short of one.
bool QelXmlRawStringEncode(const QelString* value, const char* name, const char* prefix,
                           const char* ns, bool compact, QelString* out);
bool QelXmlRawStringVectorEncode(const QelVector_QelString* value, const char* name,
                                 const char* prefix, const char* ns, bool compact, QelString* out);
