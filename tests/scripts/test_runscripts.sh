#!/usr/bin/env bash
# scripts/test and .ci/run with stand-ins for the tools they call: every group and every step runs
# whatever an earlier one gave, every failure is named at the end, and the run fails then.
#   tests/scripts/test_runscripts.sh <source dir>
set -uo pipefail
src=${1:?source dir}
# The scripts' own settings come from each case, not from the run that runs this test (.ci/run).
unset OVI_JOBS OVI_TEST_JOBS OVI_DEBUG_LINES OVI_CI_DISK_GB
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
problems=0
fail() { echo "FAIL: $*" >&2; problems=$((problems + 1)); }

stub() {   # path, body
  mkdir -p "$(dirname "$1")"
  printf '#!/usr/bin/env bash\n%s\n' "$2" > "$1"
  chmod +x "$1"
}

# A tree holding the real scripts/test and .ci/run, the rest stand-ins.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/.ci"
printf 'add_subdirectory(server)\nadd_subdirectory(tests)\n' > "$tree/CMakeLists.txt"
cp "$src/scripts/test" "$tree/scripts/test"
cp "$src/.ci/run" "$tree/.ci/run"
stub "$tree/scripts/setup" 'exit 0'
stub "$tree/scripts/check-layers" 'exit 0'
stub "$tree/scripts/wait-desktop" '[ "${FAKE_DESKTOP:-up}" = up ]'
stub "$tree/scripts/fuzz" 'echo "fuzz $*" >> "$FAKE_LOG"; [ "${FAKE_FUZZ:-pass}" = pass ]'
stub "$tree/scripts/test-packages" 'echo "packages" >> "$FAKE_LOG"; exit 0'

bin=$work/bin
stub "$bin/cmake" 'for a in "$@"; do [ "$prev" = -B ] && mkdir -p "$a" && printf "OVI_HARDENING:BOOL=ON\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n" > "$a/CMakeCache.txt"; prev=$a; done; exit 0'
stub "$bin/xvfb-run" '[ "$1" = -a ] && shift; exec "$@"'
realSleep=$(command -v sleep)
stub "$bin/openbox" "exec $realSleep 30"
stub "$bin/trayer" "exec $realSleep 30"
stub "$bin/sleep" 'exit 0'
stub "$bin/nproc" 'echo 2'
# ctest: the x11 group as FAKE_X11 says, the rest as FAKE_REST; a failed run lists its test.
stub "$bin/ctest" '
group=rest; case " $* " in *" --label-regex x11 "*) group=x11 ;; esac
only=""; case " $* " in *" --label-regex threads "*) only=" threads" ;; esac
echo "ctest $group $(basename "$PWD")$only" >> "$FAKE_LOG"
[ -z "${FAKE_ARGS:-}" ] || echo "ctest $*" >> "$FAKE_ARGS"
outcome=$FAKE_REST; [ $group = x11 ] && outcome=$FAKE_X11
[ "$outcome" = pass ] && exit 0
mkdir -p Testing/Temporary
if [ "$outcome" = fail ]; then
  echo "7:test_$group" > Testing/Temporary/LastTestsFailed.log
  echo "The following tests FAILED: test_$group"
fi
exit 8'

runTest() {   # x11 outcome, rest outcome, arguments of scripts/test
  local x11=$1 rest=$2
  shift 2
  : > "$work/log"
  (cd "$tree" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_X11=$x11 FAKE_REST=$rest bash scripts/test "$@") \
    > "$work/out" 2>&1
}

# pass/fail: a test failed; crash: ctest itself failed without a list.
while read -r x11 rest want groups listed; do
  case=$(printf 'x11 %s, rest %s' "$x11" "$rest")
  runTest "$x11" "$rest"
  rc=$?
  if [ "$want" = 0 ] && [ $rc -ne 0 ]; then fail "$case: exit $rc, expected success"; fi
  if [ "$want" != 0 ] && [ $rc -eq 0 ]; then fail "$case: success, expected a failure"; fi
  [ "$(grep -c '^ctest' "$work/log")" = "$groups" ] || fail "$case: ran $(grep -c '^ctest' "$work/log") groups, not $groups"
  IFS=, read -ra names <<< "$listed"
  for n in "${names[@]}"; do
    [ "$n" = - ] && continue
    grep -q -- "$n" "$work/out" || fail "$case: '$n' not named: $(tail -5 "$work/out")"
  done
done <<'CASES'
pass pass 0 2 every.test.passed
fail pass 1 2 window-manager.tests:.test_x11
pass fail 1 2 tests:.test_rest
fail fail 1 2 window-manager.tests:.test_x11,tests:.test_rest,2.failure
crash pass 1 2 window-manager.tests:.the.run.itself.failed
CASES

