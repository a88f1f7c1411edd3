#include "ZcsoapResponses.h"

ZcsoapResponses* ZcsoapResponsesConstruct71(ZcsoapResponses* obj,
                                            const ZcsoapLogInTypeResponseParam* value,
                                            QelAllocator* allocator)
{
    ZcsoapResponsesConstructDefaultInternal_(obj, allocator);
    if (ZcsoapResponsesSetLogInTypeResponse(obj, value) == nullptr)
    {
        // A failed copy leaves the choice empty; nothing is held.
        ZcsoapResponsesDestruct(obj);
        return nullptr;
    }
    return obj;
}
