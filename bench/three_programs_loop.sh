#!/usr/bin/env bash
# Usage: bench/three_programs_loop.sh BIN_DIR [RUNS] [CPUS]
#
# Three programs side by side on the board, RUNS times (default 50): i2cload, and flashload
# whose output goes through a pipe into a shell loop that runs bridgeid for each line it reads.
# Each run's trace and report, with what changes from run to run put aside (process ids, the
# run's folder), is set against the first run's; prints how many runs differed and how many
# forms there were. CPUS is a taskset list (e.g. 0,1) for runs on those cores only. BIN_DIR is a
# build's bin folder (build/default/bin).
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN_DIR [RUNS] [CPUS]}" && pwd)
runs=${2:-50}
cpus=${3:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The test's inputs: a bitstream with data from byte 0 (0xFF, the sync word, then a pattern)
# and a 1000-byte image.
bytes() { # N MUL ADD
    local i out=""
    for ((i = 0; i < $1; ++i)); do
        out+=$(printf '\\%03o' $(((i * $2 + $3) % 256)))
    done
    printf '%b' "$out"
}
{
    printf '\377\252\231\125\146'
    bytes 8192 7 1 | tail -c +6
} >"$dir/three.bit"
bytes 1000 13 5 >"$dir/three.img"

script="$bin/i2cload 0x50 $dir/three.img > $dir/i2c.log &
$bin/flashload 1 0x400000 $dir/three.bit | while read -r line; do echo \"\$line\"; $bin/bridgeid 4 2>&1; done > $dir/loop.log
wait
"
normalised() {
    tr -d '\n' <"$1" |
        sed -E -e 's/"(pid|parent)": ?[0-9]+/"\1":P/g' -e 's/"pids": ?\[[0-9, ]*\]/"pids":[P]/g' \
            -e 's/"(run_folder_bytes|image_file)": ?[^,}]+/"\1":X/g'
}

first=""
differed=0
declare -A forms=()
for ((i = 0; i < runs; ++i)); do
    cmd=("$bin/boardsim" --quiet --report "$dir/r.json" --trace "$dir/t.jsonl" -- sh -c "$script")
    if [[ -n $cpus ]]; then
        cmd=(taskset -c "$cpus" "${cmd[@]}")
    fi
    "${cmd[@]}" >/dev/null
    form=$( (normalised "$dir/t.jsonl" && normalised "$dir/r.json") | sha256sum | cut -c1-16)
    forms[$form]=1
    if [[ -z $first ]]; then
        first=$form
    elif [[ $form != "$first" ]]; then
        differed=$((differed + 1))
    fi
done
echo "runs: $runs, differed from the first: $differed, forms: ${#forms[@]}${cpus:+ (cores $cpus)}"
