#pragma once
// The check that a received ConfMsg message survives every getter, shared by
// the fuzz target and the tests that replay its corpus.
#include <cstddef>
#include <cstdint>

#include "QelCsConfMsg.h"

namespace confmsgtest
{

// Runs every getter on a received message and checks that at most the
// getters of its own kind accept it and that what they hand out is in range
// and points into the message. Returns false on a broken promise.
inline bool CheckGetters(QelCsConfMsgParserMessage* m)
{
    const QelInt type = QelCsConfMsgGetType(m);
    if (type < 0 || type > QELCSCONFMSGPARSERMSG_unparsed)
        return false;
    QelCsConfMsgGetTypeStr(type);
    QelCsConfMsgVersionCheck(QelCsConfMsgGetMessageVersion(m));
    QelCsConfMsgGetId(m);
    const QelString* id = nullptr;
    QelCsConfMsgParserCameraCommandType command = 0;
    const bool camera = QelCsConfMsgGetCameraId(m, &id);
    if (camera != (type == QELCSCONFMSGPARSERMSG_Camera) ||
        camera != QelCsConfMsgGetCameraType(m, &command))
        return false;
    const QelCsConfMsgParserCameraPanType* pan = nullptr;
    const QelCsConfMsgParserCameraTiltType* tilt = nullptr;
    const QelCsConfMsgParserCameraZoomType* zoom = nullptr;
    const QelCsConfMsgParserCameraFocusType* focus = nullptr;
    QelUint timeout = 0;
    if (QelCsConfMsgGetCameraStart(m, &pan, &tilt, &zoom, &focus, &timeout))
    {
        if (!camera || command != QELCSCONFMSGPARSERCAMERACOMMANDTYPE_Start || timeout == 0 ||
            timeout > QELCSCONFMSG_TIMEOUT_MAX ||
            (pan == nullptr && tilt == nullptr && zoom == nullptr && focus == nullptr))
            return false;
    }
    bool (*numbered[])(QelCsConfMsgParserMessage*, QelUint*) = {
        QelCsConfMsgGetCameraSelectSource, QelCsConfMsgGetCameraSourceSwitched,
        QelCsConfMsgGetCameraStorePreset, QelCsConfMsgGetCameraActivatePreset};
    int accepted = 0;
    for (auto get : numbered)
    {
        QelUint n = 99;
        if (get(m, &n))
        {
            ++accepted;
            if (!camera || n > QELCSCONFMSG_NUMBER_MAX)
                return false;
        }
    }
    if (accepted > 1)
        return false;
    QelCsConfMsgParserViscaType viscaType = 0;
    const QelDataBuffer* bytes = nullptr;
    if (QelCsConfMsgGetVisca(m, &id, &viscaType, &bytes) &&
        (type != QELCSCONFMSGPARSERMSG_Visca || QelDataBufferGetLength(bytes) == 0))
        return false;
    QelBool broadcast = false, flag = false;
    const QelString* text = nullptr;
    if (QelCsConfMsgGetText(m, &text, &broadcast) && type != QELCSCONFMSGPARSERMSG_TextMsg)
        return false;
    QelCsConfMsgParserStreamType stream = -1;
    if (QelCsConfMsgGetBlockMedia(m, &stream, &flag, &broadcast) &&
        (type != QELCSCONFMSGPARSERMSG_BlockMedia || stream < 0 || stream > 2))
        return false;
    if (QelCsConfMsgGetMediaOff(m, &stream, &flag, &broadcast) &&
        (type != QELCSCONFMSGPARSERMSG_MediaOff || stream < 0 || stream > 2))
        return false;
    // What was read is written back whole.
    QelString out;
    if (QelCsConfMsgEncodeToXml(&out, m) == nullptr)
        return false;
    QelStringDestruct(&out);
    return true;
}

// Text into the parser; a message it yields goes through CheckGetters.
inline bool CheckConfMsg(const uint8_t* data, size_t size)
{
    QelCsConfMsgParserMessage* m =
        QelCsConfMsgCreateFromXml(reinterpret_cast<const char*>(data), size);
    if (m == nullptr)
        return true;
    const bool ok = CheckGetters(m);
    QelCsConfMsgParserMessageDestroy(m);
    return ok;
}

} // namespace confmsgtest
