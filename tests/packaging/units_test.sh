#!/usr/bin/env bash
# Checks the systemd units of a build as they are installed: under the prefix /usr (as the
# packages hold them) they start /usr/bin/kxd and /usr/bin/kx; installed under a temporary
# prefix, where the programs they name exist, `systemd-analyze verify` accepts them and their
# hardening rates "OK" or better (exposure at most 2.0 of 10); kx@.service takes the code from a
# credential file and never puts it on a command line.
# usage: units_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

install_units() {  # PREFIX [DESTDIR]
  for component in kx kxd; do
    DESTDIR=${2:-} cmake --install "$build" --prefix "$1" --component "$component" >/dev/null
  done
}

install_units /usr "$root/staged"
grep -q '^ExecStart=/usr/bin/kxd --config /etc/kxd/kxd.toml ' "$root/staged/usr/lib/systemd/system/kxd.service"
grep -q '^ExecReload=/bin/kill -HUP $MAINPID$' "$root/staged/usr/lib/systemd/system/kxd.service"
[ -f "$root/staged/etc/kxd/kxd.toml" ]
grep -q "exec /usr/bin/kx " "$root/staged/usr/lib/systemd/system/kx@.service"

install_units "$root/prefix"
units=$root/prefix/lib/systemd/system
# verify checks an instance of the template.
cp "$units/kx@.service" "$units/kx@test.service"
systemd-analyze verify --man=no "$units/kxd.service" "$units/kx@test.service"
for unit in kxd.service kx@test.service; do
  systemd-analyze security --offline=yes --threshold=20 "$units/$unit" >/dev/null
done

grep -q '^LoadCredential=code:/etc/kx/%i.code$' "$units/kx@.service"
if grep -E '^ExecStart=.*-code' "$units/kx@.service"; then
  echo "kx@.service passes the code as an argument"
  exit 1
fi
echo "units: verified, exposure within the threshold"
