#!/usr/bin/env bash
# Measures the Messages collector on a 10,000- and a 1,000,000-message database:
#   1. builds the release preset (cmake --preset release && cmake --build --preset release,
#      limited to the three programs used here);
#   2. generates both databases with vuvo-generate-messages (kept and reused on later runs);
#   3. runs vuvo-bench-collector in both modes on both sizes (the collector, the collector with
#      vuvo-collect's JSON lines, and the whole vuvo-collect program writing into a pipe, each
#      against SQLite alone in the same run);
#   4. runs the whole vuvo-collect under /usr/bin/time -v for wall time and peak RSS;
#   5. prints a summary.
#
# Environment:
#   VUVO_BENCH_DATA_DIR   where the databases and logs go (default ${TMPDIR:-/tmp}/vuvo-bench)
#   VUVO_BENCH_BUILD_DIR  build here with the release settings instead of the preset's
#                         build/release (for a build directory of your own)
#   VUVO_BENCH_REPEAT     runs per measurement, median reported (default 3)
#   VUVO_BENCH_SEED       generator seed (default 1)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${VUVO_BENCH_DATA_DIR:-${TMPDIR:-/tmp}/vuvo-bench}
repeat=${VUVO_BENCH_REPEAT:-3}
seed=${VUVO_BENCH_SEED:-1}

targets=(vuvo-generate-messages vuvo-bench-collector vuvo-collect)
cd "$root"
if [[ -n "${VUVO_BENCH_BUILD_DIR:-}" ]]; then
    build=$VUVO_BENCH_BUILD_DIR
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUVO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target "${targets[@]}"
else
    build=$root/build/release
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}"
fi

generate=$build/bench/vuvo-generate-messages
bench=$build/bench/vuvo-bench-collector
collect=$build/tools/vuvo-collect/vuvo-collect
mkdir -p "$data"

declare -A sizes=([10k]=10000 [1m]=1000000)
labels=(10k 1m)

for label in "${labels[@]}"; do
    db=$data/messages-$label.db
    if [[ -f "$db" ]]; then
        echo "== reusing $db"
    else
        echo "== generating $db"
        "$generate" --out "$db" --messages "${sizes[$label]}" --seed "$seed"
    fi
done

for label in "${labels[@]}"; do
    db=$data/messages-$label.db
    echo "== vuvo-bench-collector --db $db --mode both --repeat $repeat"
    "$bench" --db "$db" --mode both --repeat "$repeat" | tee "$data/bench-$label.log"
    echo "== /usr/bin/time -v vuvo-collect --db $db > /dev/null"
    /usr/bin/time -v -o "$data/time-$label.log" "$collect" --db "$db" >/dev/null \
        2>"$data/collect-$label.log"
    grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$data/time-$label.log"
done

# Pulls key=value out of the benchmark's RESULT / RATIO lines.
field() { # log mode kind key
    awk -v mode="$2" -v kind="$3" -v key="$4" '
        $1 == "RESULT" && $0 ~ ("mode=" mode " ") && $0 ~ ("kind=" kind " ") {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] }
        }' "$1"
}
ratio() { # log mode key
    awk -v mode="$2" -v key="$3" '
        $1 == "RATIO" && $0 ~ ("mode=" mode " ") {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] }
        }' "$1"
}

echo
echo "== summary (median of $repeat; wall seconds; ratios to SQLite alone stepping the same"
echo "   statements in the same run, by wall and by CPU time; goals: collector <= 1.5, the JSON"
echo "   lines and the whole vuvo-collect (private copy, walk, lines to a pipe) <= 2.0)"
printf "%-5s %-13s %7s %9s %7s %8s %6s %6s %6s %6s %6s %6s\n" size mode sqlite collector +json \
    program ratio cpu +json cpu prog cpu
for label in "${labels[@]}"; do
    log=$data/bench-$label.log
    for mode in withBodies metadataOnly; do
        printf "%-5s %-13s %7.3f %9.3f %7.3f %8.3f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f\n" \
            "$label" "$mode" \
            "$(field "$log" "$mode" sqlite seconds)" \
            "$(field "$log" "$mode" collector seconds)" \
            "$(field "$log" "$mode" 'collector\+json' seconds)" \
            "$(field "$log" "$mode" vuvo-collect seconds)" \
            "$(ratio "$log" "$mode" collector)" \
            "$(ratio "$log" "$mode" collector_cpu)" \
            "$(ratio "$log" "$mode" collector+json)" \
            "$(ratio "$log" "$mode" collector+json_cpu)" \
            "$(ratio "$log" "$mode" vuvo-collect)" \
            "$(ratio "$log" "$mode" vuvo-collect_cpu)"
    done
done

echo
echo "== peak memory, 1m walk against 10k walk (goal: within 20 %)"
for mode in withBodies metadataOnly; do
    small=$(field "$data/bench-10k.log" "$mode" 'collector\+json' maxrss_kib)
    large=$(field "$data/bench-1m.log" "$mode" 'collector\+json' maxrss_kib)
    awk -v mode="$mode" -v s="$small" -v l="$large" 'BEGIN {
        growth = (l / s - 1) * 100
        printf "%-13s 10k %.1f MiB, 1m %.1f MiB: %+.1f %% (%s)\n", mode, s / 1024, l / 1024,
            growth, growth <= 20 ? "met" : "missed" }'
done

echo
echo "== vuvo-collect, whole process (snapshot copy, walk, JSON lines to /dev/null)"
for label in "${labels[@]}"; do
    log=$data/time-$label.log
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    awk -v label="$label" -v wall="$wall" -v rss="$rss" \
        'BEGIN { printf "%-5s wall %s, peak RSS %.1f MiB\n", label, wall, rss / 1024 }'
done
