#!/usr/bin/env bash
# Runs each libFuzzer target of build-fuzz for a bounded time on a working copy of its seed
# corpus (build-fuzz/fuzz-work/<target>/corpus; what a run finds stays there for the next run,
# the repository is never written). Fails when any target finds a crash, a leak, a hang or a
# memory blow-up; the input that did it lands in build-fuzz/fuzz-work/<target>/artifacts.
#
# Usage: scripts/fuzz.sh <seconds per target> [target ...]
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh <seconds per target> [target ...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

# Longest input per target: a list or a state file of many lines, a gzip body of several
# deflate blocks, a header set, a response head, one URL, a label's numbers and text, a small
# font file, a SHA256SUMS of many lines, a font name a little beyond the 1024 bytes that are read.
declare -A max_len=([program_list]=8192 [state_file]=8192 [gzip_decoder]=65536
                    [header_rule]=4096 [http_framing]=4096 [url]=2048 [a11y_text]=1024
                    [font_atlas]=4096 [text_layout]=4096 [signed_sums]=8192
                    [zsync]=16384 [byte_ranges]=16384 [font_name]=1100)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(program_list state_file gzip_decoder header_rule http_framing
                                      url a11y_text font_atlas text_layout signed_sums zsync
                                      byte_ranges font_name)

# Readable stack traces when a target crashes.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its line of figures, or the end of its log and where the input is.
fuzz_one() {
    local name=$1
    local binary=$build/fuzz/${name}_fuzz
    local work=$build/fuzz-work/$name
    local log=$work/last-run.log
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -n "$root/fuzz/corpus/$name/"* "$work/corpus/"
    # -timeout: seconds for one input; -rss_limit_mb and -malloc_limit_mb: a run, and any one
    # allocation, that outgrows these is a failure of its own.
    if "$binary" -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
        # libFuzzer's last line: "#<runs> DONE cov: <edges> ft: <features> corp: <units>/<size>"
        local done_line='^#([0-9]+)[[:space:]]+DONE +cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*'
        grep -E "$done_line" "$log" | tail -n 1 |
            sed -E "s|$done_line|fuzz: $name: \1 runs, cov \2, ft \3, corpus \4, no crash|"
    else
        tail -n 60 "$log"
        echo "fuzz: $name FAILED; log $log, input in $work/artifacts/" >&2
        echo "fuzz: reproduce with $binary <input>" >&2
        return 1
    fi
}

for name in "${targets[@]}"; do
    [ -n "${max_len[$name]:-}" ] && [ -x "$build/fuzz/${name}_fuzz" ] || {
        echo "fuzz: no target '$name' in $build (make fuzz-build)" >&2
        exit 2
    }
done

# FUZZ_JOBS targets at a time (default 1), each on a core of its own for its whole time; what
# each prints comes out whole, in the order of the targets.
jobs=${FUZZ_JOBS:-1}
results=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait; rm -rf "$results"' EXIT
failed=()
running=0
for name in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    (fuzz_one "$name" >"$results/$name.out" 2>&1 || touch "$results/$name.failed") &
    running=$((running + 1))
done
wait
for name in "${targets[@]}"; do
    cat "$results/$name.out"
    if [ -e "$results/$name.failed" ]; then
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
