#!/usr/bin/env bash
# Trains the byte-fallback BPE vocabularies that generated models carry, and converts them into
# the piece lists compiled into the model writer. Writes, next to this script:
#   bpe_8000.model, bpe_32000.model      the trained sentencepiece models (test oracle)
#   pieces_8000.jsonl, pieces_32000.jsonl  the same vocabularies as piece lists
#   words_8000.model, pieces_words_8000.jsonl  the vocabulary of trained models: the space is a
#       piece of its own, so a word has the same ids after a space, a quote or a line start
# The corpus is English text every Debian machine can have: the licence texts in
# /usr/share/common-licenses, the fortune cookie files of the `fortunes` package (installed
# when missing), and domain_text.txt, our own smart-home, calendar, messaging and tool-call
# lines, repeated so that the words and JSON shapes of requests become pieces.
# The same package versions give byte-identical outputs: the corpus is assembled in a fixed
# order, training is single-threaded and samples nothing, and the models record only relative
# file names.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Copies of our own lines in the corpus: about 7% of its bytes.
domain_weight=10
sizes=(8000 32000)
python=/usr/bin/python3  # Debian's interpreter, which has the sentencepiece module

packages=(sentencepiece python3-sentencepiece python3-protobuf fortunes)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8

# One line per training sentence: no blank lines, no fortune separators ("%"), only valid UTF-8
# (the trainer would turn invalid bytes into U+FFFD), and no line with C1 control characters,
# which in these files mark text that was encoded twice ("donÃ¢ÂÂt").
clean() {
  grep -avx '[[:space:]]*%\{0,1\}[[:space:]]*' "$@" | grep -ax '.*' |
    grep -aPv '[\x{80}-\x{9F}]' || true
}
{
  find /usr/share/common-licenses -maxdepth 1 -type f -print0 | sort -z | xargs -0 cat | clean
  # Every fortune file but the drawings; .u8 names are links to the same files.
  find /usr/share/games/fortunes -maxdepth 1 -type f ! -name '*.dat' ! -name 'ascii-art' \
    -print0 | sort -z | xargs -0 cat | clean
  for ((i = 0; i < domain_weight; ++i)); do clean "$here/domain_text.txt"; done
} >"$work/corpus.txt"
echo "corpus: $(wc -l <"$work/corpus.txt") lines, $(wc -c <"$work/corpus.txt") bytes," \
  "sha256 $(sha256sum "$work/corpus.txt" | cut -c1-16)"

# Settings the engine's encoder reproduces exactly: no normalisation, whitespace as written,
# "▁" for spaces with a dummy prefix, unknown text spelled as UTF-8 bytes, <unk> <s> </s> <pad>
# at ids 0-3 and the prompt markers at 4-13. Digits stay single pieces so numbers tokenise
# the same whatever their context.
specials="<|turn_start|>,<|turn_end|>,<|think|>,<|/think|>,<|tools|>,<|/tools|>,<|calls|>"
specials+=",<|/calls|>,<|result|>,<|/result|>"
for size in "${sizes[@]}"; do
  (cd "$work" && spm_train --input=corpus.txt --model_prefix="bpe_$size" --vocab_size="$size" \
    --model_type=bpe --normalization_rule_name=identity --remove_extra_whitespaces=false \
    --add_dummy_prefix=true --byte_fallback=true --character_coverage=1.0 --split_digits=true \
    --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=3 --user_defined_symbols="$specials" \
    --num_threads=1 --random_seed=1 --input_sentence_size=0 --minloglevel=1 \
    >"train_$size.log" 2>&1) || { tail -n 20 "$work/train_$size.log"; exit 1; }
  "$python" "$here/model_to_pieces.py" "$work/bpe_$size.model" "$work/pieces_$size.jsonl"
  cp "$work/bpe_$size.model" "$work/pieces_$size.jsonl" "$here/"
  echo "bpe_$size.model: $(wc -c <"$here/bpe_$size.model") bytes," \
    "pieces_$size.jsonl: $(wc -c <"$here/pieces_$size.jsonl") bytes"
done

# The vocabulary trained models carry. A model copies argument values from the request into
# the call, where a value follows a quote instead of a space: with "▁" a literal piece, no
# other piece holds a space, so "Priya" is the same ids in both places (with "▁Priya" a piece,
# the call would have to spell it "P" "ri" "ya", which a small model cannot learn for words
# it never saw). No dummy prefix: the first word of a text is spelled as any other.
(cd "$work" && spm_train --input=corpus.txt --model_prefix=words_8000 --vocab_size=8000 \
  --model_type=bpe --normalization_rule_name=identity --remove_extra_whitespaces=false \
  --add_dummy_prefix=false --byte_fallback=true --character_coverage=1.0 --split_digits=true \
  --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=3 --user_defined_symbols="$specials,▁" \
  --num_threads=1 --random_seed=1 --input_sentence_size=0 --minloglevel=1 \
  >train_words.log 2>&1) || { tail -n 20 "$work/train_words.log"; exit 1; }
"$python" "$here/model_to_pieces.py" "$work/words_8000.model" "$here/pieces_words_8000.jsonl"
cp "$work/words_8000.model" "$here/"
echo "words_8000.model: $(wc -c <"$here/words_8000.model") bytes," \
  "pieces_words_8000.jsonl: $(wc -c <"$here/pieces_words_8000.jsonl") bytes"
