#!/usr/bin/env bash
# Fails when a driver folder includes host/ or tools/ (or climbs out of the tree with ../), when
# the decoder includes anything of the tree but the pool routines, the CPU features and itself,
# when the interface header, which applications include too, needs more than the platform's
# basic types, or when the tool includes a driver header other than the interface header:
# besides the entry point it loads, only `decode` may include the decoder and only `process` the
# frame processing.
set -u
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
status=0
driver_dirs="driver stream usb camera frame settings still jpeg"
for d in $driver_dirs; do
  [ -d "$d" ] || continue
  bad=$(grep -rnE '^\s*#\s*include\s*"(\.\./|host/|tools/|tests/)' "$d" || true)
  if [ -n "$bad" ]; then echo "driver code includes outside the driver:"; echo "$bad"; status=1; fi
done
if [ -d jpeg ]; then
  bad=$(grep -rnE '^\s*#\s*include\s*"' jpeg | grep -vE '#\s*include\s*"(platform/nt_types\.h|platform/nt_pool\.h|platform/cpu_features\.h|jpeg/[^"]+)"' || true)
  if [ -n "$bad" ]; then echo "the decoder includes more than the pool routines and the CPU features:"; echo "$bad"; status=1; fi
fi
if [ -d interface ]; then
  bad=$(grep -rnE '^\s*#\s*include\s*"' interface | grep -vE '#\s*include\s*"platform/nt_types\.h"' || true)
  if [ -n "$bad" ]; then echo "the interface header includes more than the basic types:"; echo "$bad"; status=1; fi
fi
if [ -d tools ]; then
  driver_include='^\s*#\s*include\s*"(\.\./|driver/|stream/|usb/|camera/|frame/|settings/|still/|jpeg/)'
  bad=$(grep -rnE "$driver_include" tools | grep -vE '#\s*include\s*"driver/driver_entry\.h"' |
        grep -vE '^tools/nimbra/decode_command\.cpp:[0-9]+:\s*#\s*include\s*"jpeg/jpeg_decoder\.h"' |
        grep -vE '^tools/nimbra/process_command\.cpp:[0-9]+:\s*#\s*include\s*"(frame/frame_processor|camera/exposure_model)\.h"' ||
        true)
  if [ -n "$bad" ]; then echo "the tool includes driver headers beyond the interface header:"; echo "$bad"; status=1; fi
fi
[ $status -eq 0 ] && echo "layering: ok"
exit $status
