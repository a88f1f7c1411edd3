#pragma once
// Shared inside the portal client: its log category, the shared HTTP stack
// and the control every exchange starts from.
#include <cstdint>
#include <cstring>

#include "AppZcsoapClient.h"
#include "Products/Common/HttpStack/QelHttpStack.h"
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory appZcsoapCategory;

// The stack the exchanges use: the shared curl stack, or the one a test
// put in its place. NULL before initialisation.
QelHttpStack* AppZcsoapGetHttpStack();
// Releases a session the stack made for one exchange.
void AppZcsoapReleaseSession(QelHttpSession* session);

// Proxy keys, then "Connection" and for a secure URL "VerifyPeer" and
// "Certificate", as every exchange sets them.
void AppZcsoapSetConnectionProps(const AppZcsoap_* soap, QelHttpControl* control, bool secure);
// "%s:%s" of the two texts into out; false when it cannot be formatted.
bool AppZcsoapFormatPair(QelString* out, const char* first, const char* second);

// Copies a text cut to the destination's size less one, terminated;
// NULL copies "".
void AppZcsoapCopy(char* destination, const char* source, size_t size);
#define APP_ZCSOAP_COPY(field, source) AppZcsoapCopy((field), (source), sizeof(field))
// The same, but an absent (NULL) source leaves the field as it was.
#define APP_ZCSOAP_COPY_IF(field, source)                                                          \
    do                                                                                             \
    {                                                                                              \
        const char* source_ = (source);                                                            \
        if (source_ != nullptr)                                                                    \
            AppZcsoapCopy((field), source_, sizeof(field));                                        \
    } while (0)

// The portal's words for a value: the code of the text in the table, or
// `other` for any other text and for none.
struct AppZcsoapTextCode
{
    const char* text;
    int32_t code;
};
template <size_t N>
int32_t AppZcsoapCodeOf(const AppZcsoapTextCode (&table)[N], const char* text, int32_t other)
{
    if (text != nullptr)
        for (const AppZcsoapTextCode& row : table)
            if (std::strcmp(row.text, text) == 0)
                return row.code;
    return other;
}

// ---------------------------------------------------------------------------
// The request text: fixed lines around the request element, one line per
// child. Every value is escaped for XML character data, so no value can end
// an element or add one.

enum AppZcsoapPrefix_
{
    APP_ZCSOAP_PREFIX_USER,
    APP_ZCSOAP_PREFIX_V1,
    APP_ZCSOAP_PREFIX_GUES,
    APP_ZCSOAP_PREFIX_GEN,
    APP_ZCSOAP_PREFIX_CAC,
    APP_ZCSOAP_PREFIX_DES,
    APP_ZCSOAP_PREFIX_LIC,
};

// Marks of a request form.
enum : uint8_t
{
    APP_ZCSOAP_MARK_W = 1,             // the envelope passes the WSDL-version step
    APP_ZCSOAP_MARK_H = 2,             // the empty header line is sent
    APP_ZCSOAP_MARK_EMPTY_ELEMENT = 4, // the request element is one empty element
    APP_ZCSOAP_MARK_ONE_LINE = 8,      // element and children on one line
};

class AppZcsoapRequestText
{
  public:
    explicit AppZcsoapRequestText(QelString* out) : out_(out) {}
    void Begin(const AppZcsoap_* soap, AppZcsoapPrefix_ prefix, uint8_t marks, const char* element);
    void Child(const char* tag, const char* value, size_t maxLength = SIZE_MAX);
    // Only when the value is not empty.
    void ChildIf(const char* tag, const char* value, size_t maxLength = SIZE_MAX);
    void Int(const char* tag, int32_t value);
    void UInt(const char* tag, uint32_t value);
    void Bool(const char* tag, bool value);
    void Open(const char* tag);
    void Close(const char* tag);
    // Ends the text; false when any part of it could not be stored.
    bool End();

  private:
    void Raw(const char* text);
    void Escaped(const char* text, size_t maxLength);
    void Tag(const char* tag, bool end);
    QelString* out_;
    const char* prefix_ = "";
    const char* element_ = "";
    uint8_t marks_ = 0;
    bool ok_ = true;
};
