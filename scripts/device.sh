#!/usr/bin/env bash
# Runs a command on a booted ARM Linux: Debian 12's own ARM kernel under
# qemu-system-arm, with an initramfs of Debian's userland for the target,
# and gives back the command's output and exit status.
#   scripts/device.sh [--build DIR] [--carry DIR]... [--timeout S] TARGET [--] COMMAND...
# TARGET is armhf or armel.  The initramfs carries this tree's files and the
# target's build folder (--build, default build/TARGET) at their own paths,
# and each --carry folder (an installed SDK, an author's project); COMMAND
# runs in the current folder.  There the ARM programs run on the kernel
# itself: a `qemu-arm` on PATH only drops its options and runs the program,
# so the build's test commands run unchanged, and macrohost's watcher is
# the kernel's tracer and seccomp filter for the ARM system-call table.
#
# Debian's armmp kernel (ARMv7) boots on qemu's `virt` machine with a
# Cortex-A15; the armel userland runs on it too (Debian 12's ARMv6 kernel,
# linux-image-rpi, panics before /init on qemu's raspi1ap machine).
# Everything comes from Debian packages by name: the userland and the
# kernel (mmdebstrap --variant=extract, cached under build/device/), no
# disk image, no network, no KVM.
# A command that does not end within --timeout seconds (default 3600) is
# stopped, as is a kernel that does not boot within 180 s (or --timeout):
# a message and exit status 125; no qemu process stays behind.
set -uo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")/.." && pwd)

die() {
  echo "device: $*" >&2
  exit 125
}

build=
carry=()
timeout=3600
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --carry) carry+=("$(realpath -m "$2")"); shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
target=${1:-}
shift || true
[ "${1:-}" = -- ] && shift
case $target in
  armhf|armel) ;;
  *) die "usage: scripts/device.sh [--build DIR] [--carry DIR]... [--timeout S] armhf|armel [--] COMMAND..." ;;
esac
[ $# -gt 0 ] || die "no COMMAND to run on the booted $target kernel"
[[ $timeout =~ ^[0-9]+$ ]] && [ "$timeout" -gt 0 ] || die "--timeout '$timeout' is not a number of seconds"
[ -n "$build" ] || build=$here/build/$target
[ -d "$build" ] || die "no build folder $build: build the $target preset first (cmake --workflow --preset $target)"
for d in "${carry[@]}"; do
  [ -d "$d" ] || die "--carry $d is no folder"
done
for tool in qemu-system-arm mmdebstrap cpio; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing: install the Debian packages qemu-system-arm mmdebstrap cpio (scripts/setup.sh does)"
done

# The userland and the kernel, each once per package list: Debian builds
# its armmp kernel for armhf only, and the armel userland boots on it.
unpack() { # arch packages folder
  local arch=$1 packages=$2 cache=$3
  [ "$(cat "$cache/packages" 2>/dev/null)" = "$arch $packages" ] && return 0
  rm -rf "$cache/root" "$cache/packages"
  mkdir -p "$cache"
  echo "device: unpacking Debian's $arch packages $packages into $cache/root" >&2
  mmdebstrap --quiet --arch="$arch" --variant=extract --include="$packages" bookworm "$cache/root" >"$cache/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$cache/mmdebstrap.log" >&2; die "mmdebstrap could not unpack the $arch packages ($packages)"; }
  echo "$arch $packages" >"$cache/packages"
}
unpack "$target" busybox-static,libc6,libstdc++6,libgcc-s1,bash,cmake,util-linux "$here/build/device/$target"
unpack armhf linux-image-armmp "$here/build/device/kernel"
root=$here/build/device/$target/root
kernel=$(ls "$here"/build/device/kernel/root/boot/vmlinuz-*-armmp 2>/dev/null | head -n 1)
[ -n "$kernel" ] || die "no armmp kernel in $here/build/device/kernel/root/boot"

work=$(mktemp -d)
qemu_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The initramfs: the userland without what a command never reads, the
# carried folders at their own paths (without objects and archives), the
# command and its folder, and /init.  The initramfs is itself in memory:
# /tmp is a folder of it, so that a carried folder under /tmp stays.
stage=$work/stage
mkdir -p "$stage"
tar -C "$root" --exclude=./lib/modules --exclude=./usr/share/doc --exclude=./usr/share/man \
  --exclude=./usr/share/locale --exclude=./usr/lib/firmware --exclude=./lib/firmware --exclude=./boot -cf - . | tar -C "$stage" -xf - ||
  die "cannot copy the userland"
