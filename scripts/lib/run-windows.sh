# Sourced by scripts/run --windows: the demo with the Windows program under Wine.
# Builds it (scripts/windows-build) and the Linux demo service, copies the installed program
# into a Wine prefix of the demo's own under build/win64/demo, where an installer would put it,
# and starts KorvaVPN.exe there against the demo service. On a display it runs until the
# program quits; without one it runs under Xvfb with openbox and trayer, takes a screenshot
# and stops. Uses version_mode and force_screenshot from scripts/run.

scripts/windows-build
linux=$root/build/default
cmake --build --preset default --target korva_demo_service_program

demo=$root/build/win64/demo
export WINEPREFIX=$demo/wineprefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset http_proxy https_proxy
mkdir -p "$demo"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "demo: making a Wine prefix in $WINEPREFIX (once)"
    wine wineboot --init >/dev/null 2>&1
fi
app=$WINEPREFIX/drive_c/Program\ Files/Korva\ VPN
rm -rf "$app"
mkdir -p "$app"
cp -a "$root/build/win64/install/." "$app/"

# The stand-in xray forwards its inbound straight to the destination; Windows paths for it
# (Wine's Z: drive is /).
cat > "$demo/standin-scenario.json" <<JSON
{"xray": {"demo": {"deadFile": "Z:$demo/dead-servers"}}}
JSON
touch "$demo/dead-servers"
export KORVA_STANDIN_SCENARIO="Z:$demo/standin-scenario.json"

service_log=$demo/demo-service.log
"$linux/tools/demo-service/korva-demo-service" --folder "$demo/service" \
    --deployment "$demo/deployment.json" --version-mode "$version_mode" > "$service_log" 2>&1 &
pids=($!)
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wineserver -k 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 300); do
    grep -q '^ready' "$service_log" 2>/dev/null && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$service_log" >&2; exit 1; }
    sleep 0.2
done
grep -q '^ready' "$service_log" || { cat "$service_log" >&2; echo "demo service did not start" >&2; exit 1; }
sed -n '/^ready/q;p' "$service_log"
# The demo's CA beside the program, named relative to its deployment.json (a Linux path means
# nothing to the Windows program).
python3 - "$demo/deployment.json" "$app" <<'PY'
import json, shutil, sys
deployment = json.load(open(sys.argv[1]))
shutil.copy(deployment["extraCaCertificates"], sys.argv[2] + "/demo-ca.pem")
deployment["extraCaCertificates"] = "demo-ca.pem"
json.dump(deployment, open(sys.argv[2] + "/deployment.json", "w"), indent=2)
PY
# The same CA as a trusted root of the prefix: Qt's Schannel backend hands the program's CA
# list to the chain engine as its exclusive root store, which Wine's chain engine ignores.
python3 - "$app/demo-ca.pem" > "$demo/demo-ca.reg" <<'PY'
import hashlib, ssl, struct, sys
der = ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())
blob = struct.pack("<III", 32, 1, len(der)) + der  # the serialized certificate property
print("Windows Registry Editor Version 5.00\n")
print("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]"
      % hashlib.sha1(der).hexdigest().upper())
print('"Blob"=hex:' + ",".join("%02x" % b for b in blob))
PY
wine regedit /S "$demo/demo-ca.reg"
echo "demo: KorvaVPN.exe in $app (log: the Wine user's Documents\\korvavpn.log)"

if [[ -n ${DISPLAY:-} && $force_screenshot -eq 0 ]]; then
    echo "demo: starting KorvaVPN.exe under $(wine --version); quit it from its tray menu"
    (cd "$app" && wine ./KorvaVPN.exe) || true
    exit 0
fi

source scripts/lib/virtual-display.sh
start_virtual_display "$demo" "$demo/xvfb.log" || { echo "demo: Xvfb gave no display" >&2; exit 1; }
pids+=("$virtual_display_pid")
export DISPLAY=$virtual_display
openbox > "$demo/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 > "$demo/trayer.log" 2>&1 &
pids+=($!)
(cd "$app" && exec wine ./KorvaVPN.exe) > "$demo/client.log" 2>&1 &
pids=($! "${pids[@]}")
window=
for _ in $(seq 1 600); do
    window=$(xdotool search --onlyvisible --name '^Korva VPN$' 2>/dev/null | head -n 1) || true
    [[ -n $window ]] && break
    sleep 0.1
done
[[ -n $window ]] || { cat "$demo/client.log" >&2; echo "KorvaVPN.exe showed no window" >&2; exit 1; }
sleep 4   # the first checks and the key list settle
screenshot=$demo/screenshot.png
import -window "$window" "$screenshot"
echo "demo: no display, so KorvaVPN.exe ran under Wine on Xvfb; screenshot: $screenshot"
