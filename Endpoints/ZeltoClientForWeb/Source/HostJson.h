// Record layouts and JSON member names as tables: one row per field says
// where the field sits in the client API's record, how the page's member is
// read into it and how the field is written back into JSON. The request,
// in-event and private out-event mappings are built from these rows, so the
// record layout and the member names are stated once for both directions.
#ifndef HOST_JSON_H
#define HOST_JSON_H

#include "HostDispatch.h"
#include "HostLog.h"
#include "Products/Client/ClientLib/ZeltoClient.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum HostFieldType : uint8_t
{
    HOST_FIELD_I32,
    HOST_FIELD_U32,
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
    const char* member;
    HostFieldType type;
    HostReadRule read;
    HostWriteRule write;
    uint32_t offset;
    uint32_t width; // bytes of a text field (size of the field otherwise)
    const char* def;
    const HostEnumTable* names;
};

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
// Rows read from the page and written back, in the form their type implies.
#define HF_IO_I32(member, R, F, def) HF_I32(member, R, F, HOST_READ_INT, HOST_WRITE_SIGNED, def)
#define HF_IO_TEXT(member, R, F) HF_TEXT(member, R, F, HOST_READ_TEXT, HOST_WRITE_TEXT, "")
// A row at an explicit offset (fields of nested records or array slots).
#define HF_AT(member, type, offset, width, read, write, def, table)                                \
    HostField                                                                                      \
    {                                                                                              \
        member, type, read, write, (uint32_t)(offset), (uint32_t)(width), def, table               \
    }

template <size_t N> constexpr size_t HostCount(const HostField (&)[N])
{
    return N;
}

// Reads every row with a read rule from `request` into the zero-filled
// record. Throws HostMemberError on a member of the wrong type.
void HostJsonReadFields(const Json::Value& request, const HostField* fields, size_t count,
                        void* record);
void HostJsonReadField(const Json::Value& request, const HostField& field, void* record);
// Reads one member value (not a member of an object) into the field, for
// array elements; a null or missing value leaves the field as it is.
void HostJsonReadValue(const Json::Value& value, const HostField& field, void* record);

// Writes every row with a write rule from the record into `object`.
void HostJsonWriteFields(const void* record, const HostField* fields, size_t count,
                         Json::Value& object);
void HostJsonWriteField(const void* record, const HostField& field, Json::Value& object);

// A fixed-width text field as a string: up to the first NUL, at most width.
std::string HostJsonText(const void* field, size_t width);
// 32-bit helpers on unaligned record bytes.
int32_t HostJsonGetI32(const void* record, size_t offset);
uint32_t HostJsonGetU32(const void* record, size_t offset);
void HostJsonSetI32(void* record, size_t offset, int32_t value);

// Names of enumerations.
const char* HostEnumNameOf(const HostEnumTable& table, int32_t value); // NULL when absent
bool HostEnumValueOf(const HostEnumTable& table, const std::string& name, int32_t* value);

// The sixteen-digit window-id text and its inverse.
namespace HostWindowId
{
std::string toString(uint32_t id);
uint32_t fromString(const std::string& text); // 0 when nothing parses
} // namespace HostWindowId

// The reply texts of a failed client-API call.
std::string HostClientErrorText(const char* codeName);

#endif