# A desktop that does not come up: no window-manager test runs, the group is named, the rest runs.
FAKE_DESKTOP=missing runTest pass pass
[ $? -ne 0 ] || fail "no desktop: success"
[ "$(cat "$work/log")" = "ctest rest build" ] || fail "no desktop ran: $(cat "$work/log")"
grep -q "window-manager tests: the run itself failed" "$work/out" || fail "no desktop not named: $(tail -5 "$work/out")"

# Under ThreadSanitizer there is no window-manager group.
runTest fail fail --tsan
[ $? -ne 0 ] || fail "--tsan: success with a failing test"
[ "$(cat "$work/log")" = "ctest rest build-tsan threads" ] || fail "--tsan ran: $(cat "$work/log")"

# Started from their own folder (./test, ./package) the scripts find the tree all the same.
: > "$work/log"
(cd "$tree/scripts" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_X11=pass FAKE_REST=pass ./test) >"$work/out" 2>&1 ||
  fail "scripts/test started in scripts/: $(tail -3 "$work/out")"
[ "$(grep -c '^ctest' "$work/log")" = 2 ] || fail "scripts/test started in scripts/ ran: $(cat "$work/log")"
cp "$src/scripts/package" "$tree/scripts/package"
stub "$bin/dpkg-query" "echo 'install ok installed'"
stub "$bin/cpack" '[ "$1" = -B ] && mkdir -p "$2" && touch "$2/ovimetra-test.deb"'
(cd "$tree/scripts" && PATH="$bin:$PATH" ./package) >"$work/out" 2>&1 ||
  fail "scripts/package started in scripts/: $(tail -3 "$work/out")"
grep -q "ovimetra-test.deb" "$work/out" || fail "scripts/package started in scripts/ made: $(tail -3 "$work/out")"

# Under ThreadSanitizer only the programs of the label threads are built, and only its tests run.
: > "$work/log"
stub "$bin/cmake" 'for a in "$@"; do [ "$prev" = -B ] && mkdir -p "$a"; prev=$a; done; echo "cmake $*" >> "$FAKE_LOG"'
(cd "$tree" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_X11=pass FAKE_REST=pass bash scripts/test --tsan) \
  >"$work/out" 2>&1 || fail "--tsan with passing tests: $(tail -3 "$work/out")"
grep -q '^cmake --build build-tsan --parallel 2 --target thread_tests$' "$work/log" ||
  fail "--tsan built: $(grep -- --build "$work/log")"
grep -q '^ctest rest build-tsan threads$' "$work/log" || fail "--tsan ran: $(cat "$work/log")"

# OVI_JOBS sets the build's jobs and the tests' unless OVI_TEST_JOBS sets theirs.
: > "$work/args"
(cd "$tree" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_ARGS="$work/args" FAKE_X11=pass FAKE_REST=pass \
  OVI_JOBS=3 OVI_TEST_JOBS=5 bash scripts/test) >"$work/out" 2>&1 || fail "OVI_TEST_JOBS: $(tail -3 "$work/out")"
grep -q '^cmake --build build --parallel 3$' "$work/log" || fail "OVI_JOBS=3 built: $(grep -- --build "$work/log")"
grep -q -- '--parallel 5 .*--label-exclude x11' "$work/args" || fail "OVI_TEST_JOBS=5 ran: $(cat "$work/args")"
: > "$work/args"
(cd "$tree" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_ARGS="$work/args" FAKE_X11=pass FAKE_REST=pass \
  OVI_JOBS=3 bash scripts/test) >"$work/out" 2>&1 || fail "OVI_JOBS: $(tail -3 "$work/out")"
grep -q -- '--parallel 3 .*--label-exclude x11' "$work/args" || fail "OVI_JOBS=3 ran the tests: $(cat "$work/args")"

# scripts/fuzz: the whole time shared among the targets, as many at once as there are cores; a
# failing target is named and fails the run, the others still run.
cp "$src/scripts/fuzz" "$tree/scripts/fuzz"
stub "$bin/cmake" '
case " $* " in
  *" --target help "*) printf "fuzz_a: phony\nfuzz_b: phony\nfuzz_c: phony\nfuzz_a_autogen: phony\n" ;;
  *" --build "*)
    mkdir -p build-fuzz/tests/fuzz
    for t in a b c; do
      cp "$FAKE_TARGET" build-fuzz/tests/fuzz/fuzz_$t
    done ;;
