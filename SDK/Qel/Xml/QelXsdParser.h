#pragma once
// The schema binding runtime: constant tables emitted by the schema code
// generator describe elements, types, attributes and enumerations and point
// at small generated functions; QelXsdParser walks those tables in step with
// the tokenizer's events, builds the protocol's records through the
// functions, and hands each completed root record to a callback or to the
// caller.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Os/QelTypes.h"
#include "QelUtf8Stream.h"
#include "QelXmlParser.h"

// ---------------------------------------------------------------- tables
enum
{
    QEL_XSD_KIND_CHOICE = 2,
    QEL_XSD_KIND_SEQUENCE = 3,
    QEL_XSD_KIND_EXTENSION = 4,
    QEL_XSD_KIND_ELEMENT = 5,
};

enum
{
    QEL_XSD_USE_REQUIRED = 1,
    QEL_XSD_USE_OPTIONAL = 3,
    QEL_XSD_USE_ANY = 4,
};

#define QEL_XSD_UNBOUNDED 0x1FFFFFFF

struct QelXsdTypeInfo;
struct QelXsdRestriction;

typedef void* (*QelXsdCreateFn)(QelAllocator* allocator);
typedef bool (*QelXsdModifyFn)(void* parent, void* value);
typedef void (*QelXsdDestroyFn)(void* value, QelAllocator* allocator);
typedef bool (*QelXsdAppendFn)(void* vector, void* item);
typedef bool (*QelXsdAttrSetFn)(void* object, const QelString* text, QelAllocator* allocator);

// One element, sequence, choice or extension base.
struct QelXsdParticle
{
    int32_t kind;
    const char* name; // long tag of an element, "" otherwise
    int32_t minOccurs;
    int32_t maxOccurs; // QEL_XSD_UNBOUNDED: no limit
    uint64_t nodeId;
    uint8_t wildcard; // the `unparsed` element: takes any name
    const QelXsdTypeInfo* type;
    const QelXsdParticle* reference; // unused
    const char* shortName;           // short tag, or NULL
    int32_t partCount;
    const QelXsdParticle* const* parts;
    QelXsdCreateFn create;       // C
    QelXsdModifyFn modify;       // M
    QelXsdCreateFn createItem;   // I
    QelXsdDestroyFn destroy;     // D
    QelXsdAppendFn append;       // A
    QelXsdDestroyFn destroyItem; // IDel
};

struct QelXsdAttrInfo
{
    const char* name;
    const QelXsdTypeInfo* type;
    int32_t use;
    int32_t hasDefault;
    const char* defaultText; // never applied by the runtime
    uint64_t nodeId;
    QelXsdAttrSetFn set;
};

// A leaf (simple) type: text conversion and validation.
struct QelXsdBaseType
{
    const char* name;
    bool (*validate)(const QelXsdRestriction* restriction, const void* value);
    // False when the value could not be stored (the document then fails).
    bool (*convert)(void* value, const QelString* text, QelAllocator* allocator);
    void* (*construct)(void* value, QelAllocator* allocator);
};

struct QelXsdRestriction
{
    const char* const* enumeration; // value texts in schema order, then ""
    int32_t reserved[4];
};

struct QelXsdTypeInfo
{
    const char* name;
    const QelXsdParticle* extensionBase;
    const QelXsdParticle* choice;
    const QelXsdParticle* sequence;
    int32_t attrCount;
    const QelXsdAttrInfo* const* attrs;
    const QelXsdRestriction* restriction;
    const QelXsdTypeInfo* restrictedType;
    const QelXsdBaseType* leafType;
    const QelXsdTypeInfo* alias; // unused
};

struct QelXsdSchema
{
    const QelXsdParticle* root;
    const void* reserved;
};

// Built-in types.
extern const QelXsdTypeInfo TypeInfo_xsstring;
extern const QelXsdTypeInfo TypeInfo_xsnormalizedString;
extern const QelXsdTypeInfo TypeInfo_xsname;
extern const QelXsdTypeInfo TypeInfo_xsanyURI;
extern const QelXsdTypeInfo TypeInfo_xsanyType;
extern const QelXsdTypeInfo TypeInfo_xsduration;
extern const QelXsdTypeInfo TypeInfo_xsNMTOKEN;
extern const QelXsdTypeInfo TypeInfo_xsboolean;
extern const QelXsdTypeInfo TypeInfo_xspositiveInteger;
extern const QelXsdTypeInfo TypeInfo_xsinteger;
extern const QelXsdTypeInfo TypeInfo_xsint;
extern const QelXsdTypeInfo TypeInfo_xslong;
extern const QelXsdTypeInfo TypeInfo_xsunsignedInt;
extern const QelXsdTypeInfo TypeInfo_xsunsignedByte;
extern const QelXsdTypeInfo TypeInfo_xsunsignedShort;
extern const QelXsdTypeInfo TypeInfo_xsunsignedLong;
extern const QelXsdTypeInfo TypeInfo_xsbase64Binary;

extern const QelXsdBaseType BaseType_QelString;
extern const QelXsdBaseType BaseType_QelInt;
extern const QelXsdBaseType BaseType_QelUint;
extern const QelXsdBaseType BaseType_QelUint16;
extern const QelXsdBaseType BaseType_QelInt64;
extern const QelXsdBaseType BaseType_QelUint64;
extern const QelXsdBaseType BaseType_QelBool;
extern const QelXsdBaseType BaseType_QelDataBuffer;

