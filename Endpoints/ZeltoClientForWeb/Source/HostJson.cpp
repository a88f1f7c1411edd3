/*
 * Moves values between JSON messages and flat client-API records, steered by field rows instead of
 * code per message. On the way in, HostJsonReadFields takes each row, lets its read rule pick a
 * HostJsonReader function, and stores the result at the row's offset through StoreInt or
 * StoreText. On the way out, HostJsonWriteField loads the bytes through LoadInt or HostJsonText
 * and shapes them by the write rule. Out-events enter at HostJsonWriteOutEvent, which checks the
 * payload size before any row is written and then runs the finish hook. Nothing is kept between
 * calls, so the caller owns the record and the JSON objects.
 */
#include "HostJson.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

uint8_t* At(void* record, size_t offset)
{
    return static_cast<uint8_t*>(record) + offset;
}

const uint8_t* At(const void* record, size_t offset)
{
    return static_cast<const uint8_t*>(record) + offset;
}

// Gives null both for a missing member and for a request that is not an object, so the readers
// then use their default. A member that is present with JSON null is found, and each reader treats
// it by its own rule.
const Json::Value* FindMember(const Json::Value& object, const char* name)
{
    return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

bool ReadBoolValue(const Json::Value& value, const char* name)
{
    switch (value.type())
    {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return value.asBool();
    default:
        // Strings end up here too, so "true" in quotes is refused. The same throw reports a
        // missing required member, whose default is a text.
        throw HostMemberError(std::string("member is not a boolean: ") + name);
    }
}

// Runs the default's text through the same conversion as a page value, so "12" gives 12 and a row
// without a default gives 0.
int32_t DefaultInt(const char* def)
{
    return HostJsonReader::valToInt(Json::Value(def ? def : "0"));
}

// Narrows the value to the field's type: with 300, a BOOL8 field becomes 1 and a U8 field keeps
// the low byte, 44. Types without a case here leave the record unchanged.
void StoreInt(const HostField& field, void* record, int64_t value)
{
    switch (field.type)
    {
    case HOST_FIELD_I32:
        HostJsonSetI32(record, field.offset, static_cast<int32_t>(value));
        break;
    case HOST_FIELD_U32:
        HostJsonSetU32(record, field.offset, static_cast<uint32_t>(value));
        break;
    case HOST_FIELD_BOOL8:
        *At(record, field.offset) = value != 0 ? 1 : 0;
        break;
    case HOST_FIELD_U8:
        *At(record, field.offset) = static_cast<uint8_t>(value & 0xFF);
        break;
    default:
        break;
    }
}

// The field's value as a 64-bit integer (unsigned fields stay positive).
int64_t LoadInt(const HostField& field, const void* record)
{
    switch (field.type)
    {
    case HOST_FIELD_I32:
        return HostJsonGetI32(record, field.offset);
    case HOST_FIELD_U32:
        return HostJsonGetU32(record, field.offset);
    case HOST_FIELD_U64:
    {
        uint64_t v;
        std::memcpy(&v, At(record, field.offset), 8);
        // A value with the top bit set turns negative here; the window-id rule casts it back to
        // unsigned, which restores the same 64 bits.
        return static_cast<int64_t>(v);
    }
    case HOST_FIELD_BOOL8:
    case HOST_FIELD_U8:
        return *At(record, field.offset);
    default:
        return 0;
    }
}

void StoreText(const HostField& field, void* record, const std::string& text)
{
    HostJsonReader::copyText(reinterpret_cast<char*>(At(record, field.offset)), field.width, text);
}

// Turns an enumeration text into its number. A text the table lacks gives the table's fallback,
// and a row without a table gives 0.
int32_t EnumValue(const HostField& field, const std::string& text)
{
    int32_t value = 0;
    if (field.names && HostEnumValueOf(*field.names, text, &value))
        return value;
    return field.names ? field.names->fallback : 0;
}

} // namespace

int32_t HostJsonGetI32(const void* record, size_t offset)
{
    int32_t v;
    std::memcpy(&v, At(record, offset), 4);
    return v;
}

uint32_t HostJsonGetU32(const void* record, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, At(record, offset), 4);
    return v;
}

void HostJsonSetI32(void* record, size_t offset, int32_t value)
{
    std::memcpy(At(record, offset), &value, 4);
}

