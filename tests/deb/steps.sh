#!/bin/bash
# The packages on a copy of the machine (run by in_namespace.sh inside it):
#   steps.sh DEB...
# installs them with apt-get, uses them as a user without a registration of their own and as
# the example unit's INDI service, then removes and purges them and checks that the machine's
# registry holds nothing of them.  Prints each step; any failure ends the run with exit code 1.
set -euo pipefail
debs=("$@")
export DEBIAN_FRONTEND=noninteractive
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
registry=/var/lib/zwin/registry
server=/usr/lib/x86_64-linux-gnu/zantrel/server/IFZantrel
nobody=/tmp/nobody
port=7624

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# A command as nobody in a login-like environment: no registry settings, no home folder.
as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -i PATH=/usr/bin:/bin HOME=/nonexistent TMPDIR=$nobody "$@"
}
# Waits until a command succeeds, at most $1 tenths of a second.
wait_for() {
    local tries=$1
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done

step "apt-get install ${names[*]}"
apt-get install -y -q --no-install-recommends "${debs[@]}"

step "the server is registered for the machine"
entry=$(grep -rl "\"ServerExecutable\" = sz:\"$server\"" "$registry/HKEY_CLASSES_ROOT/CLSID") \
    || fail "no class in $registry names $server"
echo "$entry"
[ "$(stat -c '%U %a' "$registry")" = "root 755" ] || fail "$registry: $(stat -c '%U %a' "$registry")"

step "a session as nobody, from Python, through the machine's registration"
mkdir -m 0700 "$nobody"
chown 65534:65534 "$nobody"
as_nobody zantrel_instrument_tool folder "$nobody/instrument" >/dev/null
as_nobody zantrel_instrument_tool render star "$nobody/star.raw" --format raw >/dev/null
as_nobody python3 - "$nobody" <<'PY'
import sys
import zantrel

folder = sys.argv[1]
with zantrel.Zantrel() as sdk:
    count = sdk.init(1024, 1024, folder + "/instrument/zantrel.cfg")
    with open(folder + "/star.raw", "rb") as frame:
        spectrum = sdk.generate_spectrum(frame.read())
    points = list(spectrum.points)
    first, last = spectrum.values[0], spectrum.values[1]
    print(f"init: {count} elements; spectrum: {len(points)} points, {first:.3f} to {last:.3f} nm")
    wavelengths = [p[0] for p in points]
    assert len(points) > 1000 and wavelengths == sorted(wavelengths), "not a spectrum"
    assert 300 < first < last < 1100, "wavelengths outside the instrument's range"
PY
[ ! -e /nonexistent ] || fail "a home folder for nobody was made"

step "an application built against the installed development files, run as nobody"
# find_package finds the SDK in /usr by itself, pkg-config without PKG_CONFIG_PATH.
cmake -S /usr/share/zantrel/examples/external_app -B "$nobody/app" >/dev/null
cmake --build "$nobody/app" >/dev/null
pkg-config --exists vkzantrel || fail "pkg-config does not know vkzantrel"
c++ -std=c++17 /usr/share/zantrel/examples/external_app/main.cpp $(pkg-config --cflags --libs vkzantrel) \
    -o "$nobody/app/pkg_config_app"
cp "$(pkg-config --variable=simulateddir vkzantrel)/VKMCD64D.DLL" "$nobody/app/"
chown -R 65534:65534 "$nobody/app"
for program in external_app pkg_config_app; do
    as_nobody "$nobody/app/$program" "$nobody/instrument/zantrel.cfg" "$nobody/star.raw" \
        || fail "$program as nobody"
done

step "indiserver started by the example unit's command line serves the driver"
unit=/usr/share/doc/zantrel-sdk-indi/examples/zantrel-indiserver.service
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze verify: $unit"
fi
# What systemd would give the service: its runtime and state folders (%t, %S below /tmp
# here), its environment, its user (nobody for the dynamic one).
substitute() { sed -e "s|%t|$nobody/run|g" -e "s|%S|$nobody/state|g"; }
mkdir -p "$nobody/run/zantrel-indiserver" "$nobody/state/zantrel-indiserver"
chown -R 65534:65534 "$nobody/run" "$nobody/state"
mapfile -t environment < <(sed -n 's/^Environment=//p' "$unit" | substitute)
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit" | substitute)"
[ "${command[0]}" = /usr/bin/indiserver ] || fail "the unit runs ${command[0]}"
(cd "$nobody/state/zantrel-indiserver" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "${environment[@]}" \
        "${command[@]}") >"$nobody/indiserver.log" 2>&1 &
indiserver=$!
wait_for 100 indi_getprop -p $port -t 1 "Zantrel.CONNECTION.CONNECT" \
    || { cat "$nobody/indiserver.log"; fail "the driver's properties were not served"; }
indi_setprop -p $port "Zantrel.ZANTREL_CONFIGURATION.PATH=$nobody/instrument/zantrel.cfg"
indi_setprop -p $port "Zantrel.CONNECTION.CONNECT=On"
indi_eval -p $port -t 60 -w '"Zantrel.CONNECTION._STATE"==1' \
    || { indi_getprop -p $port "Zantrel.*"; cat "$nobody/indiserver.log"; fail "the driver did not connect"; }
indi_getprop -p $port "Zantrel.CONNECTION.*" "Zantrel.ZANTREL_RESULT.*" || true
indi_setprop -p $port "Zantrel.CONNECTION.DISCONNECT=On"
indi_eval -p $port -t 30 -w '"Zantrel.CONNECTION.CONNECT"==0' || fail "the driver did not disconnect"
kill "$indiserver"
wait "$indiserver" || true

step "import zantrel as root"
python3 -c 'import zantrel; print(zantrel.__file__)'

step "nothing of nobody's runs on"
wait_for 100 sh -c '! pgrep -u 65534 >/dev/null' || { pgrep -a -u 65534; fail "processes of nobody still run"; }

step "apt-get remove"
apt-get remove -y -q "${names[@]}"
[ ! -e "$registry" ] || { find "$registry"; fail "the machine's registry keeps entries after removal"; }
[ ! -e /var/lib/zwin ] || fail "/var/lib/zwin is left after removal"

step "dpkg --purge"
dpkg --purge "${names[@]}"
if dpkg-query -W -f='${Package} ${Status}\n' "${names[@]}" 2>/dev/null | grep -v 'not-installed'; then
    fail "packages are still known to dpkg"
fi
if ldconfig -p | grep -q vkzantrel; then fail "the library is still in the loader's cache"; fi
echo "removed"
