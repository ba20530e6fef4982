#!/usr/bin/env bash
# Evaluates a run of the default model's recipe (its output folder: the model, the float
# twin's weights and the vocabulary) the way the README reports it: the committed held-out requests with retrieval, the float
# twin, BFCL and the confirmations, then the requests written apart. Each report and its
# failures land beside the model.
# Usage: train/recipes/evaluate_default_model.sh [RUN_DIR]   (default: run/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
run="$(realpath -m "${1:-run/default}")"
[[ -f "$run/model.tarn" ]] || { echo "error: $run/model.tarn is missing (train it first)" >&2; exit 1; }
cmake --build build --target brisel_cli brisel >/dev/null
bfcl=()
[[ -d ../shared/corpora/bfcl ]] && bfcl=(--bfcl "$(realpath ../shared/corpora/bfcl)")
cd train
evaluate() {  # NAME HELD_OUT EXTRA...
  local name=$1 held=$2
  shift 2
  echo "evaluating $held → $run/eval_$name.txt" >&2
  /usr/bin/python3 -m brisel_train.evaluate --model "$run/model.tarn" --held-out "$held" \
    --tool-sets ../examples/*.json --twin "$run" --failures "$run/failures_$name.jsonl" "$@" \
    > "$run/eval_$name.txt"
}
evaluate held_out ../examples/training/held_out.jsonl "${bfcl[@]}" --requests ../examples/training/*.requests
evaluate written ../examples/training/written_requests.jsonl
grep -H -m1 "^all " "$run/eval_held_out.txt" "$run/eval_written.txt" >&2 || true
