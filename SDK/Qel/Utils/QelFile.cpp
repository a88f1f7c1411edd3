/*
 * Wraps C stdio streams in a small struct whose stream pointer is null while the file is closed.
 * Opening fills that pointer and closing clears it, and the operations in between test it first,
 * so a call on a closed file returns a failure value instead of reaching stdio. Most failures are
 * logged under one shared category, which QelFileInitialize registers along with filling the
 * wrappers for the standard streams. A QelFile must go through one of the constructors before use,
 * because the null test relies on it.
 */
#include "QelFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "SDK/Qel/Os/QelLog.h"

namespace
{
QelLogCategory g_category = QEL_LOG_CATEGORY_INVALID;
QelFile g_stdin = {nullptr};
QelFile g_stdout = {nullptr};
QelFile g_stderr = {nullptr};

// Each binary mode has the code of its text mode plus 8: 1 gives "r" and 9 gives "rb". A code
// outside the table gives null, which OpenStream turns into EINVAL.
const char* ModeOf(int code)
{
    switch (code)
    {
    case 1:
        return "r";
    case 2:
        return "w";
    case 3:
        return "r+";
    case 6:
        return "a";
    case 7:
        return "a+";
    case 9:
        return "rb";
    case 10:
        return "wb";
    case 11:
        return "rb+";
    case 14:
        return "ab";
    case 15:
        return "ab+";
    default:
        return nullptr;
    }
}

// The stream must be null on entry, since an unknown mode leaves it as it is and the test below
// takes null as the failure.
bool OpenStream(QelFile* file, const char* path, int mode)
{
    const char* m = ModeOf(mode);
    if (m == nullptr)
        errno = EINVAL;
    else
        file->stream = std::fopen(path, m);
    if (file->stream == nullptr)
    {
        // errno is saved at once, here and in the functions below, because later calls may
        // overwrite it.
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error opening file %s: %s", path, std::strerror(error));
        return false;
    }
    return true;
}
} // namespace

QelFile* QelFileConstructDefault(QelFile* file)
{
    file->stream = nullptr;
    return file;
}

// Null reports that the open failed, but the object is still a valid closed file that can be
// opened later.
QelFile* QelFileConstruct(QelFile* file, const char* path, int mode)
{
    file->stream = nullptr;
    return OpenStream(file, path, mode) ? file : nullptr;
}

bool QelFileOpen(QelFile* file, const char* path, int mode)
{
    // An open file is refused; replacing its stream would leak it.
    if (file->stream != nullptr)
        return false;
    return OpenStream(file, path, mode);
}

bool QelFileClose(QelFile* file)
{
    if (file->stream == nullptr)
        return false;
    const int result = std::fclose(file->stream);
    // fclose ends the stream even when it reports an error, so the pointer is cleared before the
    // result is looked at.
    file->stream = nullptr;
    if (result != 0)
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error closing file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
        return false;
    }
    return true;
}

void QelFileDestruct(QelFile* file)
{
    QelFileClose(file);
}

QelSizeT QelFileRead(QelFile* file, void* buffer, QelSizeT n)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to read from closed file %p", static_cast<void*>(file));
        return 0;
    }
    const size_t count = std::fread(buffer, 1, n, file->stream);
    // A short count at the end of the file is normal and is not logged. After an error the bytes
    // that did arrive are still counted in the result.
    if (count < n && std::ferror(file->stream))
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error reading from file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
    }
    return count;
}

// Reads up to a delimiter, a zero byte or the end of the file, and terminates the buffer in each
// case. Null means a closed file, a size of 0, or no character left to read; an empty line gives
// an empty string instead.
char* QelFileReadCStr(QelFile* file, char* buffer, QelSizeT size, const char* delimiters,
                      bool keepDelimiter)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to read from closed file %p", static_cast<void*>(file));
        return nullptr;
    }
    if (size == 0)
    {
        QEL_LOG_ERROR(g_category, "A string of size 0 is invalid");
        return nullptr;
    }
    size_t position = 0;
    bool any = false;
    for (;;)
    {
        const int c = std::fgetc(file->stream);
        if (c == EOF)
        {
            // A last line without a delimiter is still a line.
            if (!any)
                return nullptr;
            buffer[position] = '\0';
            return buffer;
        }
        any = true;
        if (c == 0 || std::strchr(delimiters, c) != nullptr)
        {
            // The last slot is reserved for the terminator, so the delimiter is dropped when the
            // text already fills the rest.
            if (keepDelimiter && position < size - 1)
                buffer[position++] = static_cast<char>(c);
            buffer[position] = '\0';
            return buffer;
        }
        // Once the buffer is full, position stays on the last slot and the rest of the line is
        // read and overwritten there. With size 4, "abcdef" and a newline yield "abc", and the
        // next call starts on the next line.
        buffer[position] = static_cast<char>(c);
        if (position < size - 1)
            ++position;
    }
}

