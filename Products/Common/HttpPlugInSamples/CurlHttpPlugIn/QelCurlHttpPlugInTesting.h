#pragma once
// Test hooks of the curl HTTP stack.

// Replaces the connect limit and the SOAP total limit (milliseconds); 0
// restores the usual 7 s and 60 s.
void QelCurlHttpSetTimeoutsForTesting(long connectMs, long totalMs);
// Sets the process's default proxy-authentication method back to Basic.
void QelCurlHttpResetAuthenticationMethodForTesting();
