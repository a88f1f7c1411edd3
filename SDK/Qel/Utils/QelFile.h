#pragma once
// A small wrapper over a buffered standard-library stream. Every failure is
// logged in the category "QelFile" with the system's error text and
// reported through the result.
#include <cstdint>
#include <cstdio>

#include "SDK/Qel/Os/QelTypes.h"

struct QelFile
{
    FILE* stream; // NULL: closed
};

// Mode codes combine read (1), write (2), append (4) and binary (8):
// 1 "r", 2 "w", 3 "r+", 6 "a", 7 "a+", 9 "rb", 10 "wb", 11 "rb+", 14 "ab",
// 15 "ab+". Every other code fails to open.
QelFile* QelFileConstructDefault(QelFile* file);
QelFile* QelFileConstruct(QelFile* file, const char* path, int mode);
bool QelFileOpen(QelFile* file, const char* path, int mode); // false when already open
bool QelFileClose(QelFile* file);                            // false (silently) when closed
void QelFileDestruct(QelFile* file);

QelSizeT QelFileRead(QelFile* file, void* buffer, QelSizeT n);
// Reads up to a delimiter (a NUL byte always counts as one) into buffer,
// cutting an over-long line to size - 1 bytes. At the end of the file the
// text read so far is returned; NULL only when not a single byte was read.
char* QelFileReadCStr(QelFile* file, char* buffer, QelSizeT size, const char* delimiters,
                      bool keepDelimiter);
QelSizeT QelFileWrite(QelFile* file, const void* data, QelSizeT n);
int QelFilePrintf(QelFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

int64_t QelFileGetPosition(QelFile* file); // -1 on failure
bool QelFileSetPosition(QelFile* file, int64_t offset);
bool QelFileAtEof(QelFile* file);
int64_t QelFileGetSize(QelFile* file); // 0 for a closed file; the position stays
bool QelFileFlush(QelFile* file);

QelFile* QelFileGetStdin();
QelFile* QelFileGetStdout();
QelFile* QelFileGetStderr();

// Registers the category and binds the standard streams. Not part of the Os
// init table: call it before the first use of the standard stream objects.
bool QelFileInitialize();
void QelFileUninitialize();
