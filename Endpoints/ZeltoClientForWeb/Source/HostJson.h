// The host's JSON mapping machinery.
//
// Every JSON type the host knows is one row (HostJsonType): the page's type
// text, its kind, the client-API code taken from the record headers'
// enumeration, the field rows of its record and optional hooks. A field row
// says where a field sits in the client API's record, how the page's member
// is read into it and how the field is written back into JSON. The
// dispatcher, the request and in-event handlers and both out-event mappers
// read these rows, so a code, its name, a record layout and a member name are
// each stated once.
//
// The member readers shared by every handler live here too.
#ifndef HOST_JSON_H
#define HOST_JSON_H

#include "HostLog.h"
#include "Products/Client/ClientLib/ZeltoClient.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// ---- member readers --------------------------------------------------------

// Thrown by the readers when a member has a type they cannot read.
class HostMemberError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// The readers every handler reads its members with (the dispatcher's
// request_handler offers them under its own name).
struct HostJsonReader
{
    // Integer reading: a JSON integer that fits 32 bits gives its value; a
    // string its leading decimal digits (0 when none; a number beyond 32 bits
    // reads as INT32_MIN, like every other unreadable value); another number
    // the value plus 0.5 truncated (out of range: INT32_MIN); anything else
    // INT32_MIN.
    static int32_t valToInt(const Json::Value& value);
    // The member's integer reading, `def` when absent.
    static int32_t readInt(const Json::Value& request, const char* name, int32_t def);
    // Text reading: the member must be a string (else HostMemberError); `def`
    // when absent. The text is cut to `width` bytes when width is not 0.
    static std::string readText(const Json::Value& request, const char* name, const char* def,
                                size_t width = 0);
    // Copies a text into a fixed-width, zero-filled field; a text that fills
    // the field has no NUL.
    static void copyText(char* field, size_t width, std::string_view text);
    // Enumeration reading: null -> "", numbers -> decimal text, booleans ->
    // "true"/"false", strings themselves; arrays/objects throw. `def` when absent.
    static std::string readEnumText(const Json::Value& request, const char* name, const char* def);
    // Boolean reading: null -> false, numbers -> non-zero, booleans
    // themselves; strings, arrays and objects throw. When absent the default
    // value is read the same way (so a default of "" makes the member required).
    static bool readBool(const Json::Value& request, const char* name, const Json::Value& def);
};

// ---- field rows --------------------------------------------------------------

enum HostFieldType : uint8_t
{
    HOST_FIELD_I32,
    HOST_FIELD_U32,
    HOST_FIELD_U64,
    HOST_FIELD_BOOL8,
    HOST_FIELD_U8,   // one byte holding the low byte of an integer
    HOST_FIELD_TEXT, // char[width]
    HOST_FIELD_F64
};

// Page member -> record field.
enum HostReadRule : uint8_t
{
    HOST_READ_NONE,
    HOST_READ_INT,      // integer reading; def is the default's text form
    HOST_READ_TEXT,     // text reading, cut to the width; def is the default text
    HOST_READ_BOOL,     // boolean reading; def NULL: required, else "false"/"true"
    HOST_READ_ENUM,     // enumeration reading against names; unknown gives names->fallback
    HOST_READ_ENUM_TEXT // enumeration reading copied as text (cut to the width)
};

// Record field -> reply or out-event member.
enum HostWriteRule : uint8_t
{
    HOST_WRITE_NONE,
    HOST_WRITE_SIGNED,      // JSON signed integer
    HOST_WRITE_UNSIGNED,    // JSON unsigned integer
    HOST_WRITE_BOOL,        // JSON boolean: not 0
    HOST_WRITE_BOOL_IS_ONE, // JSON boolean: exactly 1
    HOST_WRITE_BOOL_INT,    // JSON signed integer 0 or 1
    HOST_WRITE_TEXT,        // JSON string up to the first NUL, at most the width
    HOST_WRITE_ENUM,        // the name from names; nothing for other values
    HOST_WRITE_ENUM_NAME,   // the name from names; names->fallbackName for other values
    HOST_WRITE_ENUM_NUMBER, // the name from names; the number itself for other values
    HOST_WRITE_WINDOW_ID,   // sixteen upper-case hexadecimal digits
    HOST_WRITE_NULL,        // the member is JSON null
    HOST_WRITE_TRUE,        // the member is always true
    HOST_WRITE_DOUBLE       // JSON number
};

struct HostEnumName
{
    const char* name;
    int32_t value;
};

