#!/bin/sh
# The box session and its jobs meet only at the session's interfaces.
#   core-seams.sh session SRC: no file under SRC/core/session includes a
#     header of the jobs (by any path) or names the jobs' frame;
#   core-seams.sh jobs SRC: no file under SRC/core/jobs includes a header of
#     the session other than its interfaces and plain records.
# Prints each offending line; exits 1 when there is one.
set -eu
side=$1
src=$2
session=$src/core/session
jobs=$src/core/jobs
# What the jobs may include of the session: the interface they run on, the
# one the session sees of the running job, the front end's interface and
# the plain records the three use.
interfaces='JobSession.h RunningJob.h SessionFrontEnd.h JobFacts.h KeptFiles.h FileDialog.h'

[ -d "$session" ] && [ -d "$jobs" ] || { echo "core-seams.sh: no $session or $jobs" >&2; exit 2; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT

# The #include lines of the files under folder $1 that name header $2 by
# its file name, through whatever path.
includes() {
    grep -rnE "#[[:space:]]*include[[:space:]]*[\"<]([^\">]*/)?$(printf '%s' "$2" | sed 's/\./\\./g')[\">]" "$1" || true
}

case $side in
session)
    for header in "$jobs"/*.h; do
        includes "$session" "$(basename "$header")" >>"$out"
    done
    grep -rnw 'JobFrame' "$session" >>"$out" || true
    ;;
jobs)
    for header in "$session"/*.h; do
        name=$(basename "$header")
        case " $interfaces " in
        *" $name "*) ;;
        *) includes "$jobs" "$name" >>"$out" ;;
        esac
    done
    ;;
*)
    echo "core-seams.sh: session or jobs, not $side" >&2
    exit 2
    ;;
esac

if [ -s "$out" ]; then
    echo "the $side side crosses the seam:"
    sed 's/^/  /' "$out"
    exit 1
fi
exit 0
