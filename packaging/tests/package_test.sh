#!/usr/bin/env bash
# The Debian package as a user gets it: scripts/package builds it (with Debian's fallback
# downloader only when asked, and its description then says so), lintian finds no errors,
# apt-get installs it, the installed kadron-cli downloads from a loopback server and the installed
# kadron starts offscreen until its page is ready, then apt-get purge leaves none of its files.
# Whatever fails, the package is purged and the loopback server stopped on the way out.
# Environment: KADR_SOURCE_DIR, KADR_VERSION, KADR_PRODUCT_NAME. Exit code 77: skipped.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "package_test: skipped: installing a package needs root"
  exit 77
fi

root=$KADR_SOURCE_DIR
deb="$root/build/release/kadron_${KADR_VERSION}_$(dpkg --print-architecture).deb"

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Never replace a Кадрон installed by hand: the purge at the end would remove it.
if dpkg-query -W -f='${Status}' kadron 2>/dev/null | grep -qv 'not-installed'; then
  fail "the package kadron is already installed here ($(dpkg-query -W -f='${Version} ${Status}' kadron));" \
    "remove it first: apt-get purge kadron"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kadron-package-test.XXXXXX")
installed=0
server_pid=
cleanup() {
  local rc=$?
  set +e  # every step of the cleanup runs, whatever the one before it gave
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if ((installed)); then
    echo "== cleaning up: apt-get purge kadron"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kadron >/dev/null 2>&1 || dpkg --purge kadron >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "scripts/package"
rc=0
env -u KADR_PACKAGE_FALLBACK "$root/scripts/package" >"$work/package.log" 2>&1 || rc=$?
# Where yt-dlp's release cannot be reached the image is Debian's fallback: scripts/package refuses it
# until asked, and the package then says that it cannot download from real sites.
fallback=0
grep -qx 'KADR_YT_DLP_IMAGE_KIND:INTERNAL=debian' "$root/build/release/CMakeCache.txt" 2>/dev/null && fallback=1
if ((fallback)); then
  ((rc != 0)) && grep -q 'KADR_PACKAGE_FALLBACK=1' "$work/package.log" ||
    { cat "$work/package.log" >&2; fail "scripts/package did not refuse Debian's fallback downloader (exit code $rc)"; }
  step "scripts/package with KADR_PACKAGE_FALLBACK=1 (Debian's fallback downloader)"
  rc=0
  KADR_PACKAGE_FALLBACK=1 "$root/scripts/package" >"$work/package.log" 2>&1 || rc=$?
fi
((rc == 0)) || { cat "$work/package.log" >&2; fail "scripts/package"; }
tail -n 3 "$work/package.log"
[[ -f $deb ]] || fail "scripts/package made no $deb"
[[ $(tail -n 1 "$work/package.log") == "$deb" ]] || fail "scripts/package does not end with the package's path"

step "the package's fields"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kadron && $(field Version) == "$KADR_VERSION" ]] || fail "name or version: $(field Package) $(field Version)"
[[ $(field Section) == video ]] || fail "Section: $(field Section)"
depends=$(field Depends)
# Qt's own texts in Russian come from qt6-translations-l10n.
for needed in libc6 libqt6core6 libqt6widgets6 qt6-translations-l10n; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# A native window: nothing of a web engine.
grep -Eqi 'webengine|webchannel' <<<"$depends" && fail "Depends names a web engine: $depends"
# The downloader's interpreter, exactly when the embedded one is a Python zipapp.
needs_python=0
[[ $(head -c 128 "$root/build/downloader/yt-dlp" | tr -d '\000' | head -n 1) == '#!'*python3* ]] && needs_python=1
grep -Eq '(^|, )python3( |,|$)' <<<"$depends" && has_python=1 || has_python=0
((needs_python == has_python)) || fail "Depends and the embedded downloader disagree about python3: $depends"
says_no_real_sites=0
field Description | grep -q 'cannot download from real sites' && says_no_real_sites=1
((says_no_real_sites == fallback)) || fail "the description and the embedded downloader disagree: $(field Description)"

step "lintian"
lintian --fail-on error "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"

step "apt-get install"
# Each path the package holds that exists already (shared folders such as /usr/bin) stays after
# the purge; every other one must go.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$' >"$work/contents"
while IFS= read -r path; do
  [[ -e $path || -L $path ]] && echo "$path"
done <"$work/contents" >"$work/existed-before"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
dpkg -L kadron >"$work/files"
for path in /usr/bin/kadron /usr/bin/kadron-cli; do
  grep -qx "$path" "$work/files" && [[ -x $path ]] || fail "$path is not installed"
done

# A test home with the test-only yt-dlp plugin: Debian's yt-dlp cannot impersonate Chrome, and the
# loopback server needs no impersonation.
home="$work/home"
mkdir -p "$home/.config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor" "$work/tmp"
cp "$root/tests/e2e/yt_dlp_plugin/kadr_loopback.py" "$home/.config/yt-dlp/plugins/kadr_loopback/yt_dlp_plugins/extractor/"
python3 "$root/tests/e2e/loopback_server.py" --port-file "$work/port" --size 4194304 --rate 0 &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the loopback server did not start"
link="http://127.0.0.1:$(<"$work/port")/clip.mp4"

step "the installed kadron-cli downloads $link"
rc=0
env -u XDG_CONFIG_HOME -u KADR_PROXY_URL -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy \
  -u HTTP_PROXY -u http_proxy -u KADR_COOKIES_BROWSER HOME="$home" TMPDIR="$work/tmp" KADR_JS_RUNTIME=none \
  /usr/bin/kadron-cli "$link" >"$work/cli.out" 2>"$work/cli.err" || rc=$?
((rc == 0)) || { cat "$work/cli.err" >&2; fail "kadron-cli exited with $rc"; }
saved="$home/Downloads/clip.mp4"
[[ $(<"$work/cli.out") == "$saved" ]] || fail "kadron-cli printed '$(<"$work/cli.out")', not $saved"
[[ $(stat -c %s "$saved") == 4194304 ]] || fail "$saved has $(stat -c %s "$saved") bytes, not 4194304"
echo "saved $saved"

step "the installed kadron downloads through its window, driven as a screen reader would"
python3 "$root/tests/e2e/window_atspi_test.py" --program /usr/bin/kadron ||
  fail "the installed application"

step "apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kadron >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge"; }
installed=0
status=$(dpkg-query -W -f='${Status}' kadron 2>/dev/null) || true
[[ -z $status || $status == *not-installed ]] || fail "after the purge dpkg says: $status"
left=()
while IFS= read -r path; do
  [[ -e $path || -L $path ]] && ! grep -qxF "$path" "$work/existed-before" && left+=("$path")
done <"$work/files"
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
echo "package_test: $(grep -c . "$work/files") paths installed, none left after the purge"
