#!/usr/bin/env bash
# End-to-end load: the driver (load_subscriber, a print-free host loading MQTT.so) against
# mosquitto_sub on one private mosquitto, in interleaved rounds. For every figure prints
# both results per round and the median of the per-round ratios driver/mosquitto_sub with
# their range. The machine may be busy, so only ratios of one round are compared.
#
#   bench/load/run.sh [BUILD_DIR] [ROUNDS]        (defaults: build, 5)
# Environment: LOAD_MESSAGES (QoS 0 messages per run, default 100000; QoS 1 runs take half),
# LOAD_FIGURES (space-separated subset of: qos0_1 qos0_1000 qos1_1 qos1_1000 idle retained large),
# LOAD_LARGE_BYTES (the payload of the large figure, default 50 MiB).
set -euo pipefail

build=${1:-build}
rounds=${2:-5}
bin=$(cd "$build/bin" && pwd)
messages=${LOAD_MESSAGES:-100000}
figures=${LOAD_FIGURES:-"qos0_1 qos0_1000 qos1_1 qos1_1000 idle retained large"}
large_bytes=${LOAD_LARGE_BYTES:-52428800}
# The retained figure is also taken with this few tags: what 10,000 tags add over it, per tag,
# is the memory a tag costs.
few_tags=10
for tool in mosquitto mosquitto_sub; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup-deps.sh)" >&2; exit 1; }
done
[[ -x $bin/load_bench && -x $bin/load_subscriber ]] || { echo "run.sh: build load_bench and load_subscriber first" >&2; exit 1; }

work=$(mktemp -d)
chmod a+rwx "$work" # mosquitto started as root drops to its own user and still logs here
broker_pid=
cleanup() {
    [[ -n $broker_pid ]] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=scripts/private-broker.sh
source "$(dirname "$0")/../../scripts/private-broker.sh"
# Neither subscriber may lose a message to a queue limit: both must take them all.
start_private_broker "$work" "max_queued_messages 0
max_queued_bytes 0
log_dest file $work/mosquitto.log" || { echo "run.sh: could not start mosquitto (see $work/broker.txt)" >&2; exit 1; }
port=$broker_port

topic_args() { # prefix count: "-t prefix0 -t prefix1 ..."
    local i
    for ((i = 0; i < $2; i++)); do printf -- '-t\n%s%d\n' "$1" "$i"; done
}

# One figure of one subscriber: prints load_bench's line.
measure() { # figure who [retained tag count]
    local figure=$1 who=$2 qos=0 topics count
    case $figure in
    qos0_*) qos=0 ;;
    qos1_*) qos=1 ;;
    esac
    case $figure in
    qos*_1000) topics=1000 ;;
    qos*_1 | large) topics=1 ;;
    idle) topics=100 ;;
    retained) topics=${3:-10000} ;;
    esac
    count=$messages
    [[ $qos == 1 ]] && count=$((messages / 2))
    local -a sub
    case $figure/$who in
    qos*/driver) sub=("$bin/load_subscriber" --port "$port" --qos "$qos" --tags "$topics" --ready load/ready --expect "$count") ;;
    qos*/mosquitto_sub) mapfile -t sub < <(topic_args load/t/ "$topics")
        sub=(mosquitto_sub -p "$port" -h 127.0.0.1 -v -q "$qos" -C $((count + topics + 1)) "${sub[@]}" -t load/ready) ;;
    idle/driver) sub=("$bin/load_subscriber" --port "$port" --tags 100 --ready load/ready --expect 0) ;;
    idle/mosquitto_sub) mapfile -t sub < <(topic_args load/t/ 100)
        sub=(mosquitto_sub -p "$port" -h 127.0.0.1 -v "${sub[@]}" -t load/ready) ;;
    retained/driver) sub=("$bin/load_subscriber" --port "$port" --prefix load/r/ --tags "$topics") ;;
    retained/mosquitto_sub) mapfile -t sub < <(topic_args load/r/ "$topics")
        sub=(mosquitto_sub -p "$port" -h 127.0.0.1 -v -C "$topics" "${sub[@]}") ;;
    large/driver) sub=("$bin/load_subscriber" --port "$port" --tags 1 --ready load/ready --expect 1) ;;
    large/mosquitto_sub) sub=(mosquitto_sub -p "$port" -h 127.0.0.1 -v -C 3 -t load/t/0 -t load/ready) ;;
    esac
    case $figure in
    qos*) "$bin/load_bench" throughput --port "$port" --qos "$qos" --topics "$topics" --messages "$count" -- "${sub[@]}" ;;
    idle) "$bin/load_bench" idle --port "$port" --topics 100 --seconds 10 -- "${sub[@]}" ;;
    retained) "$bin/load_bench" retained --port "$port" --topics "$topics" -- "${sub[@]}" ;;
    large) "$bin/load_bench" large --port "$port" --bytes "$large_bytes" -- "${sub[@]}" ;;
    esac
}

# The retained figure with 10,000 tags and, from a run with few tags, the bytes per tag:
# (peak RSS with 10,000 tags - peak RSS with few) / (10,000 - few).
measure_retained() { # figure who
    local few many
    few=$(measure retained "$2" "$few_tags") || return 1
    many=$(measure retained "$2") || return 1
    local few_kb=${few##*peak_rss_kb=} many_kb=${many##*peak_rss_kb=}
    echo "$many per_tag_bytes=$(((${many_kb%% *} - ${few_kb%% *}) * 1024 / (10000 - few_tags)))"
}

results=$work/results # lines: figure round who key=value...
for ((round = 1; round <= rounds; round++)); do
    for figure in $figures; do
        # Alternate who goes first, so neither always meets a warmer broker.
        order=(driver mosquitto_sub)
        ((round % 2 == 0)) && order=(mosquitto_sub driver)
        for who in "${order[@]}"; do
            # A failed measurement (a subscriber that never took every message) is reported
            # and leaves that round out of the figure.
            measurer=measure
            [[ $figure == retained ]] && measurer=measure_retained
            if line=$($measurer "$figure" "$who"); then
                echo "$figure $round $who $line" >>"$results"
            else
                line="FAILED"
            fi
            echo "$figure round $round $who: $line" >&2
        done
    done
done

# Per figure and key: the median of the per-round ratios driver/mosquitto_sub and their range.
awk '
function sort(a, m,    i, j, t) { for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
{
    for (i = 4; i <= NF; i++) {
        split($i, kv, "=")
        value[$1, $2, $3, kv[1]] = kv[2]
        if (!((($1, kv[1]) in seen))) { seen[$1, kv[1]] = 1; order[++n] = $1 SUBSEP kv[1] }
    }
    if ($2 > maxRound) maxRound = $2
}
END {
    printf "%-10s %-15s %12s %12s %8s %18s\n", "figure", "measure", "driver", "mosq_sub", "ratio", "ratio range"
    for (k = 1; k <= n; k++) {
        split(order[k], fk, SUBSEP)
        m = 0; delete r; delete d; delete s
        for (round = 1; round <= maxRound; round++) {
            a = value[fk[1], round, "driver", fk[2]]; b = value[fk[1], round, "mosquitto_sub", fk[2]]
            if (a == "" || b == "" || b + 0 == 0) continue
            m++; r[m] = a / b; d[m] = a; s[m] = b
        }
        if (m == 0) continue
        sort(r, m); sort(d, m); sort(s, m)
        mid = int((m + 1) / 2)
        printf "%-10s %-15s %12.4g %12.4g %7.2fx %8.2f-%.2fx\n", fk[1], fk[2], d[mid], s[mid], r[mid], r[1], r[m]
    }
}' "$results"
