# Sourced by ./test and scripts/debian-root.sh: SuitePackages prints the names of the Debian
# packages in scripts/packages.list that this system's apt offers, one choice made on each line
# that offers some ("a|b": the first one offered; "a?": a where offered).
SuitePackages() {
  local list
  list="$(dirname "${BASH_SOURCE[0]}")/packages.list"
  local token choice optional found
  for token in $(sed 's/#.*//' "$list"); do
    optional=
    case "$token" in *\?) optional=1 token=${token%\?} ;; esac
    if [ -z "$optional" ] && [ "${token#*|}" = "$token" ]; then
      echo "$token"
      continue
    fi
    found=
    for choice in ${token//|/ }; do
      if apt-cache show --no-all-versions "$choice" 2>/dev/null | grep -q '^Package:'; then
        echo "$choice"
        found=1
        break
      fi
    done
    # None offered: the first one named, for apt to say that it has none.
    [ -n "$found" ] || [ -n "$optional" ] || echo "${token%%|*}"
  done
}
