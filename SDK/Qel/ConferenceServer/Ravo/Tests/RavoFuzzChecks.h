#pragma once
// What must hold for any text handed to the RAVO reader, shared by the fuzz
// target and the replay test: no sanitizer report; a message that is read
// is answered by its own getter at most (every other getter refuses it);
// its root encodes, and the encoding reads back as a message of the same
// type and sub-type whose encodings settle within a few rounds.
#include <cstdint>
#include <string>

#include "QelCsRavo.h"
#include "RavoGetters.h"

namespace ravotest
{

// Reads `text`; false when it is no message. Otherwise the type, sub-type
// and encoding of the root.
inline bool ReadAndEncode(const std::string& text, QelInt* type, QelInt* subType,
                          std::string* encoded, bool* encodedOk)
{
    QelCsRavoMessage msg;
    if (QelCsRavoMessageConstruct(&msg, text.data(), text.size()) == nullptr)
        return false;
    *type = msg.messageType;
    *subType = msg.subType;
    QelString out;
    QelStringConstructDefault(&out, QelMallocAllocatorGet());
    *encodedOk = QelCsRavoParserMessageEncodeRoot(msg.root, true, false, &out);
    encoded->assign(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    QelCsRavoMessageDestruct(&msg);
    return true;
}

inline bool CheckRavo(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    QelCsRavoMessage msg;
    if (QelCsRavoMessageConstruct(&msg, text.data(), text.size()) == nullptr)
        return true;
    bool ok = true;
    const QelString *version = nullptr, *senderId = nullptr;
    QelUint messageId = 0;
    QelInt type = 0;
    ok = ok && QelCsRavoMessageGetInfo(&msg, &version, &senderId, &messageId, &type);
    int answered = 0;
    for (const RavoGetter& getter : kRavoGetters)
    {
        std::string shown;
        if (getter.call(&msg, &shown))
        {
            ++answered;
            ok = ok && getter.type == msg.messageType && getter.subType == msg.subType;
        }
    }
    ok = ok && answered <= 1;
    QelCsRavoMessageDestruct(&msg);
    if (!ok)
        return false;

    QelInt firstType = 0, firstSub = 0;
    std::string previous;
    bool encodedOk = false;
    ReadAndEncode(text, &firstType, &firstSub, &previous, &encodedOk);
    if (!encodedOk)
        return false;
    for (int round = 0; round < 8; ++round)
    {
        QelInt again = 0, againSub = 0;
        std::string next;
        if (!ReadAndEncode(previous, &again, &againSub, &next, &encodedOk) || !encodedOk ||
            again != firstType || againSub != firstSub)
            return false;
        if (next == previous)
            return true;
        previous = next;
    }
    return false;
}

} // namespace ravotest
