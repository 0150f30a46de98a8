#!/usr/bin/env bash
# An arm64 Debian 12 for running what the cross build made, each of its
# programs run by qemu-user (binfmt_misc). Made once with mmdebstrap from this
# machine's own package sources and kept in
# ${KESTREL_ARM64_ROOT:-${XDG_CACHE_HOME:-~/.cache}/kestrelvid/debian12-arm64};
# it holds CPython 3.11 with venv and no compiler. Needs root (chroot, mount).
#
#   scripts/arm64-debian.sh path
#       makes it if needed and prints its folder (and registers qemu-user
#       for aarch64 programs where it is not)
#   scripts/arm64-debian.sh run-with FILE... -- COMMAND...
#       copies the FILEs into a fresh folder inside it ($KESTREL_WORK there),
#       runs COMMAND in that folder with /proc, /dev and /dev/shm mounted, and
#       removes the folder and the mounts after
set -euo pipefail
cd "$(dirname "$0")/.."

root=${KESTREL_ARM64_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrelvid/debian12-arm64}
packages=python3,python3-venv,ca-certificates

fail() { echo "arm64-debian: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (chroot and mount)"
# qemu-user for every aarch64 program, the cross-built tests' children too.
# Registered by qemu-user-static's install where binfmt_misc is mounted; a
# machine without the service that mounts it (a container) gets it here.
if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]]; then
  [[ -e /proc/sys/fs/binfmt_misc/register ]] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
    fail "cannot mount binfmt_misc for qemu-user"
  update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
  [[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]] ||
    fail "no qemu-user for aarch64 in binfmt_misc (qemu-user-static and binfmt-support: scripts/setup.sh)"
fi

# The machine's apt sources, deb822 where it has them, else one-line entries.
apt_sources() {
  local deb822
  deb822=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [[ -n "$deb822" ]]; then
    cat $deb822
  else
    grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  fi
}

make_root() {
  [[ -f "$root/.kestrel-packages" && $(cat "$root/.kestrel-packages") == "$packages" ]] && return 0
  echo "== making an arm64 Debian 12 in $root (once; a few minutes)" >&2
  rm -rf "$root" "$root.tmp"
  mkdir -p "$(dirname "$root")"
  apt_sources | mmdebstrap --quiet --arch=arm64 --variant=apt --include="$packages" bookworm "$root.tmp" - >&2 ||
    fail "mmdebstrap could not make the arm64 Debian"
  echo "$packages" >"$root.tmp/.kestrel-packages"
  mv "$root.tmp" "$root"
}

# One maker or user at a time.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
make_root

case ${1:-} in
  path) echo "$root" ;;
  run-with)
    shift
    files=()
    while (($#)) && [[ $1 != -- ]]; do files+=("$1"); shift; done
    [[ ${1:-} == -- ]] || fail "run-with FILE... -- COMMAND..."
    shift
    work=$(mktemp -d "$root/tmp/kestrel-work.XXXXXX")
    mounts=()
    cleanup() {
      local m
      for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
      rm -rf "$work"
    }
    trap cleanup EXIT
    cp "${files[@]}" "$work/"
    for m in proc dev dev/shm; do
      case $m in
        proc) mount -t proc proc "$root/proc" ;;
        dev) mount --bind /dev "$root/dev" ;;
        dev/shm) mount -t tmpfs tmpfs "$root/dev/shm" ;;
      esac
      mounts=("$root/$m" "${mounts[@]}")
    done
    # The machine's resolver and trust store, so that pip there reaches the
    # index this machine reaches.
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
    passed=(PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 KESTREL_WORK="${work#"$root"}")
    while IFS= read -r variable; do
      case $variable in
        PIP_FIND_LINKS=* | PIP_CONSTRAINT=*) ;;
        PIP_* | http_proxy=* | https_proxy=* | no_proxy=* | HTTP_PROXY=* | HTTPS_PROXY=* | NO_PROXY=*)
          passed+=("$variable") ;;
      esac
    done < <(env)
    chroot "$root" /usr/bin/env -i "${passed[@]}" "$@"
    ;;
  *) sed -n '8,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
