#!/usr/bin/env bash
# Cases of the sandbox that need more than one command and an exit status:
#   process_case.sh left TOKEN EXIT REGEX COMMAND...
#       runs COMMAND, wants exit status EXIT and stderr matching REGEX, and
#       then no process whose command line holds TOKEN
#   process_case.sh signal TOKEN SIGNAL COMMAND...
#       starts COMMAND, sends it SIGNAL after a second, wants it to die of
#       that signal, and then no process whose command line holds TOKEN
#   process_case.sh no-mark MARKER COMMAND...
#       runs COMMAND, whose plug-in makes the file MARKER if any of its code
#       runs, and wants no MARKER afterwards
#   process_case.sh keeps-png PNG COMMAND...
#       writes a picture file PNG, runs COMMAND (a draw onto PNG that must
#       fail), and wants PNG as it was and no other file beside it
#   process_case.sh rewritten COPY REGEX COMMAND...
#       starts COMMAND (which runs the plug-in file COPY and hangs), empties
#       COPY once the command has started its child, and wants stderr
#       matching REGEX: what is
#       loaded is what was read, whatever happens to the file
#   process_case.sh png-through-link DIR COMMAND...
#       makes DIR with a file target.png and a link link.png to it, runs
#       COMMAND (a draw onto DIR/link.png), and wants the link still a link,
#       target.png a PNG, and nothing else in DIR
#   process_case.sh stopped TOKEN COMMAND...
#       starts COMMAND (a call that spins, with --timeout near 1 s), stops it
#       with SIGSTOP once it has started its child, and wants that child to
#       have run for no more than its processor time limit (4 s at the
#       most for that timeout) after 5 s;
#       then lets COMMAND go on and wants exit status 1, a hang reported,
#       and no process whose command line holds TOKEN
#   process_case.sh same-report COMMAND...
#       runs COMMAND (a check) with --jobs 1, with --jobs 3 and a larger
#       environment, and with --jobs 2 without address randomisation
#       (setarch -R), and wants the same report, byte for byte, each time
#   process_case.sh closed-pipe COMMAND...
#       runs COMMAND with its output into a pipe whose reader has gone, and
#       wants it to die of SIGPIPE with nothing on stderr, as other tools do
# TOKEN is an argument of COMMAND that no other process has, such as an
# unusual --show value; every process of the command carries it.
set -u
export LC_ALL=C
mode=$1
shift
fail() { echo "FAIL: $*"; exit 1; }

leftover() { # token
  sleep 0.3
  local left
  # This script's own command line holds the token too, and so do its
  # subshells: they are left out.
  local pid
  left=
  for pid in $(pgrep -f -- "$1"); do
    grep -q process_case.sh "/proc/$pid/cmdline" 2>/dev/null || left+="$pid "
  done
  [ -n "$left" ] || return 0
  kill -KILL $left
  fail "processes left behind: $(ps -o pid,args -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')")"
}

