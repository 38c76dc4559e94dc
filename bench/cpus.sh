# Sourced by the shell benches: the CPUs this run may use (its affinity, as taskset gives it), the
# first half (SRV) for the servers and the rest (CLI) for the load generator. Sets NCPUS, HALF, SRV, CLI.
mapfile -t _cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
NCPUS=${#_cpus[@]}
HALF=$(( NCPUS / 2 > 0 ? NCPUS / 2 : 1 ))
SRV=$(IFS=,; echo "${_cpus[*]:0:HALF}")
CLI=$(IFS=,; echo "${_cpus[*]:HALF}")
[ -z "$CLI" ] && CLI=$SRV
unset _cpus
