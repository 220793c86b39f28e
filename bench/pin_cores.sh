# Sourced by the benchmarks that run a server next to its reference:
# pin_cores CORES sets `pin` (the command prefix for both servers), `load_pin`
# (for the load generator: the CPUs outside CORES) and `workers` (the count
# of CORES, for nginx's worker_processes). With CORES empty nothing is pinned
# and workers is "auto". An optional second argument names the load
# generator's CPUs instead of "all the others".
pin_cores() {
  local cores=$1 load=${2:-}
  pin=()
  load_pin=()
  workers=auto
  if [[ -n $cores ]]; then
    pin=(taskset -c "$cores")
    workers=$(taskset -c "$cores" nproc)
    local others
    others=$(python3 -c "import os,sys; s=set(range(os.cpu_count())); [s.discard(int(c)) for p in sys.argv[1].split(',') for c in (range(int(p.split('-')[0]), int(p.split('-')[-1])+1))]; print(','.join(map(str,sorted(s))))" "$cores")
    [[ -n $load ]] && others=$load
    [[ -n $others ]] && load_pin=(taskset -c "$others")
    echo "servers on CPUs $cores ($workers), load on CPUs ${others:-shared}"
  fi
}
