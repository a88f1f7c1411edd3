#pragma once
// The request body built directly around a sign-in type request, beside the
// generated constructors of the request choice.
#include "Zcsoap.h"

// Constructs `obj` holding a copy of `value` as its sign-in type request,
// with `allocator` as both the body's and the choice's. Returns `obj`, or
// NULL (nothing left to destroy) when the copy cannot be made.
ZcsoapRequests* ZcsoapRequestsConstruct70(ZcsoapRequests* obj,
                                          const ZcsoapLogInTypeRequestParam* value,
                                          QelAllocator* allocator);
