#!/usr/bin/env bash
# End to end on Windows binaries: mqtt-host.exe and MQTT.dll from the Windows build, run
# under Wine, against a Linux mosquitto on 127.0.0.1. Once over TCP and once over TLS with
# a private CA (peer verification on), the host must receive a retained value and write one
# back that the broker then holds. Fails on any "Unhandled" report of Wine.
# Usage: scripts/windows-e2e.sh [--arch i686|x86_64] (the build of scripts/build-windows.sh
# for that architecture; Wine as scripts/test-windows.sh sets it up).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/private-broker.sh
source scripts/private-broker.sh
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

arch=i686
if [ "${1:-}" = "--arch" ]; then
  arch=$2
  shift 2
fi
build_dir=build/windows-$arch
host_exe="$root/$build_dir/bin/mqtt-host.exe"
[ -f "$host_exe" ] || { echo "windows-e2e: $host_exe not built (scripts/build-windows.sh --arch $arch)" >&2; exit 1; }
start_wine "$arch" "$root/$build_dir/wineprefix"

work=$(mktemp -d "${TMPDIR:-/tmp}/mqtt-win-e2e-XXXXXX")
pids=()
cleanup() {
  local pid
  stop_wine
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== private CA and broker certificate for 127.0.0.1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=windows e2e CA" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=127.0.0.1" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/san.ext" >/dev/null 2>&1

# mosquitto started as root drops to its own user, which must read these files.
chmod 755 "$work"
chmod 644 "$work"/*.pem "$work"/*.key

tls_port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 20000))
  port_open "$candidate" || { tls_port=$candidate; break; }
done
[ -n "$tls_port" ] || { echo "windows-e2e: no free port for TLS" >&2; exit 1; }
start_private_broker "$work" "listener $tls_port 127.0.0.1
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key" || { cat "$work/broker.txt" >&2; exit 1; }
pids+=("$broker_pid")
for ((i = 0; i < 50; i++)); do port_open "$tls_port" && break; sleep 0.1; done
echo "   broker on 127.0.0.1:$broker_port (TCP) and :$tls_port (TLS)"

ca_windows=$(windows_path "$work/ca.pem")

cat >"$work/settings.json" <<EOF
{
  "IO.Ethernet.MainIP": "127.0.0.1",
  "IO.RecoverPeriodSec": 2,
  "MQTT.KeepAlive": 10,
  "MQTT.ReadQoS": 1,
  "MQTT.PublishQoS": 1
}
EOF

# run_case NAME PORT [--set KEY=VALUE...]: one host run that must deliver the retained value
# and get its write to the broker.
run_case() {
  local name=$1 port=$2 value=$3
  shift 3
  local out="$work/$name.jsonl" err="$work/$name.err" seen="$work/$name-setpoint.txt"
  mosquitto_pub -p "$broker_port" -t "e2e/$name/value" -m "$value" -r
  mosquitto_sub -p "$broker_port" -t "e2e/$name/setpoint" -C 1 -W 90 >"$seen" 2>&1 &
  local sub_pid=$!
  pids+=("$sub_pid")
  echo "== $name: mqtt-host.exe under Wine against 127.0.0.1:$port"
  local status=0
  "$wine" "$host_exe" run --settings "$(windows_path "$work/settings.json")" \
    --set "IO.Ethernet.MainPort=$port" --set "MQTT.ClientID=windows-e2e-$name" "$@" \
    --tag "e2e/$name/value" --write "e2e/$name/setpoint" 21.5 --output jsonl --duration 20 \
    >"$out" 2>"$err" </dev/null || status=$?
  wait "$sub_pid" 2>/dev/null || true
  if grep -q "Unhandled" "$out" "$err"; then
    echo "windows-e2e: $name: Wine reported an unhandled exception" >&2
    cat "$err" >&2
    return 1
  fi
  if [ "$status" -ne 0 ] || ! grep -q "\"tag\":\"e2e/$name/value\".*\"value\":$value" "$out" ||
    ! grep -q '^21\.5' "$seen"; then
    echo "windows-e2e: $name failed (exit $status)" >&2
    echo "-- output" >&2; cat "$out" >&2
    echo "-- notices" >&2; cat "$err" >&2
    echo "-- broker saw e2e/$name/setpoint: $(cat "$seen")" >&2
    return 1
  fi
  echo "   received e2e/$name/value = $value; the broker got e2e/$name/setpoint = $(cat "$seen")"
}

failed=0
run_case tcp "$broker_port" 42.5 || failed=1
run_case tls "$tls_port" 17.25 --set IO.Ethernet.UseSSL=1 --set IO.Ethernet.SSLVerifyPeer=1 \
  --set "IO.Ethernet.SSLCAPath=$ca_windows" || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "== Windows end to end passed (TCP and verified TLS)"
