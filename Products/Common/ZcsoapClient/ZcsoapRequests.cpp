/*
 * Builds a request body around one value by giving the shared template this choice's functions for
 * constructing it empty, setting the value and cleaning up after a failed copy.
 */
#include "ZcsoapRequests.h"

#include "Products/Common/ZcsoapClient/ZcsoapBodyConstruct_.h"

ZcsoapRequests* ZcsoapRequestsConstruct70(ZcsoapRequests* obj,
                                          const ZcsoapLogInTypeRequestParam* value,
                                          QelAllocator* allocator)
{
    return ZcsoapBodyConstructHolding_(obj, value, allocator,
                                       ZcsoapRequestsConstructDefaultInternal_,
                                       ZcsoapRequestsSetLogInTypeRequest, ZcsoapRequestsDestruct);
}
