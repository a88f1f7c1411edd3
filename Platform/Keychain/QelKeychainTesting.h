#pragma once
// The virtual back end of the keychain layer: the anchors of a PEM bundle
// the test names, and scripted failures.
#include <cstddef>
#include <cstdint>

#include "Platform/Keychain/QelKeychain.h"

extern const QelKeychainOps kQelKeychainVirtualOps;

// Forgets the bundle and every failure: the store then lists no anchor.
void QelKeychainVirtualReset();
// The bundle the anchors come from (read at every copy); NULL: none.
void QelKeychainVirtualSetBundle(const char* path);
// The next copy fails with this status (0: none).
void QelKeychainVirtualFailCopy(int32_t status);
// Reading the DER bytes of the anchor at index fails with this status
// (status 0: none).
void QelKeychainVirtualFailData(size_t index, int32_t status);
// What supportsInvalidityDate answers (true after a reset).
void QelKeychainVirtualSetSupportsInvalidityDate(bool supported);
