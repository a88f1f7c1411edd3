// Registration of every mapping handler (requests, in-events, host-local
// types) and of the private out-event mapper. The host's main reaches it
// through HostJsonRegisterHandlers (HostDispatch.h); code that links the
// host library without the whole archive calls HostJsonRegisterAll.
#ifndef HOST_JSON_REGISTER_H
#define HOST_JSON_REGISTER_H

void HostJsonRegisterAll();

#endif
