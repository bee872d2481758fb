# shellcheck shell=bash
# Sourced by ./run, ./test and scripts/debian-root.sh: the Debian packages of scripts/packages.list.
# A word of the list is a package, or a choice where releases name them differently ("a|b": the
# first one offered; "a?": a where offered).

# PackageWords [GROUP]: the words of the list, or only those of its lines of GROUP, one a line.
# shellcheck disable=SC2120 # ./run names the group
PackageWords() {
  local list group=${1:-} label words
  list="$(dirname "${BASH_SOURCE[0]}")/packages.list"
  while read -r -a words; do
    [ ${#words[@]} -gt 0 ] || continue
    label=
    case "${words[0]}" in *:) label=${words[0]%:} words=("${words[@]:1}") ;; esac
    [ -z "$group" ] || [ "$label" = "$group" ] || continue
    printf '%s\n' "${words[@]}"
  done < <(sed 's/#.*//' "$list")
}

# OfferedPackages WORD...: the package each word names on this system's apt, one a line (none
# for an optional one that apt does not offer).
OfferedPackages() {
  local word choices choice optional found
  for word in "$@"; do
    optional=
    case "$word" in *\?) optional=1 word=${word%\?} ;; esac
    IFS='|' read -r -a choices <<<"$word"
    if [ -z "$optional" ] && [ ${#choices[@]} -eq 1 ]; then
      echo "$word"
      continue
    fi
    found=
    for choice in "${choices[@]}"; do
      if apt-cache show --no-all-versions "$choice" 2>/dev/null | grep -q '^Package:'; then
        echo "$choice"
        found=1
        break
      fi
    done
    # None offered: the first one named, for apt to say that it has none.
    [ -n "$found" ] || [ -n "$optional" ] || echo "${choices[0]}"
  done
}

# SuitePackages: the packages of the whole list that this system's apt offers.
SuitePackages() {
  local words
  mapfile -t words < <(PackageWords)
  OfferedPackages "${words[@]}"
}
