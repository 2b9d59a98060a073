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
# --array sets N; keep it 0-based or not, K counts from the array's first id.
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
k=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0}))
n=$SLURM_ARRAY_TASK_COUNT
set --
# Every shard reads every input, in the same order: the sorted expansion.
for capture in $CAPTURES; do set -- "$@" -r "$capture"; done
# shellcheck disable=SC2086  # the options are words
exec "${BRISAND:-brisand}" --shard "$k/$n" ${BRISAND_OPTIONS:-} -o "$OUT" "$@"