void HostJsonSetU32(void* record, size_t offset, uint32_t value)
{
    std::memcpy(At(record, offset), &value, 4);
}

std::string HostJsonText(const void* field, size_t width)
{
    // The scan is bounded by the width because a text that fills its field has no NUL to stop at.
    const char* text = static_cast<const char*>(field);
    size_t length = 0;
    while (length < width && text[length] != '\0')
        ++length;
    return std::string(text, length);
}

// The first matching entry wins, so when two names share a value their order in the table decides
// which one is written.
const char* HostEnumNameOf(const HostEnumTable& table, int32_t value)
{
    for (size_t i = 0; i < table.count; ++i)
        if (table.names[i].value == value)
            return table.names[i].name;
    return nullptr;
}

// The comparison is exact, including case. On false, *value is left untouched, so the caller must
// supply its own fallback.
bool HostEnumValueOf(const HostEnumTable& table, const std::string& name, int32_t* value)
{
    for (size_t i = 0; i < table.count; ++i)
    {
        if (name == table.names[i].name)
        {
            *value = table.names[i].value;
            return true;
        }
    }
    return false;
}

void HostJsonReadField(const Json::Value& request, const HostField& field, void* record)
{
    const char* member = field.member;
    switch (field.read)
    {
    case HOST_READ_NONE:
        return;
    case HOST_READ_INT:
        StoreInt(field, record, HostJsonReader::readInt(request, member, DefaultInt(field.def)));
        return;
    case HOST_READ_TEXT:
        StoreText(
            field, record,
            HostJsonReader::readText(request, member, field.def ? field.def : "", field.width));
        return;
    case HOST_READ_BOOL:
    {
        // Without a default the member is required: the empty text cannot be
        // read as a boolean.
        Json::Value def =
            field.def ? Json::Value(std::strcmp(field.def, "true") == 0) : Json::Value("");
        StoreInt(field, record, HostJsonReader::readBool(request, member, def) ? 1 : 0);
        return;
    }
    case HOST_READ_ENUM:
        // A JSON number arrives here as its decimal text, so 3 is looked up as the name "3" and
        // not as the value 3. The row's default is looked up in the table in the same way.
        StoreInt(field, record,
                 EnumValue(field, HostJsonReader::readEnumText(request, member,
                                                               field.def ? field.def : "")));
        return;
    case HOST_READ_ENUM_TEXT:
    {
        std::string text =
            HostJsonReader::readEnumText(request, member, field.def ? field.def : "");
        if (text.size() > field.width)
            text.resize(field.width);
        StoreText(field, record, text);
        return;
    }
    }
}

// Rows are read in order and a reader may throw midway, leaving the earlier rows already stored; a
// record must not be used after an exception.
void HostJsonReadFields(const Json::Value& request, HostFields fields, void* record)
{
    for (const HostField& field : fields)
        HostJsonReadField(request, field, record);
}

void HostJsonReadValue(const Json::Value& value, const HostField& field, void* record)
{
    if (value.isNull())
        return;
    // Wrap the element so that the member readers apply their own rules.
    Json::Value holder(Json::objectValue);
    holder["v"] = value;
    // Work on a copy, since the row is shared and constant. The holder always has "v", so the
    // row's default never applies to an array element.
    HostField element = field;
    element.member = "v";
    HostJsonReadField(holder, element, record);
}

