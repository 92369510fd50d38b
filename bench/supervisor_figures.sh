#!/usr/bin/env bash
# The supervisor's figures for one or more builds, side by side in one run,
# one column per build: its lock sites, and the idle launcher's threads,
# resident memory and launch latency.
#
#   bash bench/supervisor_figures.sh BUILD [BUILD...]
#   bash bench/supervisor_figures.sh SRC:BUILD [SRC:BUILD...]
#
# BUILD is a release build with the benchmarks (cmake -DCMAKE_BUILD_TYPE=Release
# -DKESTRILO_BENCH=ON, as scripts/bench makes it). Its source tree is the one
# CMake configured it from (CMAKE_HOME_DIRECTORY in BUILD/CMakeCache.txt);
# SRC:BUILD names the tree outright. A column is headed by the tree's
# directory name and its git revision.
#
# Environment:
#   ROUNDS=3         idle measurements per build
#   IDLE_SECONDS=5   the idle window of each of them
#   LAUNCH_ROUNDS=10 launcher_bench start runs per build (each 4 x 10 starts)
#
# What each row is:
#   lock sites       taken locks written in src/supervisor outside tests
#                    (*_test.cpp and testing/ left out, // comments stripped):
#                    MutexLock scopes ("MutexLock NAME(" or "{"), re-takes of a
#                    lock (".Lock()"), CondVar waits that give up and take back
#                    a mutex (".Wait(" or ".WaitUntil(" whose first argument is
#                    named mu...), and std:: locks (lock_guard, unique_lock,
#                    scoped_lock, ".lock()"), each counted once per occurrence;
#                    "files" is how many files hold one.
#   GUARDED_BY(mu_)  fields annotated GUARDED_BY(mu_), in any class of the
#                    directory; "GUARDED_BY (any)" adds those under other
#                    mutexes; "mutexes" counts Mutex and std::mutex members.
#   idle threads     entries of /proc/PID/task of the launcher started by
#                    launcher_bench with a ready app (bench-app-ready), once the
#                    version is marked known good and 3 s have passed, at the
#                    end of an IDLE_SECONDS window; "seen" counts every thread
#                    that lived in the window. Median over ROUNDS.
#   idle VmRSS       the launcher's VmRSS at that moment; median over ROUNDS.
#   context switches of all its threads over the window; median over ROUNDS.
#   launch           launcher_bench's BM_LauncherStart: from the exec of the
#                    launcher to the app running, a first start each time;
#                    mean and median over the runs of 10 starts, and the ratio
#                    to BM_SpawnerStart (the library-free spawner) measured in
#                    the same runs, which cancels the machine's drift.
#
# The builds take turns, round by round, for the idle and the launch figures,
# so that a change in the machine's load hits every column alike.
set -euo pipefail

rounds=${ROUNDS:-3}
idle_seconds=${IDLE_SECONDS:-5}
launch_rounds=${LAUNCH_ROUNDS:-10}

