# shellcheck shell=bash
# Sourced by the stages in .ci/. The packages the tests need are the ones
# the README's second command installs: that list, read from the README, is
# the only one. A stage adds the tools of its own (stage_packages), lists
# them all with --packages, and installs them when run alone as root.

# The n-th ```sh block of the README, as it stands.
readme_block() {
  awk -v want="$1" '
    /^```/ { if (inside) { inside = 0; if (n == want) exit; next } if ($0 == "```sh") { n++; inside = 1; next } }
    inside && n == want' README.md
}

# The packages of the README's second command: the words after
# "apt-get install" up to the "&&", options left out.
test_packages() {
  readme_block 2 | tr '\\\n' '  ' | sed -n 's/.*apt-get install \([^&]*\)&&.*/\1/p' |
    tr -s ' ' '\n' | grep -v -e '^-' -e '^$'
}

# stage_packages "$@" -- PACKAGE...: the stage's own words, then the
# packages it needs; "+tests" stands for the tests' packages. With
# --packages among the words, prints them and ends the stage; run as root,
# unless .ci/run has installed everything already (SNIPX_CI_INSTALLED),
# installs them.
stage_packages() {
  local asked=false package
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    [ "$1" = --packages ] && asked=true
    shift
  done
  shift
  local packages
  packages=$(for package in "$@"; do
      if [ "$package" = +tests ]; then test_packages; else echo "$package"; fi
    done | sort -u)
  if $asked; then
    printf '%s\n' "$packages"
    exit 0
  fi
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null && [ -z "${SNIPX_CI_INSTALLED-}" ]; then
    # shellcheck disable=SC2086 # one package a word
    install_packages $packages
  fi
}

# The command-line tests in build/, as the default preset builds them; one
# stage at a time, since .ci/run runs stages side by side.
build_cli_tests() {
  mkdir -p build
  flock build/.ci-lock sh -c \
    'cmake --preset default >/dev/null && cmake --build --preset default --target snipx cli_tests'
}

# skipped_without_reason CTEST_OUTPUT LAST_TEST_LOG: the tests that ctest
# lists as skipped whose output gives no reason. A GoogleTest skip has its
# reason on the line after "Skipped"; a script prints one before it exits 77.
skipped_without_reason() {
  awk '
    FNR == NR {
      if ($0 ~ / \(Skipped\)$/) { name = $0; sub(/^[ \t]*[0-9]+ - /, "", name); sub(/ \(Skipped\)$/, "", name); skipped[name] = 1 }
      next
    }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); gtest[name] = said[name] = told[name] = 0; next }
    /^Output:$/ { inside = 1; after_skip = 0; next }
    /^<end of output>$/ { inside = 0; next }
    !inside { next }
    /^\[ RUN +\]/ { gtest[name] = 1 }
    after_skip && $0 != "" && $0 !~ /^\[/ { told[name] = 1 }
    { after_skip = $0 ~ /: Skipped$/ }
    $0 != "" && $0 !~ /^-+$/ { said[name] = 1 }
    END { for (name in skipped) if (!(gtest[name] ? told[name] : said[name])) print name }' "$1" "$2"
}

# apt-get install, quietly; wine32 is an i386 package.
install_packages() {
  local package
  export DEBIAN_FRONTEND=noninteractive
  for package in "$@"; do
    if [ "$package" = wine32 ]; then dpkg --add-architecture i386; fi
  done
  apt-get update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "$@" >/dev/null
}
