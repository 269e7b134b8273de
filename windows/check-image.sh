#!/usr/bin/env bash
# Checks the driver image with objdump, without running it: a native-subsystem image that is not
# a DLL, entered at DriverEntry, relocatable anywhere and never executing data; importing only
# from the kernel, the HAL and the drivers it runs with, and importing
# KeSaveExtendedProcessorState because its vector kernels need it; with no static constructors
# and no guarded statics (nothing in a kernel would run or guard them).
#   check-image.sh IMAGE [OBJDUMP]
set -uo pipefail
image=$1
objdump=${2:-x86_64-w64-mingw32-objdump}
status=0
fail() {
  echo "image check: $*" >&2
  status=1
}

headers=$("$objdump" -p "$image") || { echo "image check: cannot read $image" >&2; exit 1; }
symbols=$("$objdump" -t "$image")
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

grep -q '^Subsystem.*(NT native)' <<<"$headers" || fail "the subsystem is not native"
(($(printf '%d' "0x$(field Characteristics | sed 's/^0x//')") & 0x2000)) && fail "the DLL flag is set"
dll_characteristics=$(printf '%d' "0x$(field DllCharacteristics)")
for flag in 0x20:HIGH_ENTROPY_VA 0x40:DYNAMIC_BASE 0x100:NX_COMPAT; do
  ((dll_characteristics & ${flag%%:*})) || fail "${flag#*:} is not set"
done
grep -q 'Base Relocation Directory \[.reloc\]' <<<"$headers" || fail "no relocations: the image cannot move"

# The entry point is DriverEntry: its address, relative to its section, plus the section's.
entry=$(printf '%d' "0x$(field AddressOfEntryPoint)")
read -r section offset < <(sed -nE 's/.*\(sec +([0-9]+)\).* (0x[0-9a-f]+) DriverEntry$/\1 \2/p' <<<"$symbols")
if [ -z "${section:-}" ]; then
  fail "no DriverEntry symbol"
else
  section_address=$("$objdump" -h "$image" | awk -v index_="$((section - 1))" '$1 == index_ { print $4; exit }')
  image_base=$(printf '%d' "0x$(field ImageBase)")
  driver_entry=$((0x$section_address - image_base + offset))
  ((entry == driver_entry)) || fail "the entry point is not DriverEntry"
fi

imports=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers")
for dll in $imports; do
  case $dll in
    ntoskrnl.exe | hal.dll | stream.sys | usbd.sys | ks.sys) ;;
    *) fail "imports from $dll" ;;
  esac
done
grep -qE '^\s+[0-9a-f]+\s+[0-9]+\s+KeSaveExtendedProcessorState$' <<<"$headers" ||
  fail "KeSaveExtendedProcessorState is not imported: vector code would run without saved state"

# The constructor list holds only its two ends; no guard variable of a function-local static.
list_start=$(awk '$NF == "__CTOR_LIST__" { print $(NF-1); exit }' <<<"$symbols")
list_end=$(awk '$NF == "__DTOR_LIST__" { print $(NF-1); exit }' <<<"$symbols")
if [ -n "$list_start" ] && [ -n "$list_end" ] && (($list_end - $list_start != 16)); then
  fail "static constructors: the constructor list holds $((($list_end - $list_start) / 8 - 2))"
fi
guards=$(awk '$NF ~ /^_ZGV/ { print $NF }' <<<"$symbols")
[ -z "$guards" ] || fail "guarded statics: $(tr '\n' ' ' <<<"$guards")"

if ((status == 0)); then
  echo "image check: native, entry DriverEntry, not a DLL, imports from $(tr '\n' ' ' <<<"$imports")"
fi
exit $status
