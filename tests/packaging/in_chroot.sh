#!/bin/bash
# Runs inside the fresh Debian 12 chroot that check_packages.sh makes, on the
# packages copied to /tmp/ccdsim. Phases:
#   install PACKAGE...  the packages with what they depend on, and the tools a
#                       module author builds with
#   run                 ccdhost, the INDI driver and the module template, each
#                       finding the installed files by itself
#   purge PACKAGE...    removes the packages and shows nothing of theirs is left
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
here=/tmp/ccdsim
timeout_s=30

fail() {
  echo "in the chroot: $*" >&2
  exit 1
}
say() { printf '  %s\n' "$*"; }
# apt's progress goes to a log that an error names.
apt_quiet() {
  local log=$here/apt.log
  apt-get -q -o Dpkg::Use-Pty=0 "$@" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "apt-get $* failed; its log: $log"; }
}

install_packages() {
  local start=$SECONDS
  apt_quiet update
  apt_quiet install -y --no-install-recommends "$here"/*.deb
  say "installed $* with their dependencies ($((SECONDS - start)) s)"
  start=$SECONDS
  apt_quiet install -y --no-install-recommends cmake make g++ pkgconf
  say "installed cmake, make, g++ and pkgconf for the template ($((SECONDS - start)) s)"
}

# Waits until FILE holds PATTERN at least COUNT times.
wait_log() {
  local file=$1 pattern=$2 count=$3 deadline=$((SECONDS + timeout_s))
  until [ "$(grep -cF -- "$pattern" "$file" || true)" -ge "$count" ]; do
    [ $SECONDS -lt $deadline ] || fail "never saw \"$pattern\" in $file: $(tail -n 20 "$file")"
    sleep 0.1
  done
}

run_indi() {
  local dir
  dir=$(mktemp -d)
  cd "$dir"
  export HOME=$dir
  # By its bare name, as a user starts it: found on PATH, module found by the driver.
  indiserver -vv -u "$dir/indi.sock" -p 7624 indi_ccdsim_ccd >indiserver.log 2>&1 &
  server=$!
  wait_log indiserver.log "listening to port 7624" 1
  indi_eval -w -t $timeout_s '"ccdsim.MODULE_INFO._STATE">=0' >/dev/null
  indi_setprop -t $timeout_s -s 'ccdsim.CONNECTION.CONNECT=On'
  indi_eval -w -t $timeout_s '"ccdsim.CONNECTION._STATE"==1' >/dev/null
  # The driver runs the module in the module host that the ccdsim package puts beside it.
  local exe hosts=()
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = /usr/bin/ccdsim-module-host ] && hosts+=("$exe")
  done
  [ ${#hosts[@]} -eq 1 ] || fail "the connected driver runs ${#hosts[@]} /usr/bin/ccdsim-module-host processes, not one"
  say "the connected driver runs its module in /usr/bin/ccdsim-module-host"
  # The frame's client must be registered before the exposure starts.
  local blob="read <enableBLOB device='ccdsim'"
  local before
  before=$(grep -cF -- "$blob" indiserver.log || true)
  indi_getprop -t $timeout_s ccdsim.CCD1.CCD1 >getprop.out 2>&1 &
  local getter=$!
  wait_log indiserver.log "$blob" $((before + 1))
  indi_setprop -t $timeout_s -n 'ccdsim.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.1'
  wait $getter || fail "indi_getprop got no frame: $(cat getprop.out)"
  local fits=ccdsim.CCD1.CCD1.fits size
  [ -f $fits ] || fail "indi_getprop wrote no $fits: $(cat getprop.out)"
  size=$(stat -c %s $fits)
  # 768 x 512 16-bit pixels after the header, in 2880-byte records.
  if [ "$(head -c 9 $fits)" != "SIMPLE  =" ] || [ $((size % 2880)) -ne 0 ] || [ "$size" -le $((768 * 512 * 2)) ]; then
    fail "$fits is no 768 x 512 16-bit FITS file ($size bytes)"
  fi
  grep -q "NAXIS1  = *768" <(head -c 2880 $fits | fold -w 80) || fail "$fits is not 768 pixels wide"
  say "indiserver indi_ccdsim_ccd delivered a frame to indi_getprop: $fits, $size bytes"
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  cd /
  rm -rf "$dir"
}

run_template() {
  local src=/usr/share/doc/ccdsim-dev/examples/module-template build
  build=$(mktemp -d)
  if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 ||
    ! cmake --build "$build" >>"$build.log" 2>&1; then
    fail "the template does not build: $(tail -n 20 "$build.log")"
  fi
  ctest --test-dir "$build" -V --no-tests=error >>"$build.log" 2>&1 ||
    fail "the template fails ccdhost check: $(tail -n 40 "$build.log")"
  say "the template from ccdsim-dev, built with find_package(ccdsim), passes ccdhost check: $(grep -oE '[0-9]+ checks in .*' "$build.log")"
  # pkg-config gives the same header.
  local include
  include=$(pkg-config --cflags ccdsim | xargs)
  [ -f "${include#-I}/telvo_ccd_plugin.h" ] || fail "pkg-config --cflags ccdsim gives $include, without the header"
  say "pkg-config --cflags ccdsim: $include"
  rm -rf "$build" "$build.log"
}

run_all() {
  local out module expect
  out=$(ccdhost describe) || fail "ccdhost describe: $out"
  module=$(sed -n 's/^Module: *//p' <<<"$out")
  [ "$module" = "$(dpkg -L ccdsim | grep '/ccdsim\.so$')" ] || fail "ccdhost describe loaded \"$module\""
  grep -q '^Camera: *Simulator' <<<"$out" || fail "ccdhost describe: $out"
  say "ccdhost describe found $module by itself"
  expect=$(dpkg -L ccdsim-dev | grep '\.expect\.json$')
  out=$(ccdhost check --module "$module" --expect "$expect") || fail "ccdhost check: $out"
  say "ccdhost check --module $module --expect $expect: $(tail -n 1 <<<"$out")"
  run_indi
  run_template
}

purge_packages() {
  local owned=$here/owned.txt path p status left=()
  dpkg -L "$@" | sort -u >"$owned"
  apt_quiet purge -y "$@"
  for p in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [ -z "$status" ] || [[ $status == un* ]] || fail "$p is still known to dpkg as \"$status\""
  done
  # A folder that stays must belong to another package.
  while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
    left+=("$path")
  done <"$owned"
  [ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
  say "purged $*: none of their $(wc -l <"$owned") paths is left but folders other packages own"
}

# A server left by a failed step is stopped on the way out.
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true' EXIT

phase=${1:?usage: in_chroot.sh install|run|purge [PACKAGE...]}
shift
case $phase in
  install) install_packages "$@" ;;
  run) run_all ;;
  purge) purge_packages "$@" ;;
  *) fail "unknown phase $phase" ;;
esac
