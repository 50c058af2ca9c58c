#!/usr/bin/env bash
# Records per second through vantro-hub publish, and its CPU per record:
# HUBS vantro-hubsim instances read as fast as they answer (--interval 0),
# COUNT records each, to a mosquitto of this script's own on a free port,
# at QoS QOS; a subscriber counts what arrived.
# Usage: bench/publish_rate.sh BUILD_DIR [HUBS] [COUNT] [QOS]
set -euo pipefail
build=${1:?usage: publish_rate.sh BUILD_DIR [HUBS] [COUNT] [QOS]}
hubs=${2:-16} count=${3:-2000} qos=${4:-1}
hub=$build/tools/vantro-hub sim=$build/tools/vantro-hubsim
dir=$(mktemp -d /tmp/vantro-publish-rate-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{ [ "$(id -u)" -eq 0 ] && echo "user root"; echo "listener $port 127.0.0.1"; echo "allow_anonymous true"; \
  echo "max_queued_messages 1000000"; } > "$dir/broker.conf"
/usr/sbin/mosquitto -c "$dir/broker.conf" > "$dir/broker.log" 2>&1 & pids+=($!)
ports=()
for i in $(seq 1 "$hubs"); do
  "$sim" --link "$dir/hub$i" > /dev/null 2>&1 & pids+=($!)
  ports+=(--port "$dir/hub$i")
done
for _ in $(seq 100); do [ -e "$dir/hub$hubs" ] && break; sleep 0.05; done
mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -t 'rate/#' > "$dir/sub.txt" & pids+=($!)
sleep 0.5
start=$(date +%s.%N)
/usr/bin/time -f '%U %S' -o "$dir/cpu" "$hub" publish --broker "mqtt://127.0.0.1:$port" --topic-prefix rate \
  --qos "$qos" --interval 0 --count "$count" "${ports[@]}" read-reg 0x10 2> "$dir/publish.err" || {
  cat "$dir/publish.err" >&2; exit 1; }
end=$(date +%s.%N)
# The subscriber may lag behind: until its count stops growing (10 s at most).
received=0
for _ in $(seq 20); do
  sleep 0.5
  now=$(grep -c '"seq"' "$dir/sub.txt" || true)
  [ "$now" -eq "$received" ] && break
  received=$now
done
read -r user sys < "$dir/cpu"
python3 - "$hubs" "$count" "$start" "$end" "$user" "$sys" "$received" "$qos" <<'EOF'
import sys
hubs, count, start, end, user, sys_, received, qos = sys.argv[1:]
n = int(hubs) * int(count)
wall = float(end) - float(start)
cpu = float(user) + float(sys_)
print(f"publish: {hubs} hubs x {count} records, QoS {qos}: {n / wall:.0f} records/s "
      f"({wall:.2f} s), CPU {cpu:.2f} s = {cpu / n * 1e6:.1f} us per record "
      f"(user {user} s, sys {sys_} s); the subscriber got {received} of {n}")
EOF
