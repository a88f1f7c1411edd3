#pragma once
// The per-run session key that local helper clients present: a new UUID
// per generation, also written to "session.guid" in the product's logs
// folder under the user's state folder, where those clients read it.
#include <cstddef>

#define APP_SESSION_KEY_LENGTH 36

// Makes a new key and writes it, atomically, to the key file; false (the
// previous key kept) when the file cannot be written.
bool AppSessionKeyGenerateKey();
// The current key; "" until one is generated.
const char* AppSessionKeyGetCurrentKey();
// True when key is given and equals the current key exactly.
bool AppSessionKeyValidateKey(const char* key);
// Where the key file lies: $XDG_STATE_HOME (else ~/.local/state) followed
// by "/Zelto Desktop/logs/session.guid".
bool AppSessionKeyGetFilePath(char* path, size_t size);
