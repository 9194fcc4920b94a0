#!/usr/bin/env bash
# Runs the install script's decisions against stand-in dpkg-query, apt-get
# and id commands on PATH, as a sourcing script with set -euo pipefail would.
set -uo pipefail
script=${1:?usage: install_deps_test.sh path/to/install-deps.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# $1 = packages reported missing ("" for none), $2 = uid, $3 = apt-get install status
make_standins() {
  local bin=$work/bin
  rm -rf "$bin" "$work/apt.log"; mkdir -p "$bin"
  cat > "$bin/dpkg-query" <<STANDIN
#!/bin/sh
for a; do package=\$a; done
for p in $1; do [ "\$p" = "\$package" ] && { printf 'unknown ok not-installed'; exit 1; }; done
printf 'install ok installed'
STANDIN
  cat > "$bin/id" <<STANDIN
#!/bin/sh
echo $2
STANDIN
  cat > "$bin/apt-get" <<STANDIN
#!/bin/sh
# Records each call and whether the service policy file was in place then.
if [ -e "\$POP_POLICY_RC" ]; then policy=policy; else policy=nopolicy; fi
echo "\$* \$policy" >> "$work/apt.log"
case "\$1" in install) exit $3 ;; esac
exit 0
STANDIN
  chmod +x "$bin"/*
}

# Runs the script as test.sh does; prints what it printed, then "rc=N".
run_script() {
  PATH="$work/bin:$PATH" POP_POLICY_RC="$work/policy-rc.d" bash -c \
    'set -euo pipefail; source "$1"; if type pop_install_deps >/dev/null 2>&1; then pop_install_deps; fi; echo reached' _ "$script" 2>&1
  echo "rc=$?"
}

check() {  # name, condition
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1 ($2)"; echo "$out"; fi
}

# Nothing missing: no apt-get at all.
make_standins "" 0 0
out=$(run_script)
check "nothing missing runs on" '[[ $out == *reached* && $out == *rc=0* ]]'
check "nothing missing calls no apt-get" '[ ! -e "$work/apt.log" ]'

# Missing as root, no policy file: installed with a policy in place, which is removed after.
make_standins "dovecot-pop3d curl" 0 0
out=$(run_script)
check "missing as root runs on" '[[ $out == *reached* && $out == *rc=0* ]]'
check "missing as root installs just the missing" 'grep -q "^install -y -q dovecot-pop3d curl policy$" "$work/apt.log"'
check "added policy file removed" '[ ! -e "$work/policy-rc.d" ]'

# Missing as root, policy file present: it is used and left as it was (the fault that ended test.sh).
printf '#!/bin/sh\nexit 101\n' > "$work/policy-rc.d"
make_standins "dovecot-pop3d" 0 0
out=$(run_script)
check "policy present runs on" '[[ $out == *reached* && $out == *rc=0* ]]'
check "policy present is kept" '[ "$(cat "$work/policy-rc.d")" = "$(printf "#!/bin/sh\nexit 101")" ]'
rm -f "$work/policy-rc.d"

# Missing, not root: says what is missing, installs nothing, the build goes on.
make_standins "libssl-dev" 1000 0
out=$(run_script)
check "not root runs on" '[[ $out == *reached* && $out == *rc=0* ]]'
check "not root names the package" '[[ $out == *"missing packages"*libssl-dev* ]]'
check "not root calls no apt-get" '[ ! -e "$work/apt.log" ]'

# A failed install says so and stops the sourcing script.
make_standins "cmake" 0 100
out=$(run_script)
check "failed install stops" '[[ $out != *reached* && $out != *rc=0* ]]'
check "failed install is named" '[[ $out == *"apt-get install failed for: cmake"* ]]'
check "policy removed after a failure" '[ ! -e "$work/policy-rc.d" ]'

# The list names a package for everything the build finds and includes from
# outside the project, so a fresh machine gets it: each find_package and each
# outside header root maps to a package here, and that package is listed.
source_dir=$(cd "$(dirname "$script")/.." && pwd)
packages=" $(bash -c 'source "$1"; echo "${pop_packages[*]}"' _ "$script") "
declare -A provider=(
  [GTest]=libgtest-dev [OpenSSL]=libssl-dev [Python3]=python3-dev [benchmark]=libbenchmark-dev
  [nlohmann_json]=nlohmann-json3-dev [Threads]=g++ [popclient]=""
  [PkgConfig]=""  # optional: it only tells where bash completions go
  [gtest]=libgtest-dev [gmock]=libgmock-dev [openssl]=libssl-dev [nlohmann]=nlohmann-json3-dev
  [Python.h]=python3-dev
)
needs=$(cd "$source_dir" && {
  grep -rhoE 'find_package\([A-Za-z0-9_]+' --include=CMakeLists.txt --include='*.cmake' --exclude-dir=build . | sed 's/.*(//'
  grep -rhoE '^#include <(gtest|gmock|benchmark|openssl|nlohmann)/|^#include <Python\.h>' --exclude-dir=build \
    --include='*.cpp' --include='*.h' . | sed -E 's/#include <//; s/[/>].*//'
} | sort -u)
for need in $needs; do
  if [ -z "${provider[$need]+known}" ]; then
    failed=$((failed + 1)); echo "FAIL: no package known for '$need': add it to the install list and this table"
  elif [ -n "${provider[$need]}" ] && [[ $packages != *" ${provider[$need]} "* ]]; then
    failed=$((failed + 1)); echo "FAIL: '$need' needs ${provider[$need]}, which the install list lacks"
  else
    passed=$((passed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
