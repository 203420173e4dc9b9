#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg, apt and pkg-config on a machine that has nothing
# installed: what the run command's set-up installs, what --test adds, the guest kernel kept in the
# user's cache (never installed), quiet second runs, and which SDL3 versions are taken.
#   setup_test.sh PATH/TO/scripts/setup
set -uo pipefail

setup=$(readlink -f "$1")
top=$(cd "$(dirname "$setup")/.." && pwd)
T=$(mktemp -d /tmp/zent-setup-test.XXXXXX)
trap 'rm -rf "$T"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

mkdir -p "$T/bin"
# dpkg-query: the packages listed in $STUB/installed are installed.
cat >"$T/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
shift 2
declare -A have=()
while read -r p; do have[$p]=1; done <"$STUB/installed"
rc=0
for p in "$@"; do
  if [ -n "${have[$p]:-}" ]; then echo "$p ii "; else echo "dpkg-query: no packages found matching $p" >&2; rc=1; fi
done
exit $rc
STUB
# apt-get: logs each call; install records the packages; download and source leave the files
# that $STUB prepared in the current folder.
cat >"$T/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB/apt.log"
# The first word that is neither an option nor an option's value is the command.
verb=""; pkgs=(); skip=0
for a in "$@"; do
  if [ $skip = 1 ]; then skip=0; continue; fi
  case "$a" in -o) skip=1 ;; -*) ;; *) if [ -z "$verb" ]; then verb=$a; else pkgs+=("$a"); fi ;; esac
done
case "$verb" in
  install)
    printf '%s\n' "${pkgs[@]}" >>"$STUB/installed"
    for p in "${pkgs[@]}"; do [ "$p" = libsdl3-dev ] && cp "$STUB/sdl3-candidate" "$STUB/sdl3-system"; done ;;
  download) cp "$STUB/kernel.deb" "./${pkgs[0]}_1_amd64.deb" ;;
  source) : >"./libsdl3_$(cat "$STUB/sdl3-source").orig.tar.gz" ;;
esac
exit 0
STUB
cat >"$T/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
case "$1 $2" in
  "depends linux-image-amd64") printf 'linux-image-amd64\n  Depends: linux-image-%s\n' "$(cat "$STUB/kernel-version")" ;;
  "policy libsdl3-dev") [ -s "$STUB/sdl3-candidate-deb" ] && printf 'libsdl3-dev:\n  Installed: (none)\n  Candidate: %s\n' "$(cat "$STUB/sdl3-candidate-deb")" ;;
esac
exit 0
STUB
# pkg-config knows only SDL3, installed in /usr when $STUB/sdl3-system names a version.
cat >"$T/bin/pkg-config" <<'STUB'
#!/usr/bin/env bash
[ -s "$STUB/sdl3-system" ] || exit 1
case "$1" in
  --exists) exit 0 ;;
  --variable=prefix) echo /usr ;;
  --modversion) cat "$STUB/sdl3-system" ;;
