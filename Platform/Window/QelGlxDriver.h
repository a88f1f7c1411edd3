// The GLX driver's residence in the process, shared by the windows (which
// choose GLX visuals) and the GL contexts.
#pragma once

// Mesa loads its DRI driver when GLX first initialises a display and unloads
// it when the last display that used it closes. Debian 12's driver
// (22.3.6-1+deb12u2) leaves a small block behind at every unload, and every
// reload costs a large library's relocations. Called once GLX is in use, this
// marks the driver already loaded as never to be unloaded: the loaded
// library is only reopened, nothing new is loaded. Safe from any thread.
void QelGlxKeepDriverLoaded(void);
