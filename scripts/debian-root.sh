#!/usr/bin/env bash
# scripts/debian-root.sh [--bare] RELEASE COMMAND...
# Runs COMMAND as root in a Debian RELEASE root (bookworm, trixie or forky) with the suite's
# packages (scripts/packages.list), in this checkout, which the root sees at the same path, and
# with the checkout's build/RELEASE as its build/ (so that its builds stay apart from this
# system's).
# The root is /var/cache/rangemeter/roots/RELEASE (or in $RANGEMETER_ROOTS), made with debootstrap
# from Debian's archive the first time, and given the packages that a changed list adds (each
# list once).
# /proc, /sys, /dev, a fresh /tmp and the checkout are bound in a mount namespace of the
# command's own, so that they go away with it however it ends; several commands may run in one
# root at once. COMMAND gets a plain environment: PATH, HOME, LANG and TERM, CI where set, and
# RANGEMETER_ROOT, the release.
# --bare: a fresh machine instead, as a newcomer has it: the release's minimal system alone
# (RELEASE-bare, made the first time), each run starting from it anew, its changes in a layer
# of the run's own that goes with it, and every process it started ended with it. The checkout
# keeps its own build/; apt's downloads and lists are kept between runs (apt/RELEASE), so that
# the installs of a run are cheap, and several runs may go at once.
set -euo pipefail

readonly mirror=http://deb.debian.org/debian
# RANGEMETER_ROOTS: another folder for the roots, as for timing their making from nothing.
readonly roots=${RANGEMETER_ROOTS:-/var/cache/rangemeter/roots}

bare=
[ "${1:-}" != --bare ] || { bare=1; shift; }
case "${1:-}" in
  bookworm | trixie | forky) ;;
  *) set -- ;;