struct HostEnumTable
{
    const HostEnumName* names;
    size_t count;
    int32_t fallback;         // read: value for a text the table does not hold
    const char* fallbackName; // HOST_WRITE_ENUM_NAME: name for other values
};

struct HostField
{
    const char* member; // "outer.inner" names a member of a nested object (written only)
    HostFieldType type;
    HostReadRule read;
    HostWriteRule write;
    uint32_t offset;
    uint32_t width; // bytes of a text field (size of the field otherwise); 0: the payload's rest
    const char* def;
    const HostEnumTable* names;
};

using HostFields = std::span<const HostField>;

template <size_t N>
constexpr HostEnumTable HostEnums(const HostEnumName (&names)[N], int32_t fallback,
                                  const char* fallbackName = nullptr)
{
    return HostEnumTable{names, N, fallback, fallbackName};
}

// Field rows. R is the record type, F its field.
#define HF_I32(member, R, F, read, write, def)                                                     \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_I32, read, write, offsetof(R, F), 4, def, nullptr                       \
    }
#define HF_U32(member, R, F, read, write, def)                                                     \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_U32, read, write, offsetof(R, F), 4, def, nullptr                       \
    }
#define HF_BOOL(member, R, F, read, write, def)                                                    \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_BOOL8, read, write, offsetof(R, F), 1, def, nullptr                     \
    }
#define HF_U8(member, R, F, read, write, def)                                                      \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_U8, read, write, offsetof(R, F), 1, def, nullptr                        \
    }
#define HF_TEXT(member, R, F, read, write, def)                                                    \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_TEXT, read, write, offsetof(R, F), sizeof(R::F), def, nullptr           \
    }
#define HF_ENUM(member, R, F, read, write, def, table)                                             \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_I32, read, write, offsetof(R, F), 4, def, &(table)                      \
    }
#define HF_F64(member, R, F, write)                                                                \
    HostField                                                                                      \
    {                                                                                              \
        member, HOST_FIELD_F64, HOST_READ_NONE, write, offsetof(R, F), 8, nullptr, nullptr         \
    }
// Rows the host only writes, in the form their type implies.
#define HF_OUT_I32(member, R, F) HF_I32(member, R, F, HOST_READ_NONE, HOST_WRITE_SIGNED, nullptr)
#define HF_OUT_U32(member, R, F) HF_U32(member, R, F, HOST_READ_NONE, HOST_WRITE_UNSIGNED, nullptr)
#define HF_OUT_BOOL(member, R, F) HF_BOOL(member, R, F, HOST_READ_NONE, HOST_WRITE_BOOL, nullptr)
#define HF_OUT_TEXT(member, R, F) HF_TEXT(member, R, F, HOST_READ_NONE, HOST_WRITE_TEXT, nullptr)
#define HF_OUT_ENUM(member, R, F, write, table)                                                    \
    HF_ENUM(member, R, F, HOST_READ_NONE, write, nullptr, table)
// Rows read from the page and written back, in the form their type implies.
#define HF_IO_I32(member, R, F, def) HF_I32(member, R, F, HOST_READ_INT, HOST_WRITE_SIGNED, def)
#define HF_IO_TEXT(member, R, F) HF_TEXT(member, R, F, HOST_READ_TEXT, HOST_WRITE_TEXT, "")
// A row at an explicit offset (fields of nested records or array slots).
#define HF_AT(member, type, offset, width, read, write, def, table)                                \
    HostField                                                                                      \
    {                                                                                              \
        member, type, read, write, (uint32_t)(offset), (uint32_t)(width), def, table               \
    }

// Bytes a set of rows reads (rows of width 0 read whatever the payload holds).
constexpr uint32_t HostFieldsSize(HostFields fields)
{
    uint32_t needed = 0;
    for (const HostField& field : fields)
        needed = field.offset + field.width > needed ? field.offset + field.width : needed;
    return needed;
}

// Reads every row with a read rule from `request` into the zero-filled
// record. Throws HostMemberError on a member of the wrong type.
void HostJsonReadFields(const Json::Value& request, HostFields fields, void* record);
void HostJsonReadField(const Json::Value& request, const HostField& field, void* record);
// Reads one member value (not a member of an object) into the field, for
// array elements; a null or missing value leaves the field as it is.
void HostJsonReadValue(const Json::Value& value, const HostField& field, void* record);

