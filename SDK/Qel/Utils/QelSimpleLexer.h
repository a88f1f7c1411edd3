#pragma once
// QelSimpleLexer: splits a writable NUL-terminated text into tokens in place.
// Delimiters are overwritten with NUL and tokens point into the text.
#include "SDK/Qel/Os/QelTypes.h"

struct QelSimpleLexer
{
    char* cursor; // NULL once the text is used up
};

QelSimpleLexer* QelSimpleLexerConstruct(QelSimpleLexer* lexer, char* text);
void QelSimpleLexerDestruct(QelSimpleLexer* lexer);

// The next token, or NULL when there is none. With skipLeading, runs of
// delimiters are skipped; without it, consecutive delimiters give empty
// tokens. With escapes, a backslash is removed and the byte after it is
// taken literally (even a delimiter).
char* QelSimpleLexerGetToken(QelSimpleLexer* lexer, const char* delimiters, bool skipLeading,
                             bool escapes);
