// The two device property sets the stream header publishes: the video-processing-amplifier set
// and the private Custom set (its GUID, ids and the ranges of both sets are in the interface
// header).
#pragma once

#include "interface/nimbra_interface.h"
#include "platform/ks_media.h"

#define DEVICE_PROPERTY_SET_COUNT 2
#define DEVICE_PROPERTY_SET_VIDEOPROCAMP 0
#define DEVICE_PROPERTY_SET_CUSTOM 1

extern const KSPROPERTY_SET DevicePropertySets[DEVICE_PROPERTY_SET_COUNT];
