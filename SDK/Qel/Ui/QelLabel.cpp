// Label records and their copies.
#include "QelLabel.h"

#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelLabel)

namespace
{

// Every field but the texts and the allocator.
QelLabel* CopyBox(QelLabel* label, const QelLabel* other)
{
    label->x = other->x;
    label->y = other->y;
    label->width = other->width;
    label->height = other->height;
    label->backgroundColor = other->backgroundColor;
    label->backgroundOpacity = other->backgroundOpacity;
    label->justification = other->justification;
    label->userData = other->userData;
    return label;
}

} // namespace

QelLabel* QelLabelConstruct(QelLabel* label, int32_t x, int32_t y, int32_t width, int32_t height,
                            QelAllocator* allocator)
{
    label->x = x;
    label->y = y;
    label->width = width;
    label->height = height;
    label->backgroundColor = QelTextColor{0, 0, 0};
    label->backgroundOpacity = 0;
    label->justification = 1;
    QelVector_QelTextConstructDefault(&label->texts, allocator);
    label->userData = nullptr;
    label->allocator = allocator;
    return label;
}

QelLabel* QelLabelConstructCopy(QelLabel* label, const QelLabel* other)
{
    if (!QelVector_QelTextConstructCopy(&label->texts, &other->texts))
        return nullptr;
    label->allocator = other->allocator;
    return CopyBox(label, other);
}

QelLabel* QelLabelAssign(QelLabel* label, const QelLabel* other)
{
    if (label == other)
        return label;
    if (!QelVector_QelTextAssign(&label->texts, &other->texts))
        return nullptr;
    return CopyBox(label, other);
}

void QelLabelDestruct(QelLabel* label)
{
    QelVector_QelTextDestruct(&label->texts);
}

bool QelLabelEqual(const QelLabel* a, const QelLabel* b)
{
    return a == b;
}

bool QelLabelLess(const QelLabel*, const QelLabel*)
{
    return false;
}

bool QelLabelAddText(QelLabel* label, const QelText* text)
{
    return QelVector_QelTextPushBack(&label->texts, text);
}
