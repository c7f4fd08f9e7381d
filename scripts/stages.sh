# Sourced by the test scripts: names each stage and keeps its wall time, so
# that the end of a run shows where the minutes went.
# The times are shared with scripts that the caller runs (through the file
# named by SORVANE_STAGE_TIMES), so one report covers them all.
if [ -z "${SORVANE_STAGE_TIMES:-}" ]; then
  SORVANE_STAGE_TIMES=$(mktemp)
  export SORVANE_STAGE_TIMES
  stage_owner=1
else
  stage_owner=0
fi
stage_name=""
stage_start=0

stage_begin() {
  stage_name=$1
  stage_start=$(date +%s)
  echo "==== $stage_name" >&2
}

stage_end() {
  local took=$(( $(date +%s) - stage_start ))
  printf '%4d:%02d  %s\n' $((took / 60)) $((took % 60)) "$stage_name" >> "$SORVANE_STAGE_TIMES"
}

stage_report() {
  [ "$stage_owner" = 1 ] || return 0
  echo "==== stage times (minutes:seconds)" >&2
  cat "$SORVANE_STAGE_TIMES" >&2
  rm -f "$SORVANE_STAGE_TIMES"
}
