#!/usr/bin/env bash
# Sourced by the test scripts: starts a private Xvfb and a private PulseAudio
# daemon (null sinks), exports DISPLAY and PULSE_SERVER, and stops both on exit.

test_env_dir=$(mktemp -d /tmp/ondara-testenv.XXXXXX)

test_env_stop() {
  # Servers a Ctrl-C already ended are fine; nothing here may stop the clean-up.
  [ -n "${test_env_xvfb:-}" ] && kill "$test_env_xvfb" 2>/dev/null || true
  [ -n "${test_env_pulse:-}" ] && kill "$test_env_pulse" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$test_env_dir"
}
trap test_env_stop EXIT
# A signal ends the script through its EXIT trap, so the servers go too.
trap 'exit 130' INT TERM HUP

# Xvfb on the first free display from :90; RANDR for monitor tests.
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1920x1080x24 +extension RANDR +extension XTEST -nolisten tcp -noreset \
    >"$test_env_dir/xvfb.log" 2>&1 &
  test_env_xvfb=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ]; then
    export DISPLAY=":$n"
    break
  fi
  kill "$test_env_xvfb" 2>/dev/null
  unset test_env_xvfb
done
[ -n "${DISPLAY:-}" ] || echo "test-env: no Xvfb display could be started" >&2

# A private PulseAudio with two null sinks, reachable only through its own socket.
export XDG_RUNTIME_DIR="$test_env_dir/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
pulse_sock="$test_env_dir/pulse.sock"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --system=false -L "module-native-protocol-unix socket=$pulse_sock auth-anonymous=1" \
  -L "module-null-sink sink_name=od_speaker" -L "module-null-sink sink_name=od_other" \
  >"$test_env_dir/pulse.log" 2>&1 &
test_env_pulse=$!
for _ in $(seq 50); do
  [ -S "$pulse_sock" ] && break
  sleep 0.1
done
if [ -S "$pulse_sock" ]; then
  export PULSE_SERVER="unix:$pulse_sock"
else
  echo "test-env: no PulseAudio daemon could be started" >&2
fi
