#!/usr/bin/env bash
# scripts/device.sh itself: a command's output and exit status come back,
# and bad usage, a command that never ends and an interrupted run each end
# with a message and status 125 in bounded time, leaving no qemu behind.
#   tests/device_check.sh TARGET
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-armhf}
device=$here/scripts/device.sh
failures=0
fail() { echo "device_check: $*" >&2; failures=$((failures + 1)); }
no_qemu_left() {
  sleep 1
  if pgrep -f "qemu-system-arm .*$1" >/dev/null; then
    fail "$2: a qemu-system-arm process stayed behind"
    pkill -KILL -f "qemu-system-arm .*$1"
  fi
}

out=$(bash "$device" "$target" -- sh -c 'echo "on $(uname -m)"; echo to-stderr >&2; exit 3' 2>/dev/null)
status=$?
[ $status -eq 3 ] || fail "exit 3 came back as $status"
grep -qx 'on armv7l' <<<"$out" || fail "the command's output did not come back: $out"
grep -qx 'to-stderr' <<<"$out" || fail "the command's stderr did not come back: $out"

for bad in "nosuch -- true" "$target" "--timeout 0 $target -- true" "--build /nonexistent $target -- true"; do
  # shellcheck disable=SC2086
  err=$(bash "$device" $bad 2>&1 >/dev/null)
  status=$?
  [ $status -eq 125 ] && grep -q '^device: ' <<<"$err" || fail "device.sh $bad: exit $status, '$err'"
done

start=$SECONDS
err=$(bash "$device" --timeout 40 "$target" -- sleep 1000 2>&1 >/dev/null)
status=$?
[ $status -eq 125 ] && grep -q 'did not finish within 40 s' <<<"$err" || fail "a command that never ends: exit $status, '$err'"
[ $((SECONDS - start)) -lt 120 ] || fail "a command that never ends was stopped after $((SECONDS - start)) s"
no_qemu_left initrd "a command that never ends"

bash "$device" "$target" -- sleep 1000 >/dev/null 2>&1 &
pid=$!
sleep 10
kill -TERM $pid
wait $pid
status=$?
[ $status -ne 0 ] || fail "an interrupted run exited 0"
no_qemu_left initrd "an interrupted run"

[ $failures -eq 0 ] && echo "device_check: $target: ok"
[ $failures -eq 0 ]