void HostJsonWriteField(const void* record, const HostField& field, Json::Value& root)
{
    // "outer.inner" names a member of a nested object.
    const char* member = field.member;
    const char* dot = std::strchr(member, '.');
    // Indexing creates the outer member when it is missing, so "outer.inner" fills
    // root["outer"]["inner"] and later rows with the same prefix add to the same object.
    Json::Value& object = dot ? root[std::string(member, dot)] : root;
    if (dot)
        member = dot + 1;
    switch (field.write)
    {
    case HOST_WRITE_NONE:
        return;
    case HOST_WRITE_SIGNED:
        object[member] = Json::Int(static_cast<int32_t>(LoadInt(field, record)));
        return;
    case HOST_WRITE_UNSIGNED:
        object[member] = Json::UInt(static_cast<uint32_t>(LoadInt(field, record)));
        return;
    case HOST_WRITE_BOOL:
        object[member] = LoadInt(field, record) != 0;
        return;
    case HOST_WRITE_BOOL_IS_ONE:
        // Stricter than HOST_WRITE_BOOL: a stored 2 gives false here but true there.
        object[member] = LoadInt(field, record) == 1;
        return;
    case HOST_WRITE_BOOL_INT:
        object[member] = Json::Int(LoadInt(field, record) != 0 ? 1 : 0);
        return;
    case HOST_WRITE_TEXT:
        object[member] = HostJsonText(At(record, field.offset), field.width);
        return;
    case HOST_WRITE_ENUM:
    case HOST_WRITE_ENUM_NAME:
    case HOST_WRITE_ENUM_NUMBER:
    {
        int32_t value = static_cast<int32_t>(LoadInt(field, record));
        // Without a name, HOST_WRITE_ENUM leaves the member out. HOST_WRITE_ENUM_NAME does so too
        // when the table has no fallback name.
        const char* name = field.names ? HostEnumNameOf(*field.names, value) : nullptr;
        if (name)
            object[member] = name;
        else if (field.write == HOST_WRITE_ENUM_NAME && field.names && field.names->fallbackName)
            object[member] = field.names->fallbackName;
        else if (field.write == HOST_WRITE_ENUM_NUMBER)
            object[member] = Json::Int(value);
        return;
    }
    case HOST_WRITE_WINDOW_ID:
        object[member] = HostWindowId::toString(static_cast<uint64_t>(LoadInt(field, record)));
        return;
    case HOST_WRITE_NULL:
        object[member] = Json::Value();
        return;
    case HOST_WRITE_TRUE:
        object[member] = true;
        return;
    case HOST_WRITE_DOUBLE:
    {
        double v;
        // Copied as bytes because the offset in a payload need not be aligned for a double.
        std::memcpy(&v, At(record, field.offset), 8);
        object[member] = v;
        return;
    }
    }
}

void HostJsonWriteFields(const void* record, HostFields fields, Json::Value& object)
{
    for (const HostField& field : fields)
        HostJsonWriteField(record, field, object);
}

void HostJsonWritePayload(const void* payload, uint32_t size, HostFields fields,
                          Json::Value& object)
{
    // Each row is taken by value so that its width can be filled in without touching the shared
    // table.
    for (HostField field : fields)
    {
        // With 20 payload bytes, a row of width 0 at offset 12 gets width 8; at offset 20 it gets
        // 0 and a text row writes an empty string.
        if (field.width == 0)
            field.width = size > field.offset ? size - field.offset : 0;
        // Keeps reads inside the payload: a 4-byte field at offset 8 needs 12 bytes, so a 10-byte
        // payload leaves that member out while rows that fit are still written.
        if (field.offset + field.width > size)
            continue;
        HostJsonWriteField(payload, field, object);
    }
}

namespace HostWindowId
{

std::string toString(uint64_t id)
{
    // Sixteen digits plus the terminating NUL. The id 0x1A2B becomes "0000000000001A2B".
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(id));
    return text;
}

// Reads hexadecimal digits of either case up to the first other character: "0000000000001A2B"
// gives 6699, "12G" gives 18, and "0x12" gives 0 because reading stops at the x.
uint32_t fromString(const std::string& text)
{
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : text)
    {
        // Sixteen digits fill the 64 bits; another shift would push the leading digits out and
        // could make an oversized value pass the range check below.
        if (digits == 16)
            break;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        value = (value << 4) | static_cast<uint64_t>(d);
        ++digits;
    }
    // A value wider than a window id names no window the host listed; taking
    // its low half could share another window.
    if (value > 0xFFFFFFFFull)
        return 0;
    return static_cast<uint32_t>(value);
}

} // namespace HostWindowId

// Returns a pointer into the caller's rows, valid as long as they are. The first match wins, and
// rows without a client-API code hold 0, so a search for 0 can find one of them.
const HostJsonType* HostJsonFindCode(std::span<const HostJsonType> rows, int32_t code)
{
    for (const HostJsonType& row : rows)
        if (row.code == code)
            return &row;
    return nullptr;
}

