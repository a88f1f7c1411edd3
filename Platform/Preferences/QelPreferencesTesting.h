#pragma once
// Test hooks of the preferences layer: the folder of the Linux back end, and
// the virtual back end, whose documents live in memory.
#include <cstdint>
#include <string>

#include "QelPreferences.h"

// The Linux back end's folder in place of $XDG_CONFIG_HOME (NULL or "":
// the environment again).
void QelPreferencesSetFolderForTesting(const char* folder);
// The folder the Linux back end uses now, and the file of a domain in it.
std::string QelPreferencesGetFolder();
std::string QelPreferencesGetPath(const char* domain);

extern const QelPreferencesOps kQelPreferencesVirtualOps;

// Forgets every document and script of the virtual back end.
void QelPreferencesVirtualReset();
// The stored document of a domain (false when there is none), or sets it
// (NULL: removes it).
bool QelPreferencesVirtualGetDocument(const char* domain, std::string* text);
void QelPreferencesVirtualSetDocument(const char* domain, const char* text);
// The next `count` writes fail (-1: every write until reset).
void QelPreferencesVirtualFailWrites(int count);
// Documents set aside, in order.
uint32_t QelPreferencesVirtualSetAsideCount();
