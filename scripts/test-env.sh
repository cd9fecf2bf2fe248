#!/usr/bin/env bash
# Sourced by the test scripts: starts a private Xvfb and a private PulseAudio
# daemon (null sinks), exports DISPLAY and PULSE_SERVER, and stops both on exit.

test_env_dir=$(mktemp -d /tmp/ondara-testenv.XXXXXX)

test_env_stop() {
  # Servers a Ctrl-C already ended are fine; nothing here may stop the clean-up.
  [ -n "${test_env_xvfb:-}" ] && kill $test_env_xvfb 2>/dev/null || true
  [ -n "${test_env_pulse:-}" ] && kill "$test_env_pulse" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$test_env_dir"
}
trap test_env_stop EXIT
# A signal ends the script through its EXIT trap, so the servers go too.
trap 'exit 130' INT TERM HUP

# Xvfb servers on the first free displays from :90; RANDR for monitor tests. DISPLAY names
# the first, for every test that opens windows outside the window tier. With
# ONDARA_TEST_DISPLAY_COUNT above 1 (default 1) that many more serve the window tier, one
# case at a time each, so that no other test's windows (a host's bar, marked to stay out
# of captures) show on them: ONDARA_TEST_DISPLAYS names them, and ONDARA_TEST_RESOURCES is
# a ctest resource file with one slot per display.
test_env_count=${ONDARA_TEST_DISPLAY_COUNT:-1}
[ "$test_env_count" -gt 1 ] && test_env_want=$((test_env_count + 1)) || test_env_want=1
test_env_xvfb=
test_env_all=
for n in $(seq 90 140); do
  [ "$(echo $test_env_all | wc -w)" -ge "$test_env_want" ] && break
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1920x1080x24 +extension RANDR +extension XTEST -nolisten tcp -noreset \
    >"$test_env_dir/xvfb-$n.log" 2>&1 &
  test_env_pid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$test_env_pid" 2>/dev/null; then
    test_env_xvfb="$test_env_xvfb $test_env_pid"
    test_env_all="${test_env_all:+$test_env_all }:$n"
  else
    kill "$test_env_pid" 2>/dev/null
  fi
done
if [ -n "$test_env_all" ]; then
  export DISPLAY=${test_env_all%% *}
  # With only one server up, the window tier shares it.
  test_env_rest=${test_env_all#* }
  [ "$test_env_rest" = "$test_env_all" ] && test_env_rest=$test_env_all
  export ONDARA_TEST_DISPLAYS=$test_env_rest
  export ONDARA_TEST_RESOURCES="$test_env_dir/resources.json"
  test_env_slots= test_env_i=0
  for _ in $ONDARA_TEST_DISPLAYS; do
    test_env_slots="${test_env_slots:+$test_env_slots, }{\"id\": \"$test_env_i\", \"slots\": 1}"
    test_env_i=$((test_env_i + 1))
  done
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"x11": [%s]}]}\n' "$test_env_slots" >"$ONDARA_TEST_RESOURCES"
else
  echo "test-env: no Xvfb display could be started" >&2
fi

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
