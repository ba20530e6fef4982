#pragma once
// Vocabularies as piece lists, the text form tools/vocab converts a trained sentencepiece model
// into, and the trained vocabularies compiled into the writer from those lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model_writer/tokenizer_blob.h"

namespace brisel {

// Piece counts of the two trained vocabularies: the default one and the one of the benchmark
// configuration.
constexpr uint32_t kTrainedPieces = 8000;
constexpr uint32_t kLargeTrainedPieces = 32000;

// Reads a piece list: one JSON document per line ("\n" ends a line; a final line end is
// optional). Line 1 is an object with exactly the members "pieces" (N), "unk_id", "bos_id",
// "eos_id", "reserved_id" (ids below N), "add_dummy_prefix" and "byte_fallback" (booleans).
// Then N lines [score, type, "text"] in id order: a score that is a finite float32, a type
// 0 to 4 and a text of at most 65535 bytes. The list must describe a vocabulary the engine
// loads: texts unique, ids 4 to 13 non-empty literal pieces, byte pieces written "<0xHH>"
// with every byte value exactly once when byte_fallback is set. Anything else fails with the
// line and the reason in `message`.
std::optional<TokenizerSpec> vocabulary_from_piece_list(std::string_view text,
                                                        std::string* message);

// The trained vocabulary of kTrainedPieces or kLargeTrainedPieces pieces, parsed once and
// kept for the life of the process; nullptr for another count.
const TokenizerSpec* trained_vocabulary(uint32_t piece_count);

}  // namespace brisel
