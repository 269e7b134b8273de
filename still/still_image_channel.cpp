// The StillImageChannel record: made by the first private request, freed at uninitialisation.
#include "still/still_image_channel.h"

StillImageChannel* CreateStillImageChannel()
{
    auto* channel = static_cast<StillImageChannel*>(ExAllocatePool(NonPagedPoolNx, sizeof(StillImageChannel)));
    if (channel == nullptr) {
        return nullptr;
    }
    // The event starts unsignalled; a data read signals it as each chunk completes.
    KeInitializeEvent(&channel->transferDone, NotificationEvent, FALSE);
    KeInitializeMutex(&channel->requestLock, 0);
    // A failed allocation leaves queryRequest null while the channel is still returned; the first
    // register query retries it.
    channel->queryRequest = static_cast<PUCHAR>(ExAllocatePool(NonPagedPoolNx, STILL_QUERY_REQUEST_BYTES));
    return channel;
}

VOID FreeStillImageChannel(StillImageChannel* channel)
{
    // The query buffer may be absent, so it is freed only when present.
    if (channel->queryRequest != nullptr) {
        ExFreePool(channel->queryRequest);
    }
    ExFreePool(channel);
}