copy_folder() { # folder: at its own path, without objects, archives and packages
  local dir=$1 base
  base=$(basename "$dir")
  mkdir -p "$stage$(dirname "$dir")"
  tar -C "$(dirname "$dir")" --anchored --exclude="$base/build" --exclude="$base/packages" --exclude="$base/.git" \
    --no-anchored --exclude='*.o' --exclude='*.a' --exclude=CMakeFiles --exclude=_CPack_Packages \
    -cf - "$base" | tar -C "$stage$(dirname "$dir")" -xf - || die "cannot copy $dir"
}
copy_folder "$here"
mkdir -p "$stage$build"
tar -C "$build" --exclude='*.o' --exclude='*.a' --exclude=./packages --exclude=./fuzz --exclude=CMakeFiles \
  --exclude=./target-packages -cf - . | tar -C "$stage$build" -xf - || die "cannot copy $build"
# Its own copy of the target's packages, which some programs load.
[ -d "$build/target-packages" ] && { mkdir -p "$stage$build/target-packages" && cp -a "$build/target-packages/." "$stage$build/target-packages/"; }
for d in "${carry[@]}"; do
  copy_folder "$d"
done

# qemu-arm, as the build's commands name it: on the booted kernel the
# program runs as it is.
cat >"$stage/usr/bin/qemu-arm" <<'EOF'
#!/bin/sh
# On a booted ARM kernel an ARM program runs as it is: the emulator's
# options fall away, but for the guest's environment.
while [ $# -gt 0 ]; do
  case $1 in
    -E) export "$2"; shift 2 ;;
    -U) unset "$2"; shift 2 ;;
    -cpu|-L|-plugin|-R|-d|-D|-s|-g) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
exec "$@"
EOF
chmod 755 "$stage/usr/bin/qemu-arm"

{
  printf 'cd %q || exit 125\n' "$PWD"
  printf 'export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LC_ALL=C TMPDIR=/tmp MACRO_DEVICE=%q\n' "$target"
  printf '%q ' "$@"
  printf '\n'
} >"$stage/device-command"

cat >"$stage/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /root /dev/shm /usr/sbin /sbin
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox mount -t tmpfs shm /dev/shm
/bin/busybox --install -s /usr/sbin 2>/dev/null
echo "device: booted $(/bin/busybox uname -r) on $(/bin/busybox uname -m)"
/bin/bash /device-command </dev/null
echo "device: exit $?"
/bin/busybox sync
/bin/busybox poweroff -f
EOF
chmod 755 "$stage/init"
ln -sf busybox "$stage/bin/sh" 2>/dev/null || true
[ -e "$stage/bin/sh" ] || ln -s /bin/busybox "$stage/bin/sh"

(cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) >"$work/initrd" || die "cannot make the initramfs"

log=$work/console
qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 4 -accel tcg,thread=multi -m 2048 \
  -nographic -no-reboot -nic none -monitor none -serial stdio \
  -kernel "$kernel" -initrd "$work/initrd" \
  -append "console=ttyAMA0 quiet loglevel=1 rdinit=/init panic=-1" </dev/null >"$log" 2>&1 &
qemu_pid=$!
# A kernel that panics ends the emulator (panic=-1 and -no-reboot); one that
# hangs before /init runs is stopped after a boot's time many times over.
boot_limit=180
[ "$timeout" -lt "$boot_limit" ] && boot_limit=$timeout
deadline=$((SECONDS + timeout)) boot_deadline=$((SECONDS + boot_limit)) booted=
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ -z "$booted" ] && grep -q '^device: booted' "$log"; then
    booted=yes
  elif [ -z "$booted" ] && [ $SECONDS -ge $boot_deadline ]; then
    kill -KILL "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    qemu_pid=
    tail -n 20 "$log" >&2
    die "the $target kernel did not boot within $boot_limit s"
  fi
  if [ $SECONDS -ge $deadline ]; then
    kill -KILL "$qemu_pid" 2>/dev/null
    wait "$qemu_pid" 2>/dev/null
    qemu_pid=
    grep -q '^device: booted' "$log" || { tail -n 20 "$log" >&2; die "the $target kernel did not boot within $timeout s"; }
    sed -n '/^device: booted/,$p' "$log" | sed 1d
    die "the command did not finish within $timeout s (--timeout) on the booted $target kernel, and was stopped"
  fi
  sleep 0.2
done
wait "$qemu_pid" 2>/dev/null
qemu_pid=
tr -d '\r' <"$log" >"$log.text"
grep -q '^device: booted' "$log.text" || { tail -n 20 "$log.text" >&2; die "the $target kernel did not boot"; }
status=$(sed -n 's/^device: exit \([0-9]*\)$/\1/p' "$log.text" | tail -n 1)
sed -n '/^device: booted/,/^device: exit [0-9]*$/p' "$log.text" | sed '1d;$d'
sed -n 's/^device: \(booted .*\)$/device: \1/p' "$log.text" >&2
[ -n "$status" ] || die "the booted $target kernel stopped before the command ended"
exit "$status"
