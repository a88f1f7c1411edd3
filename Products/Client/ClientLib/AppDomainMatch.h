// The approved-domain rule: a web site's domain counts as approved by a name
// of the approved list only when it is that host or a subdomain of it on a
// label boundary, compared without regard to ASCII case. A name that merely
// occurs somewhere in the text ("example.com.attacker.net",
// "badexample.com") approves nothing.
#ifndef APP_DOMAIN_MATCH_H
#define APP_DOMAIN_MATCH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // True when `domain` equals `approvedName` or ends with "." + approvedName.
    // Empty texts and NULL never match. Both texts are NUL-terminated.
    bool AppDomainMatch(const char* domain, const char* approvedName);

    // True when any of the `count` names approves `domain` (NULL entries and
    // empty names are skipped).
    bool AppDomainMatchAny(const char* domain, const char* const* approvedNames, size_t count);

#ifdef __cplusplus
}
#endif

#endif