bool HostJsonWriteOutEvent(const HostJsonType& row, const void* payload, uint32_t size,
                           Json::Value& params)
{
    // A missing payload counts as zero bytes whatever size was passed, so only a row with a record
    // size of 0 gets past the next check.
    if (!payload)
        size = 0;
    if (size < row.recordSize)
    {
        if (row.kind == HOST_JSON_PRIVATE_OUT_EVENT)
            HOST_LOG_ERROR("OutEventThread: OnPrivateOutEvent() EVENT: [%d] payload of [%u] bytes "
                           "is too small",
                           row.code, size);
        else
            HOST_LOG_ERROR("OutEventThread: OnOutEvent() EVENT: [%d] payload of %u bytes is "
                           "shorter than its record (%u bytes)",
                           row.code, size, row.recordSize);
        // True means the event is not dropped: it goes on with "params" unfilled, and the finish
        // hook does not run.
        return true;
    }
    HostJsonWritePayload(payload, size, row.fields, params);
    // The payload is the host's own copy; out-event hooks only read it.
    HostJsonCall call{row, Json::Value::nullSingleton(), params, const_cast<void*>(payload), size};
    return !row.finish || row.finish(call);
}

std::string HostClientErrorText(const char* codeName)
{
    return std::string("ZeltoClient error: ") + codeName;
}

// ---- member readers --------------------------------------------------------

int32_t HostJsonReader::valToInt(const Json::Value& value)
{
    if (value.isInt())
        return value.asInt();
    if (value.isString())
    {
        // Leading white space, an optional sign and the leading decimal digits,
        // as the standard conversion reads them. A value beyond 32 bits cannot
        // be a valid number here: it reads like any other unreadable value
        // rather than as some wrapped or clamped number the page never meant.
        const char* text = value.asCString();
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good number look out of range.
        errno = 0;
        long long n = std::strtoll(text, &end, 10);
        // No digits were consumed, as with "abc" or an empty text. "12px" does move the end
        // pointer and gives 12.
        if (end == text)
            return 0;
        if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
            return INT32_MIN;
        return static_cast<int32_t>(n);
    }
    if (value.isNumeric())
    { // doubles and integers beyond 32 bits
        // 2.6 becomes 3.1 and then 3, while -2.6 becomes -2.1 and then -2, since truncation goes
        // toward zero.
        double d = std::trunc(value.asDouble() + 0.5);
        // Written as a negated range test so that NaN, which fails every comparison, is caught as
        // well. The check must come before the cast, which is undefined for values out of range.
        if (!(d >= static_cast<double>(INT32_MIN) && d <= static_cast<double>(INT32_MAX)))
            return INT32_MIN;
        return static_cast<int32_t>(d);
    }
    return INT32_MIN; // booleans, null, arrays, objects
}

// The default covers only an absent member; one present as null or a boolean gives INT32_MIN.
int32_t HostJsonReader::readInt(const Json::Value& request, const char* name, int32_t def)
{
    const Json::Value* member = FindMember(request, name);
    return member ? valToInt(*member) : def;
}

// An explicit null is not a string and throws; it does not select the default. The cut counts
// bytes, not characters, and applies to the default as well.
std::string HostJsonReader::readText(const Json::Value& request, const char* name, const char* def,
                                     size_t width)
{
    const Json::Value* member = FindMember(request, name);
    std::string text;
    if (!member)
        text = def ? def : "";
    else if (member->isString())
        text = member->asString();
    else
        throw HostMemberError(std::string("member is not a text: ") + name);
    if (width && text.size() > width)
        text.resize(width);
    return text;
}

void HostJsonReader::copyText(char* field, size_t width, std::string_view text)
{
    // Clearing the whole field first removes what a longer earlier text left behind. With width 4,
    // "ab" is stored with two zero bytes after it and "abcde" is stored as "abcd".
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string HostJsonReader::readEnumText(const Json::Value& request, const char* name,
                                         const char* def)
{
    const Json::Value* member = FindMember(request, name);
    if (!member)
        return def ? def : "";
    switch (member->type())
    {
    case Json::nullValue:
        // Null differs from an absent member: it gives the empty text even when the row has a
        // default, so a table lookup normally ends at the fallback.
        return "";
    case Json::arrayValue:
    case Json::objectValue:
        throw HostMemberError(std::string("member is not an enumeration: ") + name);
    default:
        return member->asString(); // numbers as decimal text, booleans as true/false
    }
}

bool HostJsonReader::readBool(const Json::Value& request, const char* name, const Json::Value& def)
{
    const Json::Value* member = FindMember(request, name);
    // The default passes through the same check as a page value, so an unreadable default throws
    // only when the member is absent, and the error names that member.
    return ReadBoolValue(member ? *member : def, name);
}
