// Windows build: the pool routines come from the DDK.
#pragma once

#include "platform/nt_types.h"
