/*
 * Packs four version numbers into one 32-bit value and reads them back. Both constructors, from
 * numbers and from a build tag, go through Pack, so the field layout is written in one place and
 * the getters mirror it. Comparison works on the packed value alone.
 */
#include "QelVersion.h"

#include <cstdlib>

#include "SDK/Qel/Utils/QelSimpleLexer.h"
#include "SDK/Qel/Utils/QelString.h"

namespace
{
// Keeps the low 8 bits of each number: 2, 1, 5, 360 gives 0x02010568, the patch becoming 104.
uint32_t Pack(unsigned long major, unsigned long minor, unsigned long engineering,
              unsigned long patch)
{
    return static_cast<uint32_t>(((major & 0xff) << 24) | ((minor & 0xff) << 16) |
                                 ((engineering & 0xff) << 8) | (patch & 0xff));
}
} // namespace

QelVersion* QelVersionConstruct(QelVersion* version, unsigned major, unsigned minor,
                                unsigned engineering, unsigned patch)
{
    version->value = Pack(major, minor, engineering, patch);
    return version;
}

QelVersion* QelVersionConstructFromTag(QelVersion* version, char* tag)
{
    QelSimpleLexer lexer;
    QelSimpleLexerConstruct(&lexer, tag);
    // Numbers the tag does not supply stay 0, so a short or empty tag still gives a defined
    // version.
    unsigned long parts[4] = {0, 0, 0, 0};
    // The first token is the tag's keyword ("$Name: BUILD"); the numbers follow.
    if (QelSimpleLexerGetToken(&lexer, "_", false, false) != nullptr)
    {
        for (unsigned long& part : parts)
        {
            char* token = QelSimpleLexerGetToken(&lexer, "_$ ", false, false);
            if (token == nullptr)
            {
                break;
            }
            // Base 10 is explicit so that a leading zero does not mean octal: "010" is 10. A token
            // that does not start with a number gives 0.
            part = strtoul(token, nullptr, 10);
        }
    }
    QelSimpleLexerDestruct(&lexer);
    // Each number keeps to its own 8 bits: a larger one must not spill into
    // the neighbouring field.
    version->value = Pack(parts[0], parts[1], parts[2], parts[3]);
    return version;
}

QelVersion* QelVersionConstructCopy(QelVersion* version, const QelVersion* other)
{
    version->value = other->value;
    return version;
}

QelVersion* QelVersionAssign(QelVersion* version, const QelVersion* other)
{
    version->value = other->value;
    return version;
}

bool QelVersionEqual(const QelVersion* a, const QelVersion* b)
{
    return a->value == b->value;
}
bool QelVersionLess(const QelVersion* a, const QelVersion* b)
{
    return a->value < b->value;
}
void QelVersionDestruct(QelVersion*) {}

unsigned QelVersionGetMajor(const QelVersion* version)
{
    return (version->value >> 24) & 0xff;
}
unsigned QelVersionGetMinor(const QelVersion* version)
{
    return (version->value >> 16) & 0xff;
}
unsigned QelVersionGetEngineering(const QelVersion* version)
{
    return (version->value >> 8) & 0xff;
}
unsigned QelVersionGetPatch(const QelVersion* version)
{
    return version->value & 0xff;
}

QelString* QelVersionAsString(const QelVersion* version, QelString* string)
{
    return QelStringAssignFormatted(string, "%u.%u.%u.%u", QelVersionGetMajor(version),
                                    QelVersionGetMinor(version), QelVersionGetEngineering(version),
                                    QelVersionGetPatch(version));
}
