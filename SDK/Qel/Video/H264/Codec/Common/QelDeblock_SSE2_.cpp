// The SSE2 forms of the edge filters and of the internal-edge boundary
// strengths.
#define QEL_DEBLOCK_FORM(name) name##_SSE2_
#include "QelDeblockSimdInternal.h"
