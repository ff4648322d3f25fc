#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, checks what it declares and holds, unpacks it
# into a scratch root with dpkg -x and starts the installed program on a virtual display.
set -euo pipefail
build=${1:?usage: package_deb.sh BUILD_DIR}
scratch=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(basename "$deb")"

# Dependencies found by dpkg-shlibdeps, and the ones declared by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6widgets6 libqt6network6 osslsigncode; do
    [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

dpkg -x "$deb" "$scratch/root"
prefix=$scratch/root/opt/korva-vpn
for file in "$prefix/korva-vpn" "$prefix/libkorva_xray_rpc.so" "$prefix/lib_win/libkorvavpn.so" \
    "$scratch/root/usr/share/applications/korva-vpn.desktop" \
    "$scratch/root/usr/share/icons/hicolor/scalable/apps/korva-vpn.svg"; do
    [[ -e $file ]] || fail "missing $file"
done
grep -qx "Exec=/opt/korva-vpn/korva-vpn" "$scratch/root/usr/share/applications/korva-vpn.desktop" ||
    fail "the desktop entry does not start the installed program"
# Nothing from the build or test tree comes along.
if dpkg-deb -c "$deb" | grep -Eq 'standin|demo-service|deployment\.json|\.key$'; then
    fail "the package holds test or demo files"
fi

# The installed program starts and maps its window (a profile of its own, no desktop proxy).
source "$(dirname "$0")/../../../scripts/lib/virtual-display.sh"
start_virtual_display "$scratch" && ok=1 || ok=0
pids+=("$virtual_display_pid")
[[ $ok == 1 ]] || fail "Xvfb gave no display within 30 s"
display=$virtual_display
mkdir -p "$scratch"/profile/{home,config,data,cache,runtime}
chmod 700 "$scratch/profile/runtime"
env -u QT_QPA_PLATFORM DISPLAY="$display" HOME="$scratch/profile/home" \
    XDG_CONFIG_HOME="$scratch/profile/config" XDG_DATA_HOME="$scratch/profile/data" \
    XDG_CACHE_HOME="$scratch/profile/cache" XDG_RUNTIME_DIR="$scratch/profile/runtime" \
    GSETTINGS_BACKEND=memory "$prefix/korva-vpn" > "$scratch/client.log" 2>&1 &
client=$!
pids=("$client" "${pids[@]}")
for _ in $(seq 1 300); do
    if DISPLAY=$display xdotool search --onlyvisible --pid "$client" > /dev/null 2>&1; then
        echo "the installed program mapped its window"
        exit 0
    fi
    kill -0 "$client" 2>/dev/null || { cat "$scratch/client.log" >&2; fail "the program ended"; }
    sleep 0.1
done
cat "$scratch/client.log" >&2
fail "no window within 30 s"