QelSizeT QelFileWrite(QelFile* file, const void* data, QelSizeT n)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to write to closed file %p", static_cast<void*>(file));
        return 0;
    }
    const size_t count = std::fwrite(data, 1, n, file->stream);
    if (count < n && std::ferror(file->stream))
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error writing to file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
    }
    return count;
}

// Returns the number of characters written, a negative value on failure, and 0 for a closed file.
int QelFilePrintf(QelFile* file, const char* format, ...)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to write to closed file %p", static_cast<void*>(file));
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int result = std::vfprintf(file->stream, format, args);
    va_end(args);
    if (result < 0 && std::ferror(file->stream))
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error writing to file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
    }
    return result;
}

int64_t QelFileGetPosition(QelFile* file)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to get position of closed file %p",
                      static_cast<void*>(file));
        return -1;
    }
    const off_t position = ftello(file->stream);
    if (position < 0)
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error getting position of file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
        return -1;
    }
    return position;
}

bool QelFileSetPosition(QelFile* file, int64_t offset)
{
    if (file->stream == nullptr)
    {
        QEL_LOG_ERROR(g_category, "Attempt to set position of closed file %p",
                      static_cast<void*>(file));
        return false;
    }
    // Offsets count from the start of the file, so a negative one is rejected before the seek.
    if (offset < 0)
    {
        QEL_LOG_ERROR(g_category, "Attempt to set position of file %p to invalid pos %lld",
                      static_cast<void*>(file), static_cast<long long>(offset));
        return false;
    }
    if (fseeko(file->stream, static_cast<off_t>(offset), SEEK_SET) != 0)
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error setting position of file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
        return false;
    }
    return true;
}

// The flag is set by a read that runs into the end, not by the position, so a newly opened empty
// file gives false until something is read.
bool QelFileAtEof(QelFile* file)
{
    return file->stream != nullptr && std::feof(file->stream);
}

// Finds the size by seeking to the end and then back to the saved position. The result 0 can mean
// an empty file, a closed one or a stream that cannot seek.
int64_t QelFileGetSize(QelFile* file)
{
    if (file->stream == nullptr)
        return 0;
    const off_t position = ftello(file->stream);
    if (position < 0 || fseeko(file->stream, 0, SEEK_END) != 0)
        return 0;
    const off_t size = ftello(file->stream);
    fseeko(file->stream, position, SEEK_SET);
    return size < 0 ? 0 : size;
}

bool QelFileFlush(QelFile* file)
{
    if (file->stream == nullptr)
        return false;
    if (std::fflush(file->stream) != 0)
    {
        const int error = errno;
        QEL_LOG_ERROR(g_category, "Error flushing file %p: %s", static_cast<void*>(file),
                      std::strerror(error));
        return false;
    }
    return true;
}

// Until QelFileInitialize has succeeded, the three standard wrappers behave as closed files.
// Closing one closes the stream of the whole process.
QelFile* QelFileGetStdin()
{
    return &g_stdin;
}
QelFile* QelFileGetStdout()
{
    return &g_stdout;
}
QelFile* QelFileGetStderr()
{
    return &g_stderr;
}

bool QelFileInitialize()
{
    g_category = QelLogRegisterCategory("QelFile", "File input and output");
    // Without a category the standard wrappers are left closed.
    if (g_category == QEL_LOG_CATEGORY_INVALID)
        return false;
    g_stdin.stream = stdin;
    g_stdout.stream = stdout;
    g_stderr.stream = stderr;
    return true;
}

void QelFileUninitialize() {}
