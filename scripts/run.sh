#!/usr/bin/env bash
# The main job: installs, builds, starts a local relay (od-relay) on loopback and a
# headless ondara host registered with it (it prints its ID and password). Ctrl-C ends both.
#   OD_RELAY_PORT   port to listen on (default 8443)
#   OD_RELAY_DATA   data folder (default ~/.local/share/ondara/relay, else /tmp)
#   OD_RELAY_PLAIN  set to 1 for plain ws:// and http:// instead of TLS
#   OD_GATEWAY_PORT port of the relay's tunnel gateway (default 8444)
# Further arguments go to od-relay (e.g. --token USER:TOKEN).
# The build carries the pin of this relay's gateway key (made once in the data folder), so
# `od-tunnel enrol` against it works as built; other deployments set their own pins.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
b=${BUILD_DIR:-build}

port=${OD_RELAY_PORT:-8443}
gw_port=${OD_GATEWAY_PORT:-8444}
data=${OD_RELAY_DATA:-${XDG_DATA_HOME:-${HOME:-/nonexistent}/.local/share}/ondara/relay}
if ! mkdir -p "$data" 2>/dev/null; then
  data=/tmp/ondara-relay-$(id -u)
  mkdir -p "$data"
fi
chmod 700 "$data"

pin=$("$b/relay/od-relay" tunnel gateway-pin --data "$data")
if ! grep -qx "OD_TUNNEL_GATEWAY_PINS:STRING=$pin" "$b/CMakeCache.txt" ||
   ! grep -qx "OD_TUNNEL_GATEWAYS:STRING=127.0.0.1:$gw_port" "$b/CMakeCache.txt"; then
  echo "Building od-tunnel with the gateway pin $pin (127.0.0.1:$gw_port)"
  cmake -S . -B "$b" -DOD_TUNNEL_GATEWAY_PINS="$pin" -DOD_TUNNEL_GATEWAYS="127.0.0.1:$gw_port" >/dev/null
  bash scripts/build.sh
fi

args=(--listen "127.0.0.1:$port" --data "$data" --gateway "127.0.0.1:$gw_port")
[ "${OD_RELAY_PLAIN:-}" = 1 ] && args+=(--insecure)

pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT INT TERM

log="$data/od-relay.out"
"$b/relay/od-relay" "${args[@]}" "$@" >"$log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q "listening on" "$log" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
cat "$log"

# Meetings: the same relay serves the meetings API and the meeting rooms.
if [ "${OD_RELAY_PLAIN:-}" = 1 ]; then
  export VN_MEET="http://127.0.0.1:$port"
else
  export VN_MEET="https://127.0.0.1:$port"
fi

if [ "${OD_RELAY_PLAIN:-}" = 1 ]; then
  cat <<INFO

Relay data folder: $data
Reach it from ondara (plain text, loopback only):
  VN_ALLOW_INSECURE_RELAY=1 VN_RELAY=ws://127.0.0.1:$port/vn/ws
Meetings (VN_MEET is exported for the processes this script starts):
  VN_ALLOW_INSECURE_RELAY=1 VN_MEET=$VN_MEET ondara --meettest --join ID PASSWORD
Health check:
  curl http://127.0.0.1:$port/vn/health
INFO
else
  cat <<INFO

Relay data folder: $data (its certificate: $data/tls-cert.pem)
Reach it from ondara, trusting the relay's generated certificate:
  SSL_CERT_FILE=$data/tls-cert.pem VN_RELAY=wss://127.0.0.1:$port/vn/ws
Meetings (VN_MEET is exported for the processes this script starts):
  SSL_CERT_FILE=$data/tls-cert.pem VN_MEET=$VN_MEET ondara --meettest --join ID PASSWORD
Health check:
  curl --cacert $data/tls-cert.pem https://127.0.0.1:$port/vn/health
INFO
fi

# The host: its own configuration folder beside the relay's data, so a run never touches the
# user's real one.
host_cfg="$data/host-config"
mkdir -p "$host_cfg" && chmod 700 "$host_cfg"
if [ "${OD_RELAY_PLAIN:-}" = 1 ]; then
  host_env=(VN_ALLOW_INSECURE_RELAY=1 VN_RELAY="ws://127.0.0.1:$port/vn/ws")
else
  host_env=(SSL_CERT_FILE="$data/tls-cert.pem" VN_RELAY="wss://127.0.0.1:$port/vn/ws")
fi
echo
echo "Starting the headless host (configuration in $host_cfg):"
env "${host_env[@]}" VN_CONFIG="$host_cfg" "$b/ondara" --headless --show-password &
pids+=($!)
cat <<INFO

Connect to it from another terminal with the ID and password it prints:
  env ${host_env[*]} VN_CONFIG=\$(mktemp -d) $b/ondara --connect ID PASSWORD
Ctrl-C stops the host and the relay.
INFO
wait "${pids[0]}"
