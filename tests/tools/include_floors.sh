#!/bin/bash
# include_floors.sh [DIR]: the floors of the tape layer (magprogs/tape, or
# DIR), from its include lines; fails when its files include each other in
# a loop.
#
# A part of the layer is a file's name without its extension (image_tape.h
# and image_tape.cpp are one part); the headers that declare what another
# part defines belong to that part (tape_seam.h to tape, drive_impl.h and
# drive_pages.cpp to drive).  An include of tape/X.h makes the part of the
# including file stand on X.  A part's floor is one above the highest it
# stands on; a loop has no floors, so an include that runs up a floor is a
# loop.  Prints each floor, lowest first, with its parts.
set -u
dir=${1:-$(dirname "$0")/../../magprogs/tape}
cd "$dir" || exit 2

part() {
  local p=${1%.*}
  case $p in
    tape_seam) p=tape ;;
    drive_impl | drive_pages) p=drive ;;
  esac
  echo "$p"
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for f in *.h *.cpp; do
  from=$(part "$f")
  echo "$from $from" >>"$edges"  # every part, with or without includes
  while read -r inc; do
    to=$(part "$(basename "$inc")")
    [ "$to" != "$from" ] && echo "$from $to" >>"$edges"
  done < <(sed -n 's|^#include "tape/\([^"]*\)".*|\1|p' "$f")
done

# tsort lists a part after all it stands on, and says so when there is a loop.
if ! order=$(awk '{print $2, $1}' "$edges" | tsort 2>&1 >/dev/null); then :; fi
if [ -n "$order" ]; then
  echo "include_floors: the tape layer includes in a loop:" >&2
  echo "$order" >&2
  exit 1
fi
awk '{print $2, $1}' "$edges" | tsort | awk -v edges="$edges" '
  BEGIN { while ((getline l < edges) > 0) { split(l, e, " "); if (e[1] != e[2]) on[e[1]] = on[e[1]] " " e[2] } }
  {
    floor[$1] = 0
    n = split(on[$1], below, " ")
    for (i = 1; i <= n; i++) if (floor[below[i]] + 1 > floor[$1]) floor[$1] = floor[below[i]] + 1
    parts[floor[$1]] = parts[floor[$1]] " " $1
    if (floor[$1] > top) top = floor[$1]
  }
  END { for (f = 0; f <= top; f++) printf "floor %d:%s\n", f, parts[f] }'
