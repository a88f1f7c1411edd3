// The same forms as the SSE2 ones, compiled for AVX-512: the vertical luma
// edges of a macroblock hold 20 columns and the filter's intermediates at
// once, which 32 vector registers keep out of memory.
#define QEL_DEBLOCK_FORM(name) name##_AVX512_
#include "QelDeblockSimdInternal.h"
