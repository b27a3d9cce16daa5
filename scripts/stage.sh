#!/usr/bin/env bash
# Runs one stage of `make test` and notes its wall time, so that the run can end with where its
# time went. Usage: scripts/stage.sh LOG LABEL COMMAND...   (an empty LOG notes nothing)
#        scripts/stage.sh --report LOG
set -uo pipefail
if [ "${1:-}" = "--report" ]; then
    [ -f "$2" ] || exit 0
    echo "Wall time per stage:"
    awk -F'\t' '{ total += $2; printf "  %-26s %3d:%02d\n", $1, $2 / 60, $2 % 60 }
        END { printf "  %-26s %3d:%02d\n", "all stages", total / 60, total % 60 }' "$2"
    exit 0
fi
log=$1 label=$2
shift 2
[ -n "$log" ] || exec "$@"
start=$(date +%s)
"$@"
status=$?
printf '%s\t%d\n' "$label" $(($(date +%s) - start)) >>"$log"
exit $status