esac
if [ $# -lt 2 ]; then
  echo "usage: $0 [--bare] bookworm|trixie|forky COMMAND..." >&2
  exit 2
fi
release=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "debian-root: making and entering a root needs root" >&2
  exit 1
fi
checkout=$(cd "$(dirname "$0")/.." && pwd -P)
here=$(pwd -P)
case "$here/" in "$checkout"/*) ;; *) here=$checkout ;; esac
root=$roots/$release${bare:+-bare}
log=$roots/$release${bare:+-bare}.log
. "$checkout/scripts/packages.sh"
# The list's own text names it: a root keeps a mark for each list it has installed; a bare root
# is complete once made.
if [ -n "$bare" ]; then
  mark=etc/os-release
else
  mark=var/lib/rangemeter/lists/$(sha256sum "$checkout/scripts/packages.list" | cut -c1-16)
fi

# MountsUnder DIR: succeeds when something is mounted at or below DIR in this namespace.
MountsUnder() {
  awk -v dir="$1" '$5 == dir || index($5, dir "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mountinfo
}

# Enter ROOT CHECKOUT RELEASE DIR COMMAND...: runs COMMAND chrooted in ROOT, in DIR, in a
# mount namespace of its own with /proc, /sys, /dev, a fresh /tmp and the checkout bound in, and
# its build tree unless bare. Bare, ROOT is the lower layer under the run's own, $layer, and the
# namespace has its own processes too, all ended when COMMAND ends.
Enter() {
  local own=()
  [ -z "$bare" ] || own=(--pid --fork --kill-child)
  # shellcheck disable=SC2016 # the script's variables are its own arguments
  exec unshare --mount --propagation private "${own[@]}" -- bash -euc '
    root=$1 checkout=$2 release=$3 dir=$4 layer=$5
    shift 5
    if [ -n "$layer" ]; then
      mkdir -p "$layer/upper" "$layer/work" "$layer/merged"
      mount -t overlay overlay \
        -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$layer/merged"
      root=$layer/merged
    fi
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mkdir -p "$root$checkout"
    mount --bind "$checkout" "$root$checkout"
    if [ -z "$layer" ]; then
      mkdir -p "$checkout/build/$release" "$root$checkout/build"
      mount --bind "$checkout/build/$release" "$root$checkout/build"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    run=(chroot "$root" /usr/bin/env -i
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
      TERM="${TERM:-dumb}" ${CI:+CI="$CI"} RANGEMETER_ROOT="$release"
      /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@")
    # Bare, this shell is the first process of the namespace: the others end when it does,
    # after the command (which, if it were the first, would ignore signals it has no handler for).
    [ -n "$layer" ] || exec "${run[@]}"
    "${run[@]}"
  ' bash "$@"
}

# Bootstrap: a minimal root of the release in ROOT.new, moved to ROOT when complete.
Bootstrap() {
  local new=$root.new script=/usr/share/debootstrap/scripts/$release
  # One run at a time installs debootstrap; another waits for it, then finds it there.
  (
    flock 8
    if ! command -v debootstrap >/dev/null 2>&1; then
      { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
          install -y -q --no-install-recommends debootstrap; } >>"$log" 2>&1 </dev/null ||
        { echo "debian-root: could not install debootstrap; apt-get's output is in $log" >&2
          exit 1; }
    fi
  ) 8>"$roots/debootstrap.lock"
  # An older debootstrap knows the release to come only as sid's.
  [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
  if [ -e "$new" ]; then
    if MountsUnder "$new"; then
      echo "debian-root: $new has mounts; not removing it" >&2
      exit 1
    fi
    rm -rf --one-file-system "$new"
  fi
  # debootstrap mounts /proc and /sys in the new root itself: in a namespace they go with it.
  unshare --mount --propagation private -- \
    debootstrap --variant=minbase --components=main "$release" "$new" "$mirror" "$script" \
    >>"$log" 2>&1 ||
    { echo "debian-root: debootstrap failed; its output is in $log" >&2; exit 1; }
  # The archive may be a dated copy whose Release files have expired; the suite needs no
  # recommended packages (a bare root keeps apt's choice); no service of a package starts in the
  # root.
  echo 'Acquire::Check-Valid-Until "false";' >"$new/etc/apt/apt.conf.d/90rangemeter"
  [ -n "$bare" ] || echo 'APT::Install-Recommends "false";' >>"$new/etc/apt/apt.conf.d/90rangemeter"
  echo force-unsafe-io >"$new/etc/dpkg/dpkg.cfg.d/90rangemeter"
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod +x "$new/usr/sbin/policy-rc.d"
  echo "deb $mirror $release main" >"$new/etc/apt/sources.list"
  mv "$new" "$root"
}

# Install: the list's packages that the root lacks, then its mark.
Install() {
  echo "debian-root: installing the suite's packages in $root (apt-get's output in $log)" >&2
  # shellcheck disable=SC2016 # the script's variables are its own arguments
  (Enter "$root" "$checkout" "$release" / "" bash -euc '
    export DEBIAN_FRONTEND=noninteractive
    # Indexing manual pages after each install would take minutes.
    echo "man-db man-db/auto-update boolean false" | debconf-set-selections
    dpkg --configure -a
    apt-get update -q
    . "$1/scripts/packages.sh"
    mapfile -t packages < <(SuitePackages)
    apt-get install -y -q --no-install-recommends "${packages[@]}"
    mkdir -p "$(dirname "/$2")"
    cp "$1/scripts/packages.list" "/$2"
  ' bash "$checkout" "$mark") >>"$log" 2>&1 </dev/null ||
    { echo "debian-root: installing failed; apt-get's output is in $log" >&2; exit 1; }
}

start=$SECONDS
how=reused
if [ ! -e "$root/$mark" ]; then
  mkdir -p "$roots"
  exec 9>"$root.lock"
  if ! flock -n 9; then
    echo "debian-root: waiting for another run that sets up $root" >&2
    flock 9
  fi
  if [ ! -e "$root/$mark" ]; then
    how=updated
    if [ ! -e "$root" ]; then
      how=made
      : >"$log"
      Bootstrap
    fi
    [ -n "$bare" ] || Install
  fi
  exec 9>&-
fi
echo "debian-root: $release${bare:+ bare} root $how in $((SECONDS - start)) s" >&2
[ -n "$bare" ] || Enter "$root" "$checkout" "$release" "$here" "" "$@"

# A bare run's layer, removed when it ends, and those of runs that ended without removing theirs.
layers=$roots/layers
mkdir -p "$layers"
chmod 700 "$layers"
for old in "$layers/$release".*; do
  if [ -e "$old" ] && ! kill -0 "${old##*.}" 2>/dev/null && ! MountsUnder "$old"; then
    rm -rf --one-file-system "$old"
  fi
done
layer=$layers/$release.$$
# apt's downloads and lists: linked into the run's layer before, and its new ones back after.
# Links of the files, never of apt's locks, so that runs at once each lock their own.
cache=$roots/apt/$release
archives=$layer/upper/var/cache/apt/archives
lists=$layer/upper/var/lib/apt/lists
mkdir -p "$cache/archives" "$cache/lists" "$archives" "$lists"
find "$cache/archives" -maxdepth 1 -name '*.deb' -exec ln -t "$archives" {} +
find "$cache/lists" -maxdepth 1 -type f ! -name lock -exec ln -t "$lists" {} +
# KeepCache: the run's downloads kept, its lists in place of the older ones.
# shellcheck disable=SC2317 # called by the trap
KeepCache() {
  find "$archives" -maxdepth 1 -name '*.deb' -exec cp -ln -t "$cache/archives" {} +
  find "$lists" -maxdepth 1 -type f ! -name lock -exec cp -lf -t "$cache/lists" {} +
}
trap 'KeepCache; MountsUnder "$layer" || rm -rf --one-file-system "$layer"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
status=0
(Enter "$root" "$checkout" "$release" "$here" "$layer" "$@") || status=$?
exit "$status"
