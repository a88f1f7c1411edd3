// The same forms as the SSE2 ones, compiled for AVX2: the three-operand
// encoding keeps the many values each edge holds live in place of copying
// them before every two-operand step, and spills fewer of them.
#define QEL_DEBLOCK_FORM(name) name##_AVX2_
#include "QelDeblockSimdInternal.h"
