// Label records and their copies.
#include "QelLabel.h"

#include <cstring>

#include "SDK/Qel/Utils/QelVectorT.h"

// Builds, copies and edits label records in memory that the caller supplies. The two constructors
// treat the record as raw storage, while assignment, the setters and destruction need one that is
// already constructed. Both copy routes deal with the texts first, because that step can fail, and
// then share CopyBox for the plain fields. New texts or a new image are built aside and swapped
// in, so a failed allocation leaves the label as it was.
QEL_VECTOR_DEFINE(QelLabel)

namespace
{

// Every field but the texts, the image buffer, the texture and the allocator.
QelLabel* CopyBox(QelLabel* label, const QelLabel* other)
{
    label->x = other->x;
    label->y = other->y;
    label->width = other->width;
    label->height = other->height;
    label->backgroundColor = other->backgroundColor;
    label->backgroundImageWidth = other->backgroundImageWidth;
    label->backgroundImageHeight = other->backgroundImageHeight;
    label->imageParameter = other->imageParameter;
    label->backgroundImageAlignment = other->backgroundImageAlignment;
    label->secondAlignment = other->secondAlignment;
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
    QelDataBufferConstruct(&label->backgroundImage, 0, allocator);
    label->backgroundImageWidth = 0;
    label->backgroundImageHeight = 0;
    label->imageParameter = 0;
    label->backgroundImageAlignment = 2;
    label->secondAlignment = 2;
    // With opacity 0 a new label draws no background rectangle until an opacity is set.
    label->backgroundOpacity = 0;
    label->justification = 1;
    QelVector_QelTextConstructDefault(&label->texts, allocator);
    label->texture = nullptr;
    label->userData = nullptr;
    label->allocator = allocator;
    return label;
}

QelLabel* QelLabelConstructCopy(QelLabel* label, const QelLabel* other)
{
    // The texts are copied before any other field is written. After a null return the image buffer
    // is still raw, so the label must not be destructed.
    if (!QelVector_QelTextConstructCopy(&label->texts, &other->texts))
        return nullptr;
    QelDataBufferConstructCopy(&label->backgroundImage, &other->backgroundImage);
    label->texture = nullptr;
    label->allocator = other->allocator;
    return CopyBox(label, other);
}

QelLabel* QelLabelAssign(QelLabel* label, const QelLabel* other)
{
    // Assigning a label to itself stops here, before the texts would be assigned from themselves.
    if (label == other)
        return label;
    if (!QelVector_QelTextAssign(&label->texts, &other->texts))
        return nullptr;
    QelDataBufferAssign(&label->backgroundImage, &other->backgroundImage);
    return CopyBox(label, other);
}

void QelLabelDestruct(QelLabel* label)
{
    QelVector_QelTextDestruct(&label->texts);
    QelDataBufferDestruct(&label->backgroundImage);
}

// Compares identity, not content: a label and its copy are unequal even when every field matches.
bool QelLabelEqual(const QelLabel* a, const QelLabel* b)
{
    return a == b;
}

// Defines no order: neither of two labels is less than the other, so sorting by this treats them
// as equivalent.
bool QelLabelLess(const QelLabel*, const QelLabel*)
{
    return false;
}

void QelLabelSetBackgroundImage(QelLabel* label, const uint8_t* rgba, uint32_t width,
                                uint32_t height, int32_t parameter)
{
    // The cast makes the product a QelSizeT; 2 x 3 pixels give 2 * 3 * 4 = 24 bytes.
    const QelSizeT bytes = QelSizeT{width} * height * 4;
    QelDataBuffer image;
    if (!QelDataBufferConstruct(&image, bytes, label->allocator))
        return;
    // With a zero width or height rgba is not read, and the empty buffer still replaces the
    // earlier image.
    if (bytes)
    {
        QelDataBufferSetLength(&image, bytes);
        std::memcpy(QelDataBufferGetData(&image), rgba, bytes);
    }
    // After the swap the local holds the old pixels, so destructing it releases those.
    QelDataBufferSwap(&label->backgroundImage, &image);
    QelDataBufferDestruct(&image);
    label->backgroundImageWidth = width;
    label->backgroundImageHeight = height;
    label->imageParameter = parameter;
}

void QelLabelSetPosition(QelLabel* label, int32_t x, int32_t y)
{
    label->x = x;
    label->y = y;
}

void QelLabelSetSize(QelLabel* label, int32_t width, int32_t height)
{
    label->width = width;
    label->height = height;
}

void QelLabelSetBackgroundColor(QelLabel* label, QelTextColor color)
{
    label->backgroundColor = color;
}

void QelLabelSetBackgroundOpacity(QelLabel* label, uint8_t opacity)
{
    label->backgroundOpacity = opacity;
}

void QelLabelSetJustification(QelLabel* label, int32_t justification)
{
    label->justification = justification;
}

void QelLabelSetUserData(QelLabel* label, void* userData)
{
    label->userData = userData;
}

void* QelLabelGetUserData(const QelLabel* label)
{
    return label->userData;
}

int32_t QelLabelGetXPosition(const QelLabel* label)
{
    return label->x;
}

int32_t QelLabelGetYPosition(const QelLabel* label)
{
    return label->y;
}

int32_t QelLabelGetWidth(const QelLabel* label)
{
    return label->width;
}

int32_t QelLabelGetHeight(const QelLabel* label)
{
    return label->height;
}

QelTextColor QelLabelGetBackgroundColor(const QelLabel* label)
{
    return label->backgroundColor;
}

uint8_t QelLabelGetBackgroundOpacity(const QelLabel* label)
{
    return label->backgroundOpacity;
}

int32_t QelLabelGetJustification(const QelLabel* label)
{
    return label->justification;
}

// Hands out the label's own vector, so changes made through the pointer edit the label directly.
QelVector_QelText* QelLabelGetText(QelLabel* label)
{
    return &label->texts;
}

const QelVector_QelText* QelLabelGetTextConst(const QelLabel* label)
{
    return &label->texts;
}

bool QelLabelAddText(QelLabel* label, const QelText* text)
{
    return QelVector_QelTextPushBack(&label->texts, text);
}

void QelLabelClearText(QelLabel* label)
{
    QelVector_QelTextClear(&label->texts);
}

bool QelLabelSetText(QelLabel* label, const QelText* texts, size_t count)
{
    QelVector_QelText replacement;
    QelVector_QelTextConstructDefault(&replacement, label->allocator);
    // Copies are made before the label's runs are touched, so texts may even point into this
    // label. A count of 0 leaves the label without text.
    for (size_t i = 0; i < count; ++i)
    {
        if (!QelVector_QelTextPushBack(&replacement, &texts[i]))
        {
            QelVector_QelTextDestruct(&replacement);
            return false;
        }
    }
    QelVector_QelTextSwap(&label->texts, &replacement);
    // Since the swap this holds the former runs.
    QelVector_QelTextDestruct(&replacement);
    return true;
}
