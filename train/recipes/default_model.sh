#!/usr/bin/env bash
# Trains the default model (models/default.tarn) from the example request files: the shape in
# default_model.json (with a 4-tap convolution over positions on the query/key/value rows,
# which lets one layer match a token with the one before it, so copying is learnt early), the
# vocabulary that keeps the space a piece of its own (a value copied from the request keeps
# its ids), seed 2, 80,000 generated conversations (open values take
# real words from Debian's word list as well as made-up ones, and half of the phrases natural
# clauses from its fortune collections; 30% of the requests get a typo, dropped words or
# chatter; 20% of dates, times and durations said as people say them), 85 minutes
# of training at a peak learning rate of 0.003 (bfloat16 products where the CPU multiplies
# them faster, the last 15% quantisation-aware in float32) and the head phase. An interrupted run started
# again resumes from its last checkpoint.
# Usage: train/recipes/default_model.sh [OUT_DIR]   (default: run/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
out="$(realpath -m "${1:-run/default}")"
scripts/deps.sh  # the word list and the fortune collections for open values among them
cmake --build build --target brisel_cli brisel >/dev/null
cd train
/usr/bin/python3 -m brisel_train.train --config recipes/default_model.json \
  --requests ../examples/training/*.requests --count 80000 --held-out-count 400 --seed 2 \
  --words /usr/share/dict/words --noise 0.3 --spoken 0.2 \
  --vocab ../tools/vocab/pieces_words_8000.jsonl --steps 100000 --minutes 85 --peak-lr 0.003 \
  --out "$out"
