#!/usr/bin/env bash
# Installs the systemd units of a build as the packages hold them (prefix /usr) into a
# temporary root and checks them there: `systemd-analyze verify` accepts them (the programs
# they start exist and are executable), their hardening rates "OK" or better (exposure at most
# 2.0 of 10), and kx@.service never puts the tunnel code on a command line.
# usage: units_test.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

for component in kx kxd; do
  DESTDIR=$root cmake --install "$build" --prefix /usr --component "$component" >/dev/null
done
units=$root/usr/lib/systemd/system
test -f "$units/kxd.service" && test -f "$units/kx@.service"
grep -q "^ExecStart=/usr/bin/kxd " "$units/kxd.service"

# verify resolves ExecStart= inside the root; it runs the instance of the template.
cp "$units/kx@.service" "$units/kx@test.service"
systemd-analyze verify --root="$root" --man=no "$units/kxd.service" "$units/kx@test.service"
for unit in kxd.service kx@test.service; do
  systemd-analyze security --offline=yes --root="$root" --threshold=20 "$units/$unit" >/dev/null
done

# The code comes from the credential file into kx's environment, never into an argument.
grep -q '^LoadCredential=code:/etc/kx/%i.code$' "$units/kx@.service"
if grep -E '^ExecStart=.*(--code|-code)' "$units/kx@.service"; then
  echo "kx@.service passes the code as an argument"
  exit 1
fi
echo "units: verified, exposure within the threshold"
