// In-place tokenizer over a writable NUL-terminated text.
#include "QelSimpleLexer.h"

#include <cstring>

QelSimpleLexer* QelSimpleLexerConstruct(QelSimpleLexer* lexer, char* text)
{
    lexer->cursor = text;
    return lexer;
}

void QelSimpleLexerDestruct(QelSimpleLexer* /*lexer*/) {}

static bool IsDelimiter(char c, const char* delimiters)
{
    // strchr would also find the terminating NUL of the delimiter set.
    return c != '\0' && strchr(delimiters, c) != nullptr;
}

char* QelSimpleLexerGetToken(QelSimpleLexer* lexer, const char* delimiters, bool skipLeading,
                             bool escapes)
{
    char* cursor = lexer->cursor;
    if (!cursor)
        return nullptr;
    if (skipLeading)
    {
        while (IsDelimiter(*cursor, delimiters))
            ++cursor;
        if (*cursor == '\0')
        {
            lexer->cursor = nullptr;
            return nullptr;
        }
    }
    else if (*cursor == '\0')
    {
        lexer->cursor = nullptr;
        return cursor;
    }

    // Escapes are removed by compacting the token as it is scanned (read runs
    // ahead of write), so a token costs time linear in its length.
    char* token = cursor;
    char* read = cursor;
    char* write = cursor;
    for (;;)
    {
        char c = *read;
        if (c == '\0')
        {
            *write = '\0';
            lexer->cursor = nullptr;
            return token;
        }
        if (escapes && c == '\\')
        {
            ++read;
            if (*read == '\0')
                continue;
            *write++ = *read++;
            continue;
        }
        if (IsDelimiter(c, delimiters))
        {
            *write = '\0';
            lexer->cursor = read + 1;
            return token;
        }
        *write++ = c;
        ++read;
    }
}
