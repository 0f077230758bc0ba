#!/usr/bin/env bash
# Counts the instructions the server spends on one sale, with valgrind's callgrind:
# the server as the benchmark runs it (offscreen, /started_as_service, the simulated
# Elavon gateway and configuration service), one lane sending approved credit sales
# one after the other. After a warm-up sale the instrumentation is turned on, SALES
# sales (default 20) are counted, and the script prints the instructions per sale and
# the functions that cost the most (self, then inclusive).
#
#   scripts/callgrind-sale.sh [SALES] [OUT_FOLDER]
#
# KVR_SERVER=path counts another server binary (say, one built from an earlier
# commit) instead of the one built here. OUT_FOLDER (default build/default/callgrind)
# keeps callgrind's files for callgrind_annotate or kcachegrind. Instruction counts
# do not depend on the other load on the machine. The count runs in a network
# namespace of its own (unshare), so that other servers on the machine, whose
# instance locks are per namespace, are no obstacle.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KVR_CALLGRIND_OWN_NET:-}" ]; then
  export KVR_CALLGRIND_OWN_NET=1
  unshare_args=(-n)
  [ "$(id -u)" = 0 ] || unshare_args=(-r -n)
  exec unshare "${unshare_args[@]}" sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
sales="${1:-20}"
out="$(realpath -m "${2:-build/default/callgrind}")"
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j3 --target kvr-bench kvr-elavon-host >/dev/null

mkdir -p "$out"
rm -f "$out"/callgrind.out.*
server="$(realpath "${KVR_SERVER:-build/default/app/shell/kvr-elavon-host}")"
wrapper="$out/server-under-callgrind"
cat >"$wrapper" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.out.%p" "$server" "\$@"
EOF
chmod +x "$wrapper"

build/default/bench/kvr-bench --binary "$wrapper" --callgrind-sales "$sales"

# The dump made right after the counted sales: callgrind.out.<pid>.1
dump="$(ls "$out"/callgrind.out.*.1 2>/dev/null | head -n 1)"
[ -n "$dump" ] || { echo "no callgrind dump in $out" >&2; exit 1; }
total="$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$dump" | head -n 1)"
[ -n "$total" ] || total="$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$dump" | head -n 1)"
echo
echo "instructions for $sales sales: $total"
awk -v t="$total" -v n="$sales" 'BEGIN { printf "instructions per sale: %.2f M\n", t / n / 1e6 }'
echo "counts: $dump"
echo
echo "top functions, self (libraries without symbols show as addresses):"
callgrind_annotate --threshold=95 "$dump" 2>/dev/null | sed -n '/^Ir/,$p' | sed -n '1,28p' || true
echo
echo "the server's own functions, inclusive (what each costs with all it calls):"
# Long argument lists shortened; the caller and callee lines (=>) left out.
callgrind_annotate --inclusive=yes --threshold=100 "$dump" 2>/dev/null |
  grep -E '^ *[0-9,]+ \(' | grep -v '=>' | sed -E 's/ \[[^]]*\]$//' | grep -F "$PWD/" |
  sed -E -e "s#$PWD/##g" -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' |
  head -n 30 | cut -c1-200 || true
