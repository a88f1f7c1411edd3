#include "QelRavuSignalingStack.h"

#include "QelRavuPlugInInternal.h"
#include "SDK/Qel/Ravu/QelRavuResultCode.h"

namespace
{

const char* Arrow(bool outgoing)
{
    return outgoing ? "--->" : "<---";
}

} // namespace

QelTransaction* QelRavuSignalingStackSendCommands_(QelRavuSignalingStack* stack,
                                                   const char* fromUriText,
                                                   QelRemoteEntity* remoteEntity,
                                                   const QelRavuCommand* commands, size_t count,
                                                   QelTransactionCallback responseCallback,
                                                   void* userData)
{
    QelAllocator* allocator = stack->messageAllocator;
    QelRavuCommands document;
    if (QelRavuCommandsConstruct(&document, fromUriText, commands, count,
                                 QelRavuCommandsGetVersionNumber(), allocator) == nullptr)
        return nullptr;
    QelTransaction* transaction = nullptr;
    QelString text;
    QelStringConstructDefault(&text, allocator);
    // A document the encoder could not finish is never sent.
    if (QelRavuCommandsEncodeRoot(&document, false, true, &text))
    {
        QelRequest request;
        if (QelRequestConstruct(&request, QelStringGetCStr(&text), 0, allocator) != nullptr)
        {
            transaction =
                QelRemoteEntitySendRequest(remoteEntity, &request, responseCallback, userData);
            QelRequestDestruct(&request);
        }
    }
    if (transaction != nullptr)
    {
        const QelLogCategory category = QelRavuSignalingGetLogCategory_();
        if (QelLogHasListener_(QEL_LOG_LEVEL_SENT, category))
            QelLogDo_(QEL_LOG_LEVEL_SENT, category, __FILE__, __LINE__,
                      "QelRavuSignalingStackSendCommands_", QelStringGetCStr(&text));
        QelRavuSignalingStackLogCommands_(&document, QelTransactionGetId(transaction), true);
    }
    QelStringDestruct(&text);
    QelRavuCommandsDestruct(&document);
    return transaction;
}

void QelRavuSignalingStackLogCommands_(const QelRavuCommands* commands, uint32_t transactionId,
                                       bool outgoing)
{
    const QelLogCategory category = QelRavuSignalingGetLogCategory_();
    if (!QelLogHasListener_(QEL_LOG_LEVEL_INFO, category))
        return;
    for (const QelRavuCommand* c = commands->command.begin; c != commands->command.end; ++c)
        QEL_LOG_INFO(category, "%s Request %u <%s>", Arrow(outgoing), transactionId,
                     QelRavuCommandBodyName_(c->commandBody.selector));
}

void QelRavuSignalingStackLogReplies_(const QelRavuReplies* replies, uint32_t transactionId,
                                      QelInt bodyKind, bool outgoing)
{
    const QelLogCategory category = QelRavuSignalingGetLogCategory_();
    const QelRavuRepliesContent& content = replies->repliesContent;
    if (content.selector == QELSCIPREPLIESCONTENT_versionMismatch)
    {
        QEL_LOG_ERROR(category, "Version mismatch: Local = %u, %s = %u",
                      static_cast<unsigned>(QelRavuRepliesGetVersionNumber()),
                      QelStringGetCStr(&replies->from),
                      content.value.versionMismatch.attributes.currentVersion);
        return;
    }
    if (content.selector != QELSCIPREPLIESCONTENT_reply)
        return;
    for (const QelRavuReply* r = content.value.reply.begin; r != content.value.reply.end; ++r)
    {
        const QelInt result = r->attributes.result;
        const int level = result >= 200 && result <= 299 ? QEL_LOG_LEVEL_INFO : QEL_LOG_LEVEL_ERROR;
        QEL_LOG(level, category, "%s Response %u <%s>: %s", Arrow(outgoing), transactionId,
                QelRavuCommandBodyName_(bodyKind), QelRavuResultCodeToStr(result));
    }
}
