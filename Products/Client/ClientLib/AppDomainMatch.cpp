/*
 * Compares lengths first to tell whether a domain can be the approved name or a subdomain of it,
 * then compares just the tail as long as the name, folding ASCII letters only.
 */
#include "AppDomainMatch.h"

#include <cstring>

namespace
{

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

} // namespace

bool AppDomainMatch(const char* domain, const char* approvedName)
{
    if (!domain || !approvedName)
        return false;
    size_t domainLength = std::strlen(domain);
    size_t nameLength = std::strlen(approvedName);
    if (domainLength == 0 || nameLength == 0)
        return false;
    if (domainLength == nameLength)
        return EqualNoCase(domain, approvedName, nameLength);
    // A subdomain needs at least one label and its dot in front of the name.
    if (domainLength < nameLength + 2)
        return false;
    // For "a.example.com" (13) and "example.com" (11) the tail starts at 2 and a dot precedes it.
    // The length check above guarantees that tail[-1] lies inside the domain.
    const char* tail = domain + domainLength - nameLength;
    return tail[-1] == '.' && EqualNoCase(tail, approvedName, nameLength);
}

bool AppDomainMatchAny(const char* domain, const char* const* approvedNames, size_t count)
{
    if (!approvedNames)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (AppDomainMatch(domain, approvedNames[i]))
            return true;
    return false;
}
