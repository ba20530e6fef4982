#!/usr/bin/python3
"""Converts a trained sentencepiece .model into the piece list the model writer compiles in.

Output, one JSON document per line (UTF-8, "\\n" line ends):
  line 1: {"pieces": N, "unk_id": .., "bos_id": .., "eos_id": .., "reserved_id": ..,
           "add_dummy_prefix": true|false, "byte_fallback": true|false}
  then N lines, in id order: [score, type, "text"]
Types: 0 normal, 1 control (silent), 2 unknown (silent), 3 user-defined (literal), 4 byte.
Scores are written as the shortest decimal that reads back to the same float32; texts are
JSON strings with non-ASCII kept as UTF-8, so the list is exact and diffs stay readable.

The converter refuses a model whose settings the engine's encoder does not reproduce.
"""

import json
import struct
import sys

from sentencepiece import sentencepiece_model_pb2 as pb

TYPE_BYTES = {
    pb.ModelProto.SentencePiece.NORMAL: 0,
    pb.ModelProto.SentencePiece.CONTROL: 1,
    pb.ModelProto.SentencePiece.UNKNOWN: 2,
    pb.ModelProto.SentencePiece.USER_DEFINED: 3,
    pb.ModelProto.SentencePiece.BYTE: 4,
}


def fail(text):
    sys.stderr.write("model_to_pieces: %s\n" % text)
    sys.exit(1)


def score_text(score):
    # Widen the float32 exactly, then find the shortest decimal that narrows back to it.
    as_float32 = struct.unpack("<f", struct.pack("<f", score))[0]
    if as_float32 != as_float32 or as_float32 in (float("inf"), float("-inf")):
        fail("a score is not finite")
    if as_float32 == int(as_float32) and abs(as_float32) < 2**24 and str(as_float32) != "-0.0":
        return str(int(as_float32))
    for digits in range(1, 18):
        text = "%.*g" % (digits, as_float32)
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == as_float32:
            return text
    return repr(as_float32)


def check_settings(model):
    trainer = model.trainer_spec
    normalizer = model.normalizer_spec
    wanted = [
        (trainer.model_type == pb.TrainerSpec.BPE, "model_type must be bpe"),
        (trainer.byte_fallback, "byte_fallback must be on"),
        (not trainer.treat_whitespace_as_suffix, "the space marker must be a prefix"),
        (normalizer.name == "identity" and not normalizer.precompiled_charsmap,
         "normalisation must be the identity rule"),
        (not normalizer.remove_extra_whitespaces, "whitespace must be kept as written"),
        (normalizer.escape_whitespaces, "spaces must be written as the marker"),
        (not model.HasField("denormalizer_spec") or not model.denormalizer_spec.precompiled_charsmap,
         "no denormalisation rules"),
    ]
    for ok, text in wanted:
        if not ok:
            fail(text)
    for name in ("unk_id", "bos_id", "eos_id", "pad_id"):
        value = getattr(trainer, name)
        if value < 0 or value >= len(model.pieces):
            fail("%s must be a valid id" % name)


def main():
    if len(sys.argv) != 3:
        fail("usage: model_to_pieces.py MODEL OUTPUT")
    model = pb.ModelProto()
    with open(sys.argv[1], "rb") as f:
        model.ParseFromString(f.read())
    check_settings(model)
    trainer = model.trainer_spec
    header = {
        "pieces": len(model.pieces),
        "unk_id": trainer.unk_id,
        "bos_id": trainer.bos_id,
        "eos_id": trainer.eos_id,
        "reserved_id": trainer.pad_id,
        "add_dummy_prefix": model.normalizer_spec.add_dummy_prefix,
        "byte_fallback": trainer.byte_fallback,
    }
    lines = [json.dumps(header, separators=(",", ":"))]
    for piece in model.pieces:
        if piece.type not in TYPE_BYTES:
            fail("piece %r has a type the engine does not know" % piece.piece)
        if len(piece.piece.encode("utf-8")) > 65535:
            fail("piece text over 65535 bytes")
        lines.append("[%s,%d,%s]" % (score_text(piece.score), TYPE_BYTES[piece.type],
                                     json.dumps(piece.piece, ensure_ascii=False)))
    with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
