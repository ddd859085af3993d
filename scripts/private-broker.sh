# Sourced by the scripts that need a private mosquitto on a free loopback port (the demo,
# the load benchmark). Needs bash only.

# True when something listens on 127.0.0.1:PORT.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_private_broker WORK [CONFIG_LINES]: writes WORK/mosquitto.conf (a listener on a free
# loopback port, anonymous clients, no persistence, then CONFIG_LINES), starts mosquitto with
# its output in WORK/broker.txt and waits until it listens. Sets broker_port and broker_pid;
# returns 1 when five ports in a row failed.
start_private_broker() {
  local work=$1 extra=${2:-} candidate attempt i
  local bin
  bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)
  broker_port="" broker_pid=""
  for attempt in 1 2 3 4 5; do
    candidate=$((20000 + RANDOM % 20000))
    port_open "$candidate" && continue
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n%s\n' "$candidate" "$extra" \
      >"$work/mosquitto.conf"
    "$bin" -c "$work/mosquitto.conf" >"$work/broker.txt" 2>&1 &
    broker_pid=$!
    for ((i = 0; i < 50; i++)); do
      if port_open "$candidate"; then
        broker_port=$candidate
        return 0
      fi
      sleep 0.1
    done
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  done
  return 1
}
