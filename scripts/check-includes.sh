#!/usr/bin/env bash
# Checks that includes between the folders of src/ point downward only:
#   platform < json < threading < core < transport < templates < mqtt < agent < ui < boundary
# A file may include from its own folder and from any lower one. Prints every upward
# include as "file:line: folder -> folder (include)" and exits 1 when there is one; with
# --list it also prints the edges between folders and how often each occurs.
set -euo pipefail
cd "$(dirname "$0")/.."

list=0
if [ "${1:-}" = "--list" ]; then list=1; fi

order="platform json threading core transport templates mqtt agent ui boundary"

status=0
find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z |
  xargs -0 -r awk -v order="$order" -v list="$list" '
    BEGIN {
        n = split(order, names, " ")
        for (i = 1; i <= n; i++) rank[names[i]] = i
        bad = 0
    }
    # Only the first folder below src/ counts; files directly in src/ sit above every folder.
    FNR == 1 {
        split(FILENAME, parts, "/")
        from = (length(parts) > 2) ? parts[2] : ""
    }
    /^[ \t]*#[ \t]*include[ \t]*"/ {
        match($0, /"[^"]+"/)
        target = substr($0, RSTART + 1, RLENGTH - 2)
        slash = index(target, "/")
        if (slash == 0) next
        to = substr(target, 1, slash - 1)
        if (!(to in rank) || from == "" || from == to) next
        if (!(from in rank)) {
            printf "%s:%d: folder %s is not in the include order (include \"%s\")\n", FILENAME, FNR, from, target
            bad = 1
            next
        }
        edges[from " -> " to]++
        if (rank[to] > rank[from]) {
            printf "%s:%d: upward include %s -> %s (\"%s\")\n", FILENAME, FNR, from, to, target
            bad = 1
        }
    }
    END {
        if (list) for (e in edges) printf "%5d  %s\n", edges[e], e | "sort -k2"
        close("sort -k2")
        exit bad
    }' || status=1
if [ "$status" -ne 0 ]; then
  echo "check-includes: includes must point down the order: $order" >&2
fi
exit "$status"
