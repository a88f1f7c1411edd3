/*
 * Builds a reply body around one value by giving the shared template this choice's own default
 * constructor, setter and destructor, the last for failed copies.
 */
#include "ZcsoapResponses.h"

#include "Products/Common/ZcsoapClient/ZcsoapBodyConstruct_.h"

ZcsoapResponses* ZcsoapResponsesConstruct71(ZcsoapResponses* obj,
                                            const ZcsoapLogInTypeResponseParam* value,
                                            QelAllocator* allocator)
{
    return ZcsoapBodyConstructHolding_(
        obj, value, allocator, ZcsoapResponsesConstructDefaultInternal_,
        ZcsoapResponsesSetLogInTypeResponse, ZcsoapResponsesDestruct);
}
