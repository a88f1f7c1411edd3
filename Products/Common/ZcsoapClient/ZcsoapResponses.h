#pragma once
// The reply body built directly around a sign-in type answer, beside the
// generated constructors of the reply choice.
#include "Zcsoap.h"

// Constructs `obj` holding a copy of `value` as its sign-in type answer, with
// `allocator` as both the body's and the choice's. Returns `obj`, or NULL
// (nothing left to destroy) when the copy cannot be made.
ZcsoapResponses* ZcsoapResponsesConstruct71(ZcsoapResponses* obj,
                                            const ZcsoapLogInTypeResponseParam* value,
                                            QelAllocator* allocator);
