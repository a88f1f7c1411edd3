// Registration of every mapping handler (requests, in-events, host-local
// types) and of the private out-event mapper, with the dispatcher. The host
// calls it once before any thread starts.
#ifndef HOST_JSON_REGISTER_H
#define HOST_JSON_REGISTER_H

void HostJsonRegisterAll();

#endif