esac
STUB
printf '#!/bin/sh\necho 0\n' >"$T/bin/id"
chmod +x "$T/bin"/*

# A kernel package like Debian's, with more modules than the guest needs.
make_kernel_deb() {
  local v=$1 d=$T/debroot
  echo "$v" >"$T/state/kernel-version"
  if [ -f "$T/debs/$v.deb" ]; then cp "$T/debs/$v.deb" "$T/state/kernel.deb"; return; fi
  rm -rf "$d"
  mkdir -p "$d/DEBIAN" "$d/boot" "$d/lib/modules/$v/kernel/drivers/hid" "$d/lib/modules/$v/kernel/drivers/net"
  printf 'Package: linux-image-%s\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\nDescription: t\n' "$v" >"$d/DEBIAN/control"
  echo kernel >"$d/boot/vmlinuz-$v"
  for m in hid hid-generic uhid; do echo "$m" >"$d/lib/modules/$v/kernel/drivers/hid/$m.ko"; done
  echo net >"$d/lib/modules/$v/kernel/drivers/net/e1000.ko"
  mkdir -p "$T/debs"
  dpkg-deb --root-owner-group -Zgzip --build "$d" "$T/debs/$v.deb" >/dev/null
  cp "$T/debs/$v.deb" "$T/state/kernel.deb"
}

# A fresh machine: nothing installed, our own SDL3 build current unless a case says otherwise.
fresh() {
  rm -rf "$T/state" "$T/home" "$T/sdl3"
  mkdir -p "$T/state" "$T/home" "$T/sdl3/lib/cmake/SDL3"
  : >"$T/state/installed"
  : >"$T/state/apt.log"
  : >"$T/sdl3/lib/cmake/SDL3/SDL3Config.cmake"
  printf 'recipe=%s\nversion=3.2.10\n' "$(sed -n 's/^SDL3_RECIPE=//p' "$setup")" >"$T/sdl3/.stamp"
  make_kernel_deb 6.1.0-90-amd64
}
run_setup() {
  STUB=$T/state HOME=$T/home SDL3_PREFIX=$T/sdl3 PATH="$T/bin:$PATH" "$setup" "$@" >"$T/out" 2>&1
}
installs() { grep -E '^apt-get( .*)? install ' "$T/state/apt.log" | tr ' ' '\n' | grep -qxF "$1"; }

build_and_run=(cmake g++ pkg-config ccache ninja-build libhidapi-dev libopus-dev libspeex-dev libmp3lame-dev
  libcurl4-openssl-dev zlib1g-dev libpulse-dev libsoxr-dev uuid-dev libgoogle-glog-dev
  pulseaudio pulseaudio-utils espeak-ng xdg-utils)
tests_only=(qemu-system-x86 busybox-static tmux googletest libgtest-dev libgmock-dev libbenchmark-dev
  pipewire pipewire-pulse wireplumber clang sox mpg123 nlohmann-json3-dev rapidjson-dev libssl-dev)
grep -qs 'IMPORTED_TARGET samplerate' "$top/pal/CMakeLists.txt" || tests_only+=(libsamplerate0-dev)

# ---- The run command's set-up: what building and running need, nothing of the test laboratory.
fresh
run_setup || fail "plain set-up failed: $(cat "$T/out")"
for p in "${build_and_run[@]}"; do installs "$p" || fail "plain set-up does not install $p"; done
for p in "${tests_only[@]}"; do ! installs "$p" || fail "plain set-up installs $p"; done
grep -q 'linux-image' "$T/state/apt.log" && fail "plain set-up touches a kernel package"
[ -e "$T/home/.cache/zentrok/kernel" ] && fail "plain set-up fetches the guest kernel"
grep -q -- '--no-install-recommends' "$T/state/apt.log" || fail "packages are installed with their recommends"
: >"$T/state/apt.log"
run_setup || fail "second plain set-up failed"
[ -s "$T/out" ] && fail "second plain set-up is not quiet: $(cat "$T/out")"
[ -s "$T/state/apt.log" ] && fail "second plain set-up calls apt: $(cat "$T/state/apt.log")"

# ---- The test set-up: the rest, and the kernel as an unpacked package file in the cache.
run_setup --test || fail "test set-up failed: $(cat "$T/out")"
for p in "${tests_only[@]}"; do installs "$p" || fail "test set-up does not install $p"; done
grep -E '^apt-get( .*)? install .*linux-image' "$T/state/apt.log" && fail "test set-up installs a kernel"
grep -qE '^apt-get download .*linux-image-6.1.0-90-amd64$' "$T/state/apt.log" || fail "the kernel package is not downloaded"
k=$T/home/.cache/zentrok/kernel/6.1.0-90-amd64
[ -f "$k/boot/vmlinuz-6.1.0-90-amd64" ] || fail "no kernel image in the cache"
for m in hid hid-generic uhid; do
  [ -f "$k/lib/modules/6.1.0-90-amd64/kernel/drivers/hid/$m.ko" ] || fail "no $m module in the cache"
done
[ -e "$k/lib/modules/6.1.0-90-amd64/kernel/drivers/net" ] && fail "modules the guest does not need are unpacked"
[ "$(ls -A "$T/home/.cache/zentrok/kernel")" = 6.1.0-90-amd64 ] || fail "leftovers in the kernel cache: $(ls -A "$T/home/.cache/zentrok/kernel")"
: >"$T/state/apt.log"
run_setup --test || fail "second test set-up failed"
[ -s "$T/out" ] && fail "second test set-up is not quiet: $(cat "$T/out")"
[ -s "$T/state/apt.log" ] && fail "second test set-up calls apt: $(cat "$T/state/apt.log")"
# A new kernel in the archive replaces the cached one.
make_kernel_deb 6.1.0-91-amd64
run_setup --test || fail "test set-up after a kernel update failed: $(cat "$T/out")"
[ "$(ls -A "$T/home/.cache/zentrok/kernel")" = 6.1.0-91-amd64 ] || fail "kernel cache after an update: $(ls -A "$T/home/.cache/zentrok/kernel")"

# ---- SDL3: 3.2.y with y >= 10, from wherever it comes; anything else fails naming the version.
# system (pkg-config) | libsdl3-dev candidate | own build's stamp version | expected
sdl3_cases=(
  "3.2.10||3.2.10|ok"
  "3.2.14||3.2.10|ok"
  "3.2.4||3.2.10|fail 3.2.4"
  "3.3.0||3.2.10|fail 3.3.0"
  "3.1.6||3.2.10|fail 3.1.6"
  "|3.2.10+ds-1||install"
  "|1:3.2.12-1ubuntu1||install"
  "|3.2.8+ds-1||fail 3.2.8"
  "||3.2.10|ok"
  "||3.2.9|rebuild"
  "||other-recipe|rebuild"
  "||legacy 3.2.10|ok"
  "||legacy 3.2.9|rebuild"
)
for c in "${sdl3_cases[@]}"; do
  IFS='|' read -r system candidate stamp expected <<<"$c"
  fresh
  printf '%s' "$system" >"$T/state/sdl3-system"
  printf '%s' "$candidate" >"$T/state/sdl3-candidate-deb"
  sed -E 's/^[0-9]+://; s/^([0-9.]+).*/\1/' <<<"$candidate" >"$T/state/sdl3-candidate"
  # A source package outside the range, so that a rebuild shows as its refusal.
  echo "3.2.4+ds" >"$T/state/sdl3-source"
  case "$stamp" in
    "") rm -f "$T/sdl3/.stamp" ;;
    other-recipe) sed -i "s/^recipe=.*/recipe=older-recipe/" "$T/sdl3/.stamp" ;;
    # The stamp of builds that did not record their version.
    legacy*) sed -n 's/^recipe=//p' "$T/sdl3/.stamp" >"$T/sdl3/.stamp.new" && mv "$T/sdl3/.stamp.new" "$T/sdl3/.stamp"
      mkdir -p "$T/sdl3/lib/pkgconfig"
      printf 'prefix=%s\nName: sdl3\nVersion: %s\n' "$T/sdl3" "${stamp#legacy }" >"$T/sdl3/lib/pkgconfig/sdl3.pc" ;;
    *) sed -i "s/^version=.*/version=$stamp/" "$T/sdl3/.stamp" ;;
  esac
  run_setup
  rc=$?
  case "$expected" in
    ok) [ $rc = 0 ] || fail "SDL3 case '$c': set-up failed: $(cat "$T/out")"
      grep -q sdl3 "$T/state/apt.log" && fail "SDL3 case '$c': apt asked for SDL3" ;;
    install) [ $rc = 0 ] && installs libsdl3-dev || fail "SDL3 case '$c': libsdl3-dev not installed: $(cat "$T/out")" ;;
    fail*) v=${expected#fail }
      [ $rc != 0 ] || fail "SDL3 case '$c': set-up succeeded"
      grep -q "SDL3 $v found" "$T/out" || fail "SDL3 case '$c': message does not name $v: $(cat "$T/out")"
      installs libsdl3-dev && fail "SDL3 case '$c': libsdl3-dev installed anyway" ;;
    rebuild) [ $rc != 0 ] && grep -q "source libsdl3" "$T/state/apt.log" && grep -q "SDL3 3.2.4 found" "$T/out" \
        || fail "SDL3 case '$c': no rebuild from the source package: $(cat "$T/out")"
      [ -f "$T/sdl3/lib/cmake/SDL3/SDL3Config.cmake" ] || fail "SDL3 case '$c': refused rebuild removed the old one" ;;
  esac
done

[ $failures = 0 ] && echo "setup script: all cases passed"
[ $failures = 0 ]
