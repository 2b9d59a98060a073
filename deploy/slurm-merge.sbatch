#!/bin/sh
# The merge after deploy/slurm-shards.sbatch (submit it with
# --dependency=afterok:<the array's job id>): the shards' reports in OUT into
# OUT/report.xml. SHARDS must be the array's size when several runs' reports
# share OUT; without it every report.K-of-N.xml in OUT is taken.
#SBATCH --job-name=brisand-merge
#SBATCH --cpus-per-task=1
#SBATCH --output=brisand-merge.log
set -eu
: "${OUT:?set OUT to the output directory the shards wrote}"
exec "${BRISAND:-brisand}" --merge "$OUT/report.xml" "$OUT"/report.*-of-"${SHARDS:-*}".xml
