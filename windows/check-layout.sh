#!/usr/bin/env bash
# Compares the layout table of the host build with the Windows build's, read from the .layout
# section of each object file: every size, field offset, constant value and GUID that platform/
# declares must be the same in both, except the names listed in the differences file.
#   check-layout.sh HOST_OBJECT HOST_OBJCOPY WINDOWS_OBJECT WINDOWS_OBJCOPY DIFFERENCES_FILE
set -uo pipefail
host_object=$1
host_objcopy=$2
windows_object=$3
windows_objcopy=$4
differences=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The names of the deliberate differences: the first word of each line that is not a comment.
sed -e 's/#.*//' "$differences" | awk 'NF { print $1 }' >"$work/allowed"

# The table as text, one "<kind> <name> <value>" per line, without the listed names.
read_table() {
  local objcopy=$1 object=$2 out=$3
  "$objcopy" -O binary --only-section=.layout "$object" "$work/section" || return 1
  tr -d '\000' <"$work/section" | tee "$work/full" |
    awk -v names="$(cat "$work/allowed")" 'BEGIN { split(names, list, "\n"); for (i in list) allowed[list[i]] = 1 }
      !($2 in allowed)' >"$out"
}

read_table "$host_objcopy" "$host_object" "$work/host" || exit 1
stale=$(awk 'NR == FNR { present[$2] = 1; next } NF && !($1 in present)' "$work/full" "$work/allowed")
if [ -n "$stale" ]; then
  echo "layout check: listed as different but not in the table: $stale" >&2
  exit 1
fi
read_table "$windows_objcopy" "$windows_object" "$work/windows" || exit 1
values=$(wc -l <"$work/host")
if [ "$values" -eq 0 ]; then
  echo "layout check: the host table is empty" >&2
  exit 1
fi
if ! diff -u --label "platform/ (host)" --label "platform/windows/ (cross compiler)" "$work/host" "$work/windows"; then
  echo "layout check: the host's and the Windows build's values differ (above)" >&2
  exit 1
fi
echo "layout check: $values values the same in both builds; $(wc -l <"$work/allowed") listed as deliberately different"
