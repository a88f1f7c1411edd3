#pragma once
// Host-name resolution: the module pair run by the transport library's init
// table. The resolver itself lands with this header's module.

bool QelHostInitialize();
void QelHostUninitialize();
