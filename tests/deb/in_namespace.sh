#!/bin/bash
# Inside a mount, network and pid namespace of its own: a copy of this machine (an overlay over
# /, its changes in WORK/upper) with fresh /tmp and /run, entered with chroot to run STEPS.
#   in_namespace.sh WORK STEPS DEB...
set -euo pipefail
work=$1 steps=$2
shift 2
root=$work/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount --rbind /proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
ip link set lo up
# The steps and the packages go into the copy's own /tmp: the folders they come from may lie
# below the machine's /tmp, which the copy does not share.
mkdir -p "$root/tmp/steps/packages"
cp "$steps" "$root/tmp/steps/steps.sh"
debs=()
for deb in "$@"; do
    cp "$deb" "$root/tmp/steps/packages/"
    debs+=("/tmp/steps/packages/$(basename "$deb")")
done
exec chroot "$root" /bin/bash /tmp/steps/steps.sh "${debs[@]}"