if [ $# -eq 0 ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/supervisor-figures-XXXXXX")
trap 'rm -rf "$work"' EXIT

srcs=() builds=() labels=()
for arg in "$@"; do
  if [[ "$arg" == *:* ]]; then
    src=${arg%%:*} build=${arg#*:}
  else
    build=$arg
    src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    if [ -z "$src" ]; then
      echo "supervisor_figures: $build has no CMakeCache.txt naming its source tree; pass SRC:BUILD" >&2
      exit 2
    fi
  fi
  src=$(cd "$src" && pwd) build=$(cd "$build" && pwd)
  if [ ! -d "$src/src/supervisor" ]; then
    echo "supervisor_figures: $src has no src/supervisor" >&2
    exit 2
  fi
  for bin in launcher_bench kestrilo-launcher bench-app bench-app-ready floor_spawner; do
    if [ ! -x "$build/$bin" ]; then
      echo "supervisor_figures: $build/$bin is missing; build with -DKESTRILO_BENCH=ON" >&2
      exit 2
    fi
  done
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ "$type" != Release ]; then
    echo "supervisor_figures: warning: $build is a ${type:-untyped} build, not Release" >&2
  fi
  rev=$(git -C "$src" describe --always --dirty 2>/dev/null || echo "?")
  srcs+=("$src") builds+=("$build") labels+=("$(basename "$src")@$rev")
done
n=${#builds[@]}

# ---- lock sites

# The supervisor's non-test sources of tree $1, relative to src/supervisor.
sources() {
  local dir=$1/src/supervisor
  (cd "$dir" && find . -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' ! -path './testing/*' |
    sed 's|^\./||' | sort)
}

# Occurrences of the extended regular expression $3 in file $2 of tree $1,
# // comments left out.
count_in() { { sed -e 's://.*$::' "$1/src/supervisor/$2" | grep -oE "$3" || true; } | wc -l | tr -d ' '; }

# The same over all of the tree's sources.
count() {
  local f total=0
  for f in $(sources "$1"); do total=$((total + $(count_in "$1" "$f" "$2"))); done
  echo "$total"
}

re_scope='MutexLock[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]'
re_retake='\.Lock\(\)'
re_wait='\.(Wait|WaitUntil)\([[:space:]]*([A-Za-z_][A-Za-z0-9_]*(->|\.))?[mM]u[A-Za-z0-9_]*[[:space:]]*[,)]'
re_std='std::(lock_guard|unique_lock|scoped_lock)|\.lock\(\)'
re_guarded_mu='GUARDED_BY\([[:space:]]*mu_[[:space:]]*\)'
re_guarded='GUARDED_BY\('
re_mutex='(^|[^A-Za-z0-9_:])(Mutex|std::mutex)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*([;{=]|ACQUIRED)'
re_site="($re_scope)|($re_retake)|($re_wait)|($re_std)"

declare -A fig
for i in $(seq 0 $((n - 1))); do
  s=${srcs[$i]}
  fig[$i,scope]=$(count "$s" "$re_scope")
  fig[$i,retake]=$(count "$s" "$re_retake")
  fig[$i,wait]=$(count "$s" "$re_wait")
  fig[$i,std]=$(count "$s" "$re_std")
  fig[$i,sites]=$(count "$s" "$re_site")
  files=0 byfile=""
  for f in $(sources "$s"); do
    c=$(count_in "$s" "$f" "$re_site")
    [ "$c" -gt 0 ] || continue
    files=$((files + 1)) byfile="${byfile:+$byfile, }$f $c"
  done
  fig[$i,files]=$files fig[$i,byfile]=$byfile
  fig[$i,guarded_mu]=$(count "$s" "$re_guarded_mu")
  fig[$i,guarded]=$(count "$s" "$re_guarded")
  fig[$i,mutexes]=$(count "$s" "$re_mutex")
done

# ---- idle

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One idle measurement of build $1 into $work/idle.$2.$3.
idle_once() {
  local build=$1 out=$work/idle.$2.$3
  if ! "$build/launcher_bench" --idle-launcher "$idle_seconds" >"$out" 2>"$out.err"; then
    # A launcher_bench from before --idle-launcher: the floors are measured too.
    if grep -q 'unrecognized command-line flag' "$out.err"; then
      "$build/launcher_bench" --idle "$idle_seconds" >"$out" 2>"$out.err" || true
    fi
  fi
  if ! grep -qE '^  launcher: [0-9]+ threads' "$out"; then
    echo "supervisor_figures: the idle launcher of $build gave no figures:" >&2
    cat "$out.err" >&2
  fi
}

echo "measuring: idle launcher, $rounds rounds of ${idle_seconds} s per build, builds in turn" >&2
for r in $(seq 1 "$rounds"); do
  for i in $(seq 0 $((n - 1))); do idle_once "${builds[$i]}" "$i" "$r"; done
done
for i in $(seq 0 $((n - 1))); do
  lines=$(cat "$work"/idle."$i".* 2>/dev/null | grep -E '^  launcher: [0-9]+ threads' || true)
  fig[$i,threads]=$(sed -E 's/^  launcher: ([0-9]+) threads.*/\1/' <<<"$lines" | grep . | median)
  fig[$i,threads_range]=$(sed -E 's/^  launcher: ([0-9]+) threads.*/\1/' <<<"$lines" | grep . | sort -n | uniq | paste -sd/ -)
  fig[$i,seen]=$(sed -nE 's/.*\(([0-9]+) seen\).*/\1/p' <<<"$lines" | median)
  fig[$i,rss]=$(sed -nE 's/.*VmRSS ([0-9]+) KiB.*/\1/p' <<<"$lines" | median)
  fig[$i,rss_anon]=$(sed -nE 's/.*anonymous ([0-9]+),.*/\1/p' <<<"$lines" | median)
  fig[$i,switches]=$(cat "$work"/idle."$i".* 2>/dev/null |
    sed -nE 's/^idle launcher context switches over [0-9]+ s: ([0-9]+).*/\1/p' | median)
done

# ---- launch

echo "measuring: launch latency, $launch_rounds runs of launcher_bench per build, builds in turn" >&2
for r in $(seq 1 "$launch_rounds"); do
  for i in $(seq 0 $((n - 1))); do
    "${builds[$i]}/launcher_bench" --benchmark_filter='^BM_(Launcher|Spawner)Start' \
      --benchmark_out="$work/launch.$i.$r.json" --benchmark_out_format=json >/dev/null 2>"$work/launch.$i.$r.err" ||
      { echo "supervisor_figures: launcher_bench of ${builds[$i]} failed:" >&2; cat "$work/launch.$i.$r.err" >&2; }
  done
done
for i in $(seq 0 $((n - 1))); do
  # Per run of 10 starts: "launcher MS" or "spawner MS".
  python3 - "$work"/launch."$i".*.json >"$work/launch.$i.txt" <<'EOF'
import json, sys
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
for path in sys.argv[1:]:
    try:
        runs = json.load(open(path)).get("benchmarks", [])
    except (OSError, ValueError):
        continue
    for b in runs:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        who = "launcher" if b["name"].startswith("BM_LauncherStart") else "spawner"
        print(who, b["real_time"] * scale[b.get("time_unit", "ns")])
EOF
  fig[$i,launch_mean]=$(awk '$1 == "launcher" { s += $2; n++ } END { if (n) printf "%.3f", s / n; else print "-" }' "$work/launch.$i.txt")
  fig[$i,launch_median]=$(awk '$1 == "launcher" { print $2 }' "$work/launch.$i.txt" | median | awk '{ if ($1 == "-") print; else printf "%.3f", $1 }')
  fig[$i,spawner_mean]=$(awk '$1 == "spawner" { s += $2; n++ } END { if (n) printf "%.3f", s / n; else print "-" }' "$work/launch.$i.txt")
  fig[$i,launch_runs]=$(awk '$1 == "launcher"' "$work/launch.$i.txt" | wc -l | tr -d ' ')
  fig[$i,launch_ratio]=$(awk '$1 == "launcher" { l += $2; nl++ } $1 == "spawner" { s += $2; ns++ }
    END { if (nl && ns) printf "%.3f", (l / nl) / (s / ns); else print "-" }' "$work/launch.$i.txt")
done

# ---- the table

width=24
for l in "${labels[@]}"; do [ ${#l} -ge $width ] && width=$((${#l} + 2)); done
row() {
  local title=$1 key=$2 i
  printf '%-40s' "$title"
  for i in $(seq 0 $((n - 1))); do printf "%${width}s" "${fig[$i,$key]:--}"; done
  printf '\n'
}
for i in $(seq 0 $((n - 1))); do fig[$i,label]=${labels[$i]}; done

echo
row "" label
row "lock sites in src/supervisor" sites
row "  MutexLock scopes" scope
row "  .Lock() re-takes" retake
row "  CondVar waits on a mutex" wait
row "  std:: locks" std
row "  files with a lock site" files
row "fields GUARDED_BY(mu_)" guarded_mu
row "fields GUARDED_BY (any)" guarded
row "mutexes declared" mutexes
row "idle threads (median of $rounds)" threads
row "  thread counts seen across rounds" threads_range
row "  threads that lived in the window" seen
row "idle VmRSS KiB (median of $rounds)" rss
row "  of it anonymous KiB" rss_anon
row "idle context switches / ${idle_seconds} s" switches
row "launch to app running, mean ms" launch_mean
row "  median of runs of 10 ms" launch_median
row "  runs of 10 starts" launch_runs
row "  spawner floor, mean ms" spawner_mean
row "  launch vs spawner (same runs)" launch_ratio
echo
for i in $(seq 0 $((n - 1))); do
  echo "${labels[$i]}: ${builds[$i]} (source ${srcs[$i]})"
  echo "  lock sites by file: ${fig[$i,byfile]}"
done
