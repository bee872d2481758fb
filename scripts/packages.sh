# shellcheck shell=bash
# Sourced by ./test and scripts/debian-root.sh: SuitePackages prints the names of the Debian
# packages in scripts/packages.list that this system's apt offers, one choice made for each word
# that offers some ("a|b": the first one offered; "a?": a where offered).
SuitePackages() {
  local list words word choices choice optional found
  list="$(dirname "${BASH_SOURCE[0]}")/packages.list"
  while read -r -a words; do
    for word in "${words[@]}"; do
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
  done < <(sed 's/#.*//' "$list")
}
