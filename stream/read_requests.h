// Read requests and frame delivery: the FrameWorker thread that turns each read's attached frame
// into its picture and completes it with its presentation time, drop count and picture number.
// (SRB_READ_DATA and SRB_GET_STREAM_PROPERTY are declared with the other handlers.)
#pragma once

#include "driver/camera_session.h"

// The FrameWorker thread routine; its context is the AdapterRecord. PASSIVE_LEVEL, priority 16,
// one per open stream. Per frame it takes readyQueueLock (to take the read), zoomLock and
// snapshotLock (in the frame processing) and settingsLock (to write changed picture and exposure
// settings between frames). It ends itself with PsTerminateSystemThread when asked to stop,
// after completing every queued read as cancelled.
_IRQL_requires_(PASSIVE_LEVEL) KSTART_ROUTINE FrameWorker;