esac; exit 0'
# A target: logs its time, notes how many run beside it, fails when it is the one named.
stub "$work/target" "name=\$(basename \"\$0\")
echo \"\$name \$1\" >> \"\$FAKE_LOG\"
mkdir \"\$FAKE_RUNNING/\$name\"
n=\$(ls \"\$FAKE_RUNNING\" | wc -l)
[ \"\$n\" -le 2 ] || echo \"\$name beside \$((n - 1)) others\" >> \"\$FAKE_LOG\"
$realSleep 0.5
rmdir \"\$FAKE_RUNNING/\$name\"
[ \"\$name\" != \"\$FAKE_FAILING\" ]"
fuzz() {   # failing target, seconds
  : > "$work/log"
  mkdir -p "$work/running"
  (cd "$tree" && PATH="$bin:$PATH" FAKE_LOG="$work/log" FAKE_RUNNING="$work/running" FAKE_TARGET="$work/target" \
    FAKE_FAILING="$1" bash scripts/fuzz "$2") >"$work/out" 2>&1
}
fuzz fuzz_b 60
[ $? -ne 0 ] || fail "fuzz with a failing target: success"
[ "$(grep -c -- ' -max_total_time=40$' "$work/log")" = 3 ] || fail "fuzz: not 60 s * 2 cores / 3 targets each: $(cat "$work/log")"
! grep -q beside "$work/log" || fail "fuzz ran more targets at once than cores: $(grep beside "$work/log")"
grep -q "fuzz_b FAILED" "$work/out" || fail "fuzz did not name the failing target: $(cat "$work/out")"
grep -q "fuzz: fuzz_c ok" "$work/out" || fail "fuzz: the target after the failing one: $(cat "$work/out")"
fuzz none 4 || fail "fuzz with passing targets failed: $(cat "$work/out")"
[ "$(grep -c -- ' -max_total_time=5$' "$work/log")" = 3 ] || fail "fuzz: a share below 5 s: $(cat "$work/log")"
rm -rf "$tree/build-fuzz"

# .ci/run: every step runs, the failed ones are named, and the run fails; the build trees that it
# made are deleted once used, one that was there before is kept.
stub "$tree/scripts/test" 'echo "test $*" >> "$FAKE_LOG"; for i in $(seq 1 100000); do :; done
t=build; [ "$*" = --tsan ] && t=build-tsan; mkdir -p "$t"; [ "$*" != "$FAKE_FAILING" ]'
stub "$tree/scripts/package" 'echo "package" >> "$FAKE_LOG"; [ -d build ]'
stub "$tree/scripts/test-packages" 'echo "packages $*" >> "$FAKE_LOG"; exit 0'
stub "$tree/scripts/fuzz" 'echo "fuzz $*" >> "$FAKE_LOG"; mkdir -p build-fuzz; [ "${FAKE_FUZZ:-pass}" = pass ]'
rm -rf "$tree/build" "$tree/build-tsan" "$tree/build-fuzz"
ci() {   # failing step, fuzz outcome
  : > "$work/log"
  (cd "$tree" && FAKE_LOG="$work/log" FAKE_FAILING="$1" FAKE_FUZZ="$2" OVI_CI_DISK_GB=0 bash .ci/run) > "$work/out" 2>&1
}
for failing in "" "--tsan"; do
  ci "$failing" fail
  [ $? -ne 0 ] || fail ".ci/run with failures: success"
  [ "$(cat "$work/log" | tr '\n' '|')" = "test |package|packages build/packages|test --tsan|fuzz 60|" ] ||
    fail ".ci/run ran: $(cat "$work/log")"
  grep -q "failed: .*scripts/fuzz 60" "$work/out" || fail ".ci/run did not name the fuzz step"
  [ -z "$failing" ] || grep -q "failed: .*scripts/test --tsan" "$work/out" || fail ".ci/run did not name --tsan: $(tail -3 "$work/out")"
done
ci none pass || fail ".ci/run without failures failed: $(cat "$work/out")"
for t in build build-tsan build-fuzz; do [ ! -e "$tree/$t" ] || fail ".ci/run left $t"; done
grep "CPU time of the whole run" "$work/out" | grep -qv "0m0.000s 0m0.000s" ||
  fail ".ci/run printed no CPU time of its steps: $(grep "CPU time" "$work/out")"
grep -q "room taken above the start on .*: peak [0-9]* MB.*compiler cache: peak [0-9]* MB" "$work/out" || fail ".ci/run printed no peak of its room"
mkdir -p "$tree/build/mine"
ci none pass || fail ".ci/run beside a build tree failed: $(cat "$work/out")"
[ -d "$tree/build/mine" ] || fail ".ci/run deleted a build tree that was there before it"
rm -rf "$tree/build"

# Too little room: the run says how much it needs and where, and starts nothing.
: > "$work/log"
(cd "$tree" && FAKE_LOG="$work/log" OVI_CI_DISK_GB=100000000 bash .ci/run) > "$work/out" 2>&1
[ $? -ne 0 ] || fail ".ci/run on a full disk: success"
grep -q "needs about 100000000 GB there" "$work/out" || fail ".ci/run on a full disk said: $(cat "$work/out")"
[ ! -s "$work/log" ] || fail ".ci/run on a full disk ran: $(cat "$work/log")"

[ $problems -eq 0 ] && echo "all cases passed"
exit $((problems > 0))