case "$mode" in
  left)
    token=$1 want=$2 regex=$3
    shift 3
    err=$("$@" 2>&1 >/dev/null)
    status=$?
    [ "$status" = "$want" ] || fail "exit status $status, want $want; stderr: $err"
    grep -qE -- "$regex" <<<"$err" || fail "stderr '$err' does not match '$regex'"
    leftover "$token"
    ;;
  signal)
    token=$1 sig=$2
    shift 2
    "$@" >/dev/null 2>&1 &
    pid=$!
    sleep 1
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    want=$((128 + $(kill -l "$sig")))
    [ "$status" = "$want" ] || fail "exit status $status, want $want (killed by SIG$sig)"
    leftover "$token"
    ;;
  no-mark)
    marker=$1
    shift
    rm -f "$marker"
    "$@" >/dev/null 2>&1
    [ ! -e "$marker" ] || fail "code of the plug-in ran: $marker was made"
    ;;
  keeps-png)
    png=$1
    shift
    dir=$(dirname "$png")
    rm -rf "$dir"
    mkdir -p "$dir"
    printf 'the picture that was there\n' >"$png"
    before=$(cksum <"$png")
    "$@" >/dev/null 2>&1
    status=$?
    [ "$status" != 0 ] || fail "the draw did not fail"
    [ "$(cksum <"$png")" = "$before" ] || fail "$png changed"
    others=$(ls -A "$dir" | grep -vx "$(basename "$png")")
    [ -z "$others" ] || fail "left beside it: $others"
    ;;
  rewritten)
    copy=$1 regex=$2
    shift 2
    errors=$(mktemp)
    "$@" >/dev/null 2>"$errors" &
    pid=$!
    # The command has read the file once it starts the plug-in's child: the
    # file is emptied only then, however slowly a loaded machine gets there.
    for _ in $(seq 200); do
      [ -n "$(cat /proc/"$pid"/task/*/children 2>/dev/null)" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    sleep 0.2
    : >"$copy"
    wait "$pid"
    err=$(cat "$errors")
    rm -f "$errors"
    grep -qE -- "$regex" <<<"$err" || fail "stderr '$err' does not match '$regex'"
    ;;
  png-through-link)
    dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    printf 'old\n' >"$dir/target.png"
    ln -s target.png "$dir/link.png"
    "$@" >/dev/null 2>&1 || fail "the draw failed"
    [ -L "$dir/link.png" ] || fail "link.png is no longer a link"
    [ "$(head -c 4 "$dir/target.png" | od -An -tx1 | tr -d ' ')" = 89504e47 ] || fail "target.png is not a PNG"
    others=$(ls -A "$dir" | grep -vxE 'target.png|link.png')
    [ -z "$others" ] || fail "left beside it: $others"
    ;;
  stopped)
    token=$1
    shift
    errors=$(mktemp)
    "$@" >/dev/null 2>"$errors" &
    pid=$!
    child=
    for _ in $(seq 200); do
      child=$(cat /proc/"$pid"/task/*/children 2>/dev/null | awk '{print $1}')
      [ -n "$child" ] && break
      sleep 0.05
    done
    [ -n "$child" ] || { kill -KILL "$pid"; rm -f "$errors"; fail "no child was started"; }
    sleep 0.3
    kill -STOP "$pid"
    sleep 5
    # utime and stime, the 14th and 15th fields, after the command's name.
    ticks=$(sed 's/^.*) //' /proc/"$child"/stat 2>/dev/null | awk '{print $12 + $13}')
    kill -CONT "$pid"
    wait "$pid"
    status=$?
    err=$(cat "$errors")
    rm -f "$errors"
    [ -n "$ticks" ] || fail "the child's processor time could not be read"
    [ "$ticks" -le $((4 * $(getconf CLK_TCK))) ] || fail "the child ran on for $ticks ticks while macrohost was stopped"
    [ "$status" = 1 ] || fail "exit status $status, want 1; stderr: $err"
    grep -q "did not return within" <<<"$err" || fail "stderr '$err' does not say it hung"
    leftover "$token"
    ;;
  same-report)
    first=$("$@" --jobs 1 2>&1)
    second=$(env MACRO_PADDING="$(printf '%04096d' 0)" "$@" --jobs 3 2>&1)
    third=$(setarch "$(uname -m)" -R "$@" --jobs 2 2>&1)
    [ "$first" = "$second" ] || fail "--jobs 1 and --jobs 3 differ:"$'\n'"$first"$'\n---\n'"$second"
    [ "$first" = "$third" ] || fail "with and without address randomisation differ:"$'\n'"$first"$'\n---\n'"$third"
    ;;
  closed-pipe)
    err=$(mktemp)
    trap 'rm -f "$err" "$err.rc"' EXIT
    { "$@" 2>"$err"; echo $? >"$err.rc"; } | { exec 0<&-; }
    [ "$(cat "$err.rc")" = 141 ] || fail "exit status $(cat "$err.rc"), want 141 (SIGPIPE)"
    [ ! -s "$err" ] || fail "it said: $(cat "$err")"
    ;;
  *)
    echo "usage: $0 left|signal|no-mark|keeps-png|rewritten|png-through-link|stopped|same-report|closed-pipe ..." >&2
    exit 2
    ;;
esac
echo "ok"
