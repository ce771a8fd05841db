#!/usr/bin/env bash
# Checks kx's bash completion: what it offers for a table of command lines, and that it offers
# every flag the program's usage text shows. usage: completion_test.sh COMPLETION KX
set -uo pipefail
completion=$1
kx=$2
source "$completion" || exit 1
faults=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/kx.log" "$work/other"

# complete LINE: the words bash would hand over for LINE (the cursor at its end), split at
# blanks and at "=" as bash's default COMP_WORDBREAKS does.
complete_line() {
  local line=$1
  local -a words=()
  read -ra words <<<"${line//=/ = }"
  [[ $line == *" " ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _kx
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$want" ]]; then
    echo "\"$line\": offered [$got], want [$want]"
    faults=$((faults + 1))
  fi
}

check "kx " "http tcp udp version"
check "kx t" "tcp"
check "kx --" "--background --code --help --log --server"
check "kx -" "--background --code --help --log --server"
check "kx --s" "--server"
check "kx --background " "http tcp udp"
check "kx --background=true " "http tcp udp"
check "kx --code " ""
check "kx --code x" ""
check "kx --code=" ""
check "kx --code x " "http tcp udp"
check "kx --code=x --log $work/l " "http tcp udp"
check "kx --log $work/k" "$work/kx.log"
check "kx --log=$work/k" "$work/kx.log"
check "kx --server " "https://"
check "kx -- " "http tcp udp"
check "kx tcp " ""
check "kx tcp localhost:80 " ""
check "kx --background tcp --" ""

# Every flag of the usage text is offered.
offered=" $(complete_line "kx --") "
for flag in $("$kx" --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  if [[ $offered != *" $flag "* ]]; then
    echo "the usage text shows $flag but the completion does not offer it"
    faults=$((faults + 1))
  fi
done

if ((faults)); then exit 1; fi
echo "completion: all cases pass"