// Writes every row with a write rule from the record into `object`.
void HostJsonWriteFields(const void* record, HostFields fields, Json::Value& object);
void HostJsonWriteField(const void* record, const HostField& field, Json::Value& object);
// Writes the rows a payload of `size` bytes holds; a row of width 0 takes the
// rest of the payload as its text.
void HostJsonWritePayload(const void* payload, uint32_t size, HostFields fields,
                          Json::Value& object);

// A fixed-width text field as a string: up to the first NUL, at most width.
std::string HostJsonText(const void* field, size_t width);
// 32-bit helpers on unaligned record bytes.
int32_t HostJsonGetI32(const void* record, size_t offset);
uint32_t HostJsonGetU32(const void* record, size_t offset);
void HostJsonSetI32(void* record, size_t offset, int32_t value);
void HostJsonSetU32(void* record, size_t offset, uint32_t value);

// Names of enumerations.
const char* HostEnumNameOf(const HostEnumTable& table, int32_t value); // NULL when absent
bool HostEnumValueOf(const HostEnumTable& table, const std::string& name, int32_t* value);

// The sixteen-digit window-id text and its inverse.
namespace HostWindowId
{
std::string toString(uint64_t id);
uint32_t fromString(const std::string& text); // 0 when nothing parses
} // namespace HostWindowId

// The reply texts of a failed client-API call.
std::string HostClientErrorText(const char* codeName);

// ---- type rows ---------------------------------------------------------------

enum HostJsonKind : uint8_t
{
    HOST_JSON_REQUEST,          // a page request: ZeltoClientSendRequest, or the host's own
    HOST_JSON_IN_EVENT,         // a page in-event: ZeltoClientSendEvent, or the lifecycle
    HOST_JSON_OUT_EVENT,        // a public out-event of the library (99..99999)
    HOST_JSON_PRIVATE_OUT_EVENT // a private out-event of the library
};

enum HostJsonFlag : uint8_t
{
    HOST_JSON_PRIVATE = 1,    // request sent as 199999 with the record as its data buffer
    HOST_JSON_ANSWER_OK = 2,  // answers "result": "ok"; the rows are read, never written back
    HOST_JSON_WRITE_ONLY = 4, // the rows are written into the answer, never read from the page
    HOST_JSON_APPROVAL = 8,   // sent only after the user approved the web site
    HOST_JSON_DELAYED = 16    // out-event sent one second later
};

struct HostJsonType;

// What a hook works on. For requests and in-events `request` is the page's
// message and `answer` receives the reply's members; for out-events `request`
// is null and `answer` is the message's "params".
struct HostJsonCall
{
    const HostJsonType& row;
    const Json::Value& request;
    Json::Value& answer;
    void* record;  // the client-API record (out-events: the payload, only read)
    uint32_t size; // bytes of the record (out-events: of the payload)
};

// prepare: runs after the rows were read, before the library call; false
// ends the handling without a call (the hook wrote what the reply needs).
// finish: runs after the rows were written (requests: after a successful
// call); false drops an out-event.
typedef bool (*HostJsonHook)(HostJsonCall& call);

struct HostJsonType
{
    const char* type; // the page's "type" text; NULL for out-events
    HostJsonKind kind;
    uint8_t flags;        // HostJsonFlag
    int32_t code;         // the record headers' enumerator; 0 when the type has none
    const char* codeName; // the enumerator's name ("" when none)
    uint32_t recordSize;  // the record's size (out-events: the least payload read)
    HostFields fields;
    HostJsonHook prepare;
    HostJsonHook finish;
};

// The row of a code among rows, or NULL.
const HostJsonType* HostJsonFindCode(std::span<const HostJsonType> rows, int32_t code);

// Fills an out-event's "params" from its payload: a payload shorter than the
// row's record is logged and leaves "params" as it is; otherwise the rows the
// payload holds are written and the finish hook runs. False when the hook
// drops the out-event.
bool HostJsonWriteOutEvent(const HostJsonType& row, const void* payload, uint32_t size,
                           Json::Value& params);

// A row whose code is an enumerator: its name is spelt by the enumerator itself.
#define HOST_JSON_ROW(type, kind, flags, code, size, fields, prepare, finish)                      \
    HostJsonType                                                                                   \
    {                                                                                              \
        type, kind, flags, code, #code, size, fields, prepare, finish                              \
    }
// A row of the page without a client-API code (answered by its hook).
#define HOST_JSON_LOCAL(type, kind, hook)                                                          \
    HostJsonType                                                                                   \
    {                                                                                              \
        type, kind, 0, 0, "", 0, HostFields(), hook, nullptr                                       \
    }

#endif
