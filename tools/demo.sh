#!/bin/sh
# The main job: sets up and builds, starts the agent simulator on a temporary socket, sends
# RECORDS (default 100000) records through the Ruby extension with acknowledgements enabled, and
# prints the counters, the rate and the simulator's summary. Leaves no process or file behind.
# With --fluentd, the events go through Fluentd instead: in_forward -> the devavaduderi output ->
# the simulator (tools/fluentd_demo.rb; Fluentd from the bundle $BUNDLE_GEMFILE, by default
# gemfiles/fluentd-1.18.gemfile, which tools/setup.sh installs).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FLUENTD=0
if [ "${1:-}" = "--fluentd" ]; then
    FLUENTD=1
    shift
fi
RECORDS=${1:-100000}
"$ROOT/tools/setup.sh"
cmake -S "$ROOT" --preset dev > /dev/null
cmake --build "$ROOT/build" -j "$(nproc)" --target Devavaduderi agent_sim > /dev/null

WORK=$(mktemp -d /tmp/outqarv-demo-XXXXXX)
SIM_PID=""
cleanup() {
    if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
        kill -TERM "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

"$ROOT/build/tools/agent_sim" --socket "$WORK/agent.sock" --ready-file "$WORK/ready" --quiet \
    --summary-json "$WORK/summary.json" > "$WORK/sim.out" &
SIM_PID=$!
i=0
while [ ! -e "$WORK/ready" ]; do
    i=$((i + 1))
    [ $i -gt 100 ] && { echo "agent simulator did not start" >&2; exit 1; }
    sleep 0.05
done

status=0
if [ "$FLUENTD" = 1 ]; then
    echo "sending $RECORDS events through Fluentd to the agent simulator at $WORK/agent.sock"
    ruby -I "$ROOT/build/ruby" "$ROOT/tools/fluentd_demo.rb" "$WORK/agent.sock" "$RECORDS" "$WORK" || status=$?
else
    echo "sending $RECORDS records to the agent simulator at $WORK/agent.sock"
    ruby -I "$ROOT/build/ruby" "$ROOT/tools/demo.rb" "$WORK/agent.sock" "$RECORDS" "$WORK/trace.log" || status=$?
fi

kill -TERM "$SIM_PID"
wait "$SIM_PID" || true
SIM_PID=""
echo "agent simulator summary:"
grep '^agent_sim:' "$WORK/sim.out" | sed 's/^/  /'
if [ -s "$WORK/trace.log" ]; then
    echo "trace file (warn and above):"
    tail -5 "$WORK/trace.log" | sed 's/^/  /'
fi
exit $status