// The built-in leaf types' validations: numbers, strings and base64 always
// pass; a boolean passes when its byte is 0 or 1.
bool QelXsdValidate_QelInt(const QelXsdRestriction* restriction, const void* value);
bool QelXsdValidate_QelUint(const QelXsdRestriction* restriction, const void* value);
bool QelXsdValidate_QelBool(const QelXsdRestriction* restriction, const void* value);
bool QelXsdValidate_QelString(const QelXsdRestriction* restriction, const void* value);
bool QelXsdValidate_QelDataBuffer(const QelXsdRestriction* restriction, const void* value);

// Leaf conversions. Numbers are never rejected: text that is not a number
// gives 0 and trailing characters are ignored.
void QelStringConvXml2C(QelString* value, const QelString* text);
void QelIntConvXml2C(QelInt* value, const QelString* text);       // strtol base 0, low 32 bits
void QelUintConvXml2C(QelUint* value, const QelString* text);     // strtoul base 0, low 32 bits
void QelUint16ConvXml2C(QelUint16* value, const QelString* text); // strtoul base 0, low 16 bits
void QelInt64ConvXml2C(QelInt64* value, const QelString* text);   // base 10
void QelUint64ConvXml2C(QelUint64* value, const QelString* text); // base 10
void QelBoolConvXml2C(QelBool* value, const QelString* text);     // "true" in any case
bool QelDataBufferConvXml2C(QelDataBuffer* value, const QelString* text, QelAllocator* allocator);

inline QelInt* QelIntConstructDefault(QelInt* v)
{
    return v;
}
inline QelUint* QelUintConstructDefault(QelUint* v)
{
    return v;
}
inline QelUint16* QelUint16ConstructDefault(QelUint16* v)
{
    return v;
}
inline QelInt64* QelInt64ConstructDefault(QelInt64* v)
{
    return v;
}
inline QelUint64* QelUint64ConstructDefault(QelUint64* v)
{
    return v;
}
QelString* QelXsdConstruct_QelString(QelString* s, QelAllocator* allocator);
QelDataBuffer* QelXsdConstruct_QelDataBuffer(QelDataBuffer* b, QelAllocator* allocator);
QelString* QelStringConstructAsExtnBase_(QelString* s, QelAllocator* allocator);

// Enumerations: the position of `text` in the value list, or -1 when no
// value matches (an explicit "unknown"; never a valid position).
int32_t QelXsdEnumFromText(const char* const* values, int32_t count, const QelString* text);

// ---------------------------------------------------------------- parser
#define QEL_XSD_MAX_CONTEXTS 100
#define QEL_XSD_MATCHED_NAME_SIZE 64

enum
{
    QEL_XSD_ERROR_NONE = 0,
    QEL_XSD_ERROR_FAILED = 1,
    QEL_XSD_ERROR_RESETTING = 2,
};

struct QelXsdParserCtxt
{
    const QelXsdParticle* particle;
    char matchedName[QEL_XSD_MATCHED_NAME_SIZE];
    int32_t index;
    int32_t count;
    QelString text;
    uint64_t missingAttrs; // bit i: required attribute i of the type not seen yet
    void* parentObject;
    void* value;
    void* item;
    void* currentObject;
    bool inactive;
    bool first;
    bool hasData;
    bool complete;
    bool inChoice;
    bool open; // an element whose start tag was matched and whose end tag has not come
};

struct QelXsdParser;
typedef bool (*QelXsdRootCallback)(QelXsdParser* parser, void* root, void* data);
typedef bool (*QelXsdErrorCallback)(QelXsdParser* parser, void* data);

struct QelXsdParser
{
    int32_t errorState;
    // Contexts are kept in a fixed pool: their text buffers are reused and a
    // document nesting deeper than the pool fails instead of overrunning it.
    QelXsdParserCtxt contexts[QEL_XSD_MAX_CONTEXTS];
    int32_t contextCount;
    QelXmlParser xmlParser;
    QelAllocator* allocator;
    void* result;
    QelXsdRootCallback rootCallback;
    void* rootCallbackData;
    QelXsdErrorCallback errorCallback;
    void* errorCallbackData;
    const QelXsdSchema* schema;
    bool wildcardMode;
    QelUint wildcardDepth;
    QelString scratch; // the tag name without its prefix
};

QelXsdParser* QelXsdParserConstruct(QelXsdParser* parser, const QelXsdSchema* schema,
                                    QelAllocator* allocator);
void QelXsdParserDestruct(QelXsdParser* parser);
void QelXsdParserReset(QelXsdParser* parser);
bool QelXsdParserParse(QelXsdParser* parser, QelUtf8Stream* stream);
void* QelXsdParserSynchronizedParse(QelXsdParser* parser, QelUtf8Stream* stream);
void QelXsdParserRegisterRootCallback(QelXsdParser* parser, QelXsdRootCallback callback,
                                      void* data);
void QelXsdParserGetXsdRootCallbackInfo(QelXsdParser* parser, QelXsdRootCallback* callback,
                                        void** data);
void QelXsdParserRegisterErrorCallback(QelXsdParser* parser, QelXsdErrorCallback callback,
                                       void* data);
QelAllocator* QelXsdParserGetAllocator(QelXsdParser* parser);
inline const QelString* QelXsdParserGetMessage(const QelXsdParser* parser)
{
    return QelXmlParserGetMessage(&parser->xmlParser);
}

// One-shot parse of a whole document; the caller owns the root record.
void* QelXmlRootCreateFromXml_(const char* text, const QelXsdSchema* schema,
                               QelAllocator* allocator);
void* QelXmlRootCreateFromXmlWithLength_(const char* text, size_t length,
                                         const QelXsdSchema* schema, QelAllocator* allocator);

bool QelXsdParserInitialize();
void QelXsdParserUninitialize();
