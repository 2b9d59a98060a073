#!/bin/sh
# brisand over a Slurm job array: task K of N reads every capture and keeps
# the connections of shard K, writing its flow files and report.K-of-N.xml
# into the shared directory OUT. Submit the shards, then the merge as a job
# that starts once every shard ended well:
#
#   export CAPTURES="/data/day/*.pcap.zst" OUT=/scratch/case42 BRISAND_OPTIONS="-a"
#   shards=$(sbatch --parsable --export=ALL deploy/slurm-shards.sbatch)
#   sbatch --dependency=afterok:$shards --export=ALL deploy/slurm-merge.sbatch
#
# --array sets N, the number of its tasks, and K is the task's place among
# them: --array=0-15 runs shards 0/16 to 15/16, and so does --array=1-16;
# with a step, --array=0-14:2 runs 0/8 to 7/8 (task 4 is shard 2/8). An
# array given as a list (--array=1,3,5) is refused by every task, with the
# reason in its log, and the merge then never starts: Slurm tells a task
# its array's first and last id, step and size, not the list, so a task of
# a list cannot know its place.
#SBATCH --job-name=brisand-shard
#SBATCH --array=0-15
#SBATCH --cpus-per-task=4
#SBATCH --mem=2G
#SBATCH --output=brisand-shard-%a.log
set -eu
: "${CAPTURES:?set CAPTURES to the capture files, as a shell pattern or a list}"
: "${OUT:?set OUT to the output directory every shard shares}"
: "${SLURM_ARRAY_TASK_ID:?run under sbatch --array}"
: "${SLURM_ARRAY_TASK_COUNT:?run under sbatch --array}"
first=${SLURM_ARRAY_TASK_MIN:-0}
step=${SLURM_ARRAY_TASK_STEP:-1}
n=$SLURM_ARRAY_TASK_COUNT
last=${SLURM_ARRAY_TASK_MAX:-$((first + (n - 1) * step))}
offset=$((SLURM_ARRAY_TASK_ID - first))
if [ "$step" -lt 1 ] || [ $(((last - first) / step + 1)) -ne "$n" ] || [ $((offset % step)) -ne 0 ]; then
    echo "brisand-shard: the array's $n tasks are not every id from $first to $last by $step:" \
         "give --array=A-B or A-B:S, not a list (task $SLURM_ARRAY_TASK_ID, shard not run)" >&2
    exit 1
fi
k=$((offset / step))
set --
# Every shard reads every input, in the same order: the sorted expansion.
for capture in $CAPTURES; do set -- "$@" -r "$capture"; done
# shellcheck disable=SC2086  # the options are words
exec "${BRISAND:-brisand}" --shard "$k/$n" ${BRISAND_OPTIONS:-} -o "$OUT" "$@"
