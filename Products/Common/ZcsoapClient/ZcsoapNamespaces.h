#pragma once
// The namespace bases of the portal's request vocabulary. The portal's own
// schema declares these hosts; the portal client writes them into every
// request envelope and the test portal checks requests against them, so
// both take them from here.
#define ZCSOAP_PORTAL_NAMESPACE_BASE "http://schemas.zelto.invalid/portal"
#define ZCSOAP_SERVICE_NAMESPACE_BASE "http://schemas.zelto.invalid/ws"
