#pragma once
// Test hooks of the web-proxy module.
#include <cstddef>

// Replaces the source of the NTLM client challenge (NULL: the process
// generator). The function fills the buffer and answers true, or fails.
typedef bool (*QelCsWebProxyRandomFn)(void* buffer, size_t length);
void QelCsWebProxyNtlmSetRandomForTesting(QelCsWebProxyRandomFn random);
