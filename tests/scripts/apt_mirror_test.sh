#!/bin/sh
# Checks scripts/apt-mirror on sources files of both forms: the first enabled "deb" entry of a
# release on a /debian archive is chosen; security, update, source, disabled and foreign
# entries are passed over; none at all prints nothing. Usage: apt_mirror_test.sh path/to/apt-mirror
set -eu
finder="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/one-line.list" <<'LIST'
# deb http://commented.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb-src http://source.example/debian bookworm main
deb http://updates.example/debian bookworm-updates main
  deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://mirror.example/debian/ bookworm main
deb http://later.example/debian bookworm main
LIST
printf '%s\n' 'Types: deb' 'URIs: http://off.example/debian' 'Suites: bookworm' 'Enabled: no' '' \
  'Types: deb' 'URIs: https://tools.example/apt' 'Suites: nodistro' '' \
  'Types: deb-src deb' 'URIs: http://other.example/ubuntu http://deb822.example/debian' \
  '# a comment inside' 'Suites: bookworm-updates bookworm' 'Components: main' >"$dir/a.sources"
printf 'Types: deb\nURIs: http://last.example/debian\nSuites: trixie' >"$dir/b.sources"
printf 'deb https://tools.example/apt cloud-sdk-bookworm main\n' >"$dir/foreign.list"

check() { # expected, files...
  want="$1"
  shift
  got=$("$finder" "$@")
  [ "$got" = "$want" ] || { echo "apt-mirror $*: got '$got', want '$want'"; exit 1; }
}
check http://mirror.example/debian "$dir/one-line.list" "$dir/a.sources"
check http://deb822.example/debian "$dir/a.sources" "$dir/one-line.list"
check http://last.example/debian "$dir/foreign.list" "$dir/b.sources"
check "" "$dir/foreign.list"
echo "apt-mirror: ok"
