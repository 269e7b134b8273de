#!/usr/bin/env bash
# Usage: fuzz/run-fuzzers.sh BUILD_DIR SECONDS
# Makes the seed corpora if missing, then runs every fuzz target in BUILD_DIR/bin for SECONDS
# each. Fails on the first crash, leak, timeout or sanitizer report (libFuzzer's exit status);
# the crashing input is left in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
build=${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
if [ ! -d "$corpus/seeds-file" ] || [ ! -d "$corpus/seeds-frame" ]; then
  mkdir -p "$corpus/seeds-file" "$corpus/seeds-frame"
  "$bin/make_corpus" "$corpus/seeds-file" "$corpus/seeds-frame"
fi
if [ ! -d "$corpus/seeds-trace" ]; then
  mkdir -p "$corpus/seeds-trace"
  "$bin/make_trace_corpus" "$corpus/seeds-trace"
fi
if [ ! -d "$corpus/seeds-assembly" ]; then
  # Frame assembly: isochronous (byte 0 = 0) and bulk (byte 0 = 1) runs with reads queued and
  # frames between markers; see fuzz_frame_assembly.cpp for the layout.
  mkdir -p "$corpus/seeds-assembly"
  marker='\xff\xff\x00\xff\x96'
  printf "\x00\x01\x01\x00\x10\x00${marker}\x64abcdefghij\x00\x04\x00klmn\x00\x0c\x00op${marker}\x64qrst\x02" \
    > "$corpus/seeds-assembly/iso"
  printf "\x01\x01\x05\x00\x0e\x00${marker}\x65abcdefgh\x00\x04\x00ijkl\x00\x12\x00${marker}\x66123456mnop\x02\x03" \
    > "$corpus/seeds-assembly/bulk"
  printf "\x07\x01\x01\x00\x0a\x00${marker}\x67wxyz\x00\x00\x00\x00\x0a\x00${marker}\x64zyxw\x02" \
    > "$corpus/seeds-assembly/bulk-cut"
  # The same through the completion routines (operation 0x04: outcome, then per packet offset,
  # length and status, or the bulk transfer's length).
  printf "\x08\x01\x04\x00\x03\x00\x00\x10\x00\x00${marker}\x64abcdefghij\x00\x04\x04\x00\x00klmn\x00\x08\x0c\x00\x00op${marker}\x64qrst\x02" \
    > "$corpus/seeds-assembly/iso-completion"
  printf "\x01\x01\x04\x00\x0e\x00${marker}\x65abcdefgh\x04\x00\x10\x00${marker}\x66123456mnop\x02" \
    > "$corpus/seeds-assembly/bulk-completion"
fi
if [ ! -d "$corpus/seeds-descriptors" ]; then
  mkdir -p "$corpus/seeds-descriptors"
  "$bin/make_descriptor_corpus" "$corpus/seeds-descriptors"
fi
if [ ! -d "$corpus/seeds-requests" ]; then
  # Private requests: one of each family with buffers of the sizes it takes, without video and
  # some with it (see fuzz_private_requests.cpp for the layout: video flag, then per request the
  # code choice, output length, input length, input).
  mkdir -p "$corpus/seeds-requests"
  r=$corpus/seeds-requests
  printf '\x00\x00\x10\x00\x09\x00\x00\x50\x01\x00\x00\x10\x00\x00\x01' > "$r/read-command"
  printf '\x01\x00\x10\x00\x09\x00\x00\x50\x01\x00\x00\x10\x00\x00\x01' > "$r/read-command-video"
  printf '\x00\x01\x00\x04\x00\x00' > "$r/data-read"
  printf '\x00\x02\x00\x00\x00\x00' > "$r/abort"
  printf '\x00\x03\x10\x00\x06\x00\x00\x00\x02\x00ab' > "$r/port-write"
  printf '\x00\x04\x04\x00\x04\x00\x00\x00\x04\x00' > "$r/port-read"
  printf '\x01\x04\x04\x00\x04\x00\x00\x00\x04\x00' > "$r/port-read-video"
  printf '\x00\x05\x00\x00\x08\x00\x00\x50\x00\x00\x00\x00\x00\x00' > "$r/match-command"
  { printf '\x00\x06\x00\x00\x05\x04\x00\x00\x00\x01\x00'; head -c 1024 /dev/zero; } > "$r/memory-write"
  { printf '\x01\x06\x00\x00\x05\x04\x00\x00\x00\x01\x00'; head -c 1024 /dev/zero; } > "$r/memory-write-video"
  printf '\x00\x07\x00\x00\x08\x00\x00\x51\x00\x00\x00\x00\x00\x00\x08\x01\x00\x00\x00' > "$r/command-reply"
  printf '\x01\x0a\x00\xe1\x00\x00' > "$r/snapshot-video"
  printf '\x00\x09\x00\x00\x00\x00\x0b\x00\x01\x00\x00\x4c\x30\x22\x00\x03\x00\x00' > "$r/unsupported-any"
fi
status=0
found=0
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  seeds=$corpus/seeds-file
  dict=$here/jpeg.dict
  [ "$name" = fuzz_decode_frame ] && seeds=$corpus/seeds-frame
  [ "$name" = fuzz_process_frame ] && seeds=$corpus/seeds-frame
  if [ "$name" = fuzz_replay_trace ]; then seeds=$corpus/seeds-trace; dict=$here/usb_trace.dict; fi
  if [ "$name" = fuzz_config_descriptors ]; then seeds=$corpus/seeds-descriptors; dict=$here/usb_descriptors.dict; fi
  if [ "$name" = fuzz_private_requests ]; then seeds=$corpus/seeds-requests; dict=$here/private_requests.dict; fi
  if [ "$name" = fuzz_frame_assembly ]; then seeds=$corpus/seeds-assembly; dict=$here/frame_assembly.dict; fi
  work=$corpus/$name
  mkdir -p "$work"
  echo "== $name for ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=65536 \
      -dict="$dict" -artifact_prefix="$artifacts/$name-" -print_final_stats=1 \
      "$work" "$seeds" 2>&1 | tail -n 25; then
    status=1
  fi
done
[ $found = 1 ] || { echo "no fuzz targets in $bin"; exit 1; }
exit $status
