#!/usr/bin/env bash
# Two test clusters side by side: a second one, on ports of its own, starts
# beside the cluster in FIRST (which must be up), runs a job, and stops,
# while the first one stays up and runs a job after it.
#
#   two_clusters.sh SCRIPT FIRST SECOND
#
# SCRIPT is tools/slurm-cluster; FIRST and SECOND are cluster folders.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SCRIPT FIRST SECOND" >&2; exit 2; }
script=$1 first=$2 second=$3
PATH=$PATH:/usr/sbin:/sbin

fail() { echo "two_clusters: $*" >&2; exit 1; }

# A job on the cluster of folder $1 runs to its end. sbatch --wait ends with
# the job's own status; the controller may still show the job COMPLETING
# for a moment after that (its node is cleaning up), so the state is read
# until it is final.
runs_a_job() {
  local out state i
  out=$(SLURM_CONF=$1/slurm.conf sbatch --wait --parsable -o /dev/null \
    --chdir=/tmp --wrap=true 2>&1) || fail "no job runs on the cluster in $1: $out"
  for i in $(seq 60); do
    state=$(SLURM_CONF=$1/slurm.conf squeue -h -t all -j "${out%%;*}" -o %T 2>&1 || true)
    [ "$state" = COMPLETING ] || break
    sleep 0.5
  done
  [ "$state" = COMPLETED ] ||
    fail "the job $out on the cluster in $1 did not complete (state: ${state:-none})"
}

# The node of the cluster in $1 is idle.
idle() {
  [ "$(SLURM_CONF=$1/slurm.conf sinfo -h -N -o %t 2>/dev/null | head -n 1)" = idle ]
}

# Waits up to 60 s for the node of the cluster in $1 to be idle: the jobs
# of the tests before this one may still be completing there.
settles() {
  local i
  for i in $(seq 120); do
    idle "$1" && return 0
    sleep 0.5
  done
  return 1
}

settles "$first" || fail "the cluster in $first is not up"
trap 'VARANTO_SLURMCTLD_PORT=6837 VARANTO_SLURMD_PORT=6838 "$script" stop "$second" || true' EXIT
VARANTO_SLURMCTLD_PORT=6837 VARANTO_SLURMD_PORT=6838 "$script" start "$second"
settles "$first" || fail "starting a second cluster stopped the first"
runs_a_job "$second"
runs_a_job "$first"
"$script" stop "$second"
trap - EXIT
settles "$first" || fail "stopping the second cluster stopped the first"
runs_a_job "$first"
echo "two_clusters: both ran side by side"
