#pragma once
// Scalar element types with names of their own, so that container instances
// and generated code can be named after them (QelVector_QelUint, ...).
#include <cstddef>
#include <cstdint>

typedef int QelInt;
typedef unsigned int QelUint;
typedef uint16_t QelUint16;
typedef uint32_t QelUint32;
typedef int64_t QelInt64;
typedef uint64_t QelUint64;
typedef size_t QelSizeT;
typedef bool QelBool;
typedef void* QelVoidPtr;
typedef const char* QelCStr;
// One character of a label's text (UTF-32 on this system).
typedef wchar_t QelWideChar;

#define QEL_UINT64_C(c) UINT64_C(c)
