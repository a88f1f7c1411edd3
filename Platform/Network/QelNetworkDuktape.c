/* The embedded JavaScript interpreter for proxy auto-configuration scripts:
 * Debian's amalgamated Duktape source built with its own configuration plus
 * the bytecode interrupt counter and the execution time-out check, which the
 * packaged library leaves out. The check asks the evaluation's deadline
 * (QelNetworkPacTimeoutCheck), so a script that loops for ever is stopped. */
/* The configuration as the amalgamation itself includes it. */
#define DUK_COMPILING_DUKTAPE
#include "duk_config.h"

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) QelNetworkPacTimeoutCheck(udata)
duk_bool_t QelNetworkPacTimeoutCheck(void* udata);

#include "duktape.c"
