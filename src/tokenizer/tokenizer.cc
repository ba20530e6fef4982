// Loading the tokenizer section, encoding by literal cuts and pair merges, and decoding.

#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <queue>

#include "runtime/little_endian.h"

namespace brisel {
namespace {

// The piece count takes 4 bytes, the four special ids 16 more, and the two flags sit at offsets 20
// and 21; load() reads nothing from the last two bytes.
constexpr uint64_t kSectionHeaderBytes = 24;
// A float score, a type byte and a 16-bit text length; the text itself follows directly.
constexpr uint64_t kRecordHeaderBytes = 7;
constexpr std::string_view kMarker = "\xE2\x96\x81";  // "▁"
// Ids the prompt layout addresses as literal pieces: turn, reasoning, tools, calls, results.
constexpr int32_t kFirstLayoutId = 4;
constexpr int32_t kLastLayoutId = 13;
// Ids a covering cut adds beyond those asked for: pieces near the cut may merge differently
// from the whole text's, and these absorb that.
constexpr size_t kCoverMarginIds = 64;
// Slots a text may sit past its home slot in the exact-text index.
constexpr uint64_t kMaxProbe = 16;

// 64-bit hash of a text, eight bytes at a time (a multiply-xorshift mix per word).
uint64_t text_hash(std::string_view text) {
  // Mixing the size into the seed keeps texts apart that differ only in trailing zero bytes, since
  // the tail word below is padded with zeros.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  uint64_t tail = 0;
  if (pos < text.size()) std::memcpy(&tail, text.data() + pos, text.size() - pos);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the UTF-8 character led by `lead`, cut at the end of the text.
size_t char_length(std::string_view text, size_t pos) {
  uint8_t lead = static_cast<uint8_t>(text[pos]);
  size_t n = 1;
  // A stray continuation byte or a lead above 0xF7 counts as one byte, so a caller stepping by
  // this length advances even through malformed text.
  if (lead >= 0xC0 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    n = 4;
  }
  return std::min(n, text.size() - pos);
}

// Appends `text` with every complete "▁" written as a space.
void append_with_spaces(std::string_view text, std::string& out) {
  for (size_t pos = 0; pos < text.size();) {
    // compare() clips at the end of the text, so a marker cut short there is unequal and its bytes
    // are copied as they are.
    if (text.compare(pos, kMarker.size(), kMarker) == 0) {
      out += ' ';
      pos += kMarker.size();
    } else {
      out += text[pos++];
    }
  }
}

// One character or merged run of a segment, linked to its neighbours by index so that a merge
// takes constant time.
struct Symbol {
  uint32_t start;
  uint32_t length;  // 0 once merged into its left neighbour
  int32_t prev;
  int32_t next;
};

// A possible merge of the symbol at `left` with its right neighbour. Entries are never removed
// from the queue when a symbol changes; they are checked when popped.
struct Candidate {
  float score;
  int32_t left;
  uint32_t length;  // of the joined text; a mismatch later marks the candidate stale
};

// Highest score first; among equal scores the lowest left index, so the result does not
// depend on the order the queue keeps equal entries in.
struct CandidateOrder {
  // std::priority_queue pops the greatest element, so this returns true when `a` should come out
  // after `b`.
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.score != b.score) return a.score < b.score;
    return a.left > b.left;
  }
};

}  // namespace

// Reads the header, then the records in id order, then builds the lookup structures over the
// finished arena. Any inconsistency gives nullopt rather than a partial tokenizer. An
// expected_count of 0 skips the comparison with the stored count.
std::optional<Tokenizer> Tokenizer::load(const uint8_t* bytes, uint64_t size,
                                         uint32_t expected_count) {
  if (bytes == nullptr || size < kSectionHeaderBytes) return std::nullopt;
  const uint32_t count = load_u32(bytes);
  if (expected_count != 0 && count != expected_count) return std::nullopt;
  if (count > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;  // ids are int32
  // Every record takes at least 7 bytes, which bounds what the counts can make us allocate.
  if ((size - kSectionHeaderBytes) / kRecordHeaderBytes < count) return std::nullopt;
  // The prompt layout needs ids 4..13 as literal pieces.
  if (count <= static_cast<uint32_t>(kLastLayoutId)) return std::nullopt;

  Tokenizer t;
  const uint32_t special[4] = {load_u32(bytes + 4), load_u32(bytes + 8), load_u32(bytes + 12),
                               load_u32(bytes + 16)};
  // The encoder emits these ids and uses them as indices without checking them again, so each must
  // name an existing piece.
  for (uint32_t id : special) {
    if (id >= count) return std::nullopt;
  }
  t.reserved_id_ = static_cast<int32_t>(special[0]);
  t.eos_id_ = static_cast<int32_t>(special[1]);
  t.bos_id_ = static_cast<int32_t>(special[2]);
  t.unk_id_ = static_cast<int32_t>(special[3]);
  t.add_dummy_prefix_ = bytes[20] != 0;
  t.byte_fallback_ = bytes[21] != 0;
  t.id_of_byte_.fill(-1);
  t.text_offset_.reserve(count);
  t.text_length_.reserve(count);
  t.scores_.reserve(count);
  t.types_.reserve(count);
  t.byte_of_.assign(count, 0xFFFF);

  uint64_t pos = kSectionHeaderBytes;
  for (uint32_t id = 0; id < count; ++id) {
    // pos never passes size, because both advances below follow a check of the bytes left; the
    // unsigned subtraction therefore cannot wrap.
    if (size - pos < kRecordHeaderBytes) return std::nullopt;
    const float score = load_f32(bytes + pos);
    const uint8_t type = bytes[pos + 4];
    const uint16_t length = load_u16(bytes + pos + 5);
    pos += kRecordHeaderBytes;
    if (size - pos < length) return std::nullopt;
    const uint8_t* text = bytes + pos;
    pos += length;
    // Offsets are stored in 32 bits, so the arena may not grow past UINT32_MAX.
    if (t.text_arena_.size() > UINT32_MAX - length) return std::nullopt;
    t.text_offset_.push_back(static_cast<uint32_t>(t.text_arena_.size()));
    t.text_length_.push_back(length);
    t.text_arena_.append(reinterpret_cast<const char*>(text), length);
    t.scores_.push_back(score);
    t.types_.push_back(type);
    if (type == static_cast<uint8_t>(PieceType::Literal) && length > 0) {
      // An empty literal would match everywhere without advancing: it is never cut out.
      t.literals_.push_back(static_cast<int32_t>(id));
      t.literal_first_byte_[text[0]] = true;
    } else if (type == static_cast<uint8_t>(PieceType::Byte)) {
      // A byte piece spells its value in hex at positions 3 and 4: "<0x41>" gives 4 and 1, so 16 *
      // 4 + 1 = 65. If two pieces name the same byte, the later id is the one encoding uses.
      int high = length >= 5 ? hex_digit(text[3]) : -1;
      int low = length >= 5 ? hex_digit(text[4]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      const int value = 16 * high + low;
      t.byte_of_[id] = static_cast<uint16_t>(value);
      t.id_of_byte_[value] = static_cast<int32_t>(id);
    }
  }
  for (int32_t id = kFirstLayoutId; id <= kLastLayoutId; ++id) {
    if (t.type(id) != PieceType::Literal || t.text_length_[id] == 0) return std::nullopt;
  }

  // Longest first, so the first literal that matches in encode_with() is also the longest one at
  // that position.
  std::stable_sort(t.literals_.begin(), t.literals_.end(),
                   [&t](int32_t a, int32_t b) { return t.text_length_[a] > t.text_length_[b]; });
  t.sorted_ids_.resize(count);
  for (uint32_t id = 0; id < count; ++id) t.sorted_ids_[id] = static_cast<int32_t>(id);
  // Equal texts are ordered by falling id, so lower_bound in lookup_sorted() lands on the highest
  // id, the same answer the hash index gives.
  std::sort(t.sorted_ids_.begin(), t.sorted_ids_.end(), [&t](int32_t a, int32_t b) {
    int order = t.stored_text(a).compare(t.stored_text(b));
    return order != 0 ? order < 0 : a > b;
  });
  t.build_text_index();
  return t;
}

// Fills an open-addressing table whose size is a power of two, at least twice the piece count, so
// masking replaces a modulo and at least half the slots stay empty. For 1000 pieces it has 2048
// slots. A text that finds no slot within kMaxProbe steps is left out and is reachable only
// through lookup_sorted().
void Tokenizer::build_text_index() {
  const uint64_t count = types_.size();
  uint64_t size = 16;
  while (size < 2 * count) size *= 2;
  text_index_.assign(size, TextSlot{0, -1});
  text_index_mask_ = size - 1;
  for (uint64_t id = 0; id < count; ++id) {
    const std::string_view text = stored_text(static_cast<int32_t>(id));
    max_text_length_ = std::max<uint32_t>(max_text_length_, static_cast<uint32_t>(text.size()));
    const uint64_t h = text_hash(text);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t probe = 0; probe < kMaxProbe; ++probe) {
      TextSlot& slot = text_index_[(h + probe) & text_index_mask_];
      // Ids rise, so a later piece with the same text takes the slot: lookup gives the highest.
      if (slot.id < 0 || (slot.tag == tag && stored_text(slot.id) == text)) {
        slot = {tag, static_cast<int32_t>(id)};
        break;
      }
    }
  }
}

int32_t Tokenizer::lookup(std::string_view text) const {
  // No piece is this long, which spares hashing the long joined texts that merging may ask about.
  if (text.size() > max_text_length_) return -1;
  const uint64_t h = text_hash(text);
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  for (uint64_t probe = 0; probe < kMaxProbe; ++probe) {
    const TextSlot& slot = text_index_[(h + probe) & text_index_mask_];
    // Slots are never emptied after being filled, so a free slot on the probe path proves the text
    // was not inserted further along.
    if (slot.id < 0) return -1;
    if (slot.tag == tag && stored_text(slot.id) == text) return slot.id;
  }
  // Reached only when every probed slot holds some other text; the piece may then be one that
  // build_text_index() had to leave out.
  return lookup_sorted(text);
}

int32_t Tokenizer::lookup_sorted(std::string_view text) const {
  auto it =
      std::lower_bound(sorted_ids_.begin(), sorted_ids_.end(), text,
                       [this](int32_t id, std::string_view key) { return stored_text(id) < key; });
  if (it == sorted_ids_.end() || stored_text(*it) != text) return -1;
  return *it;
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, bool allow_prefix) const {
  return encode_with(text, allow_prefix, false);
}

// For text that must not produce control ids: a literal spelled out in it is not cut but merged
// like ordinary characters.
std::vector<int32_t> Tokenizer::encode_plain(std::string_view text, bool allow_prefix) const {
  return encode_with(text, allow_prefix, true);
}

bool Tokenizer::is_control_id(int32_t id) const {
  return (id >= kFirstLayoutId && id <= kLastLayoutId) || id == bos_id_ || id == eos_id_;
}

std::vector<int32_t> Tokenizer::control_ids() const {
  std::vector<int32_t> ids{bos_id_, eos_id_};
  for (int32_t id = kFirstLayoutId; id <= kLastLayoutId; ++id) ids.push_back(id);
  // The sort must come before unique(), which drops only adjacent duplicates; bos or eos may equal
  // each other or lie inside the layout range.
  std::erase_if(ids, [&](int32_t id) { return id < 0 || id >= piece_count(); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

int32_t Tokenizer::lookup_piece(std::string_view text, bool plain_controls) const {
  const int32_t id = lookup(text);
  // lookup() gives the highest id for a text, so in plain mode a text whose highest id is a
  // control id counts as having no piece at all.
  return plain_controls && is_control_id(id) ? -1 : id;
}

std::string_view Tokenizer::covering_tail(std::string_view text, size_t ids) const {
  if (ids >= text.size()) return text;  // every id covers a byte at least
  // Sized for the worst case where every id is as long as the longest piece: with 100 ids and a
  // maximum of 16 bytes, (100 + 64) * 16 = 2624 bytes are kept.
  const size_t keep = (ids + kCoverMarginIds) * max_piece_bytes();
  if (text.size() <= keep) return text;
  // The cut then moves back over continuation bytes to the start of a character, so the tail can
  // only get longer than `keep`.
  size_t start = text.size() - keep;
  while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(start);
}

std::string_view Tokenizer::covering_head(std::string_view text, size_t ids) const {
  if (ids >= text.size()) return text;  // every id covers a byte at least
  const size_t keep = (ids + kCoverMarginIds) * max_piece_bytes();
  if (text.size() <= keep) return text;
  // Here the cut moves forward instead, which completes a split character and again never keeps
  // less than asked.
  size_t end = keep;
  while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

// Writes spaces as markers, cuts the text at literals, and merges each stretch between them
// separately, so no merge crosses a literal.
std::vector<int32_t> Tokenizer::encode_with(std::string_view text, bool allow_prefix,
                                            bool plain_controls) const {
  // The counter is updated atomically because this const method may run on several threads at
  // once; relaxed order is enough for a plain total of input bytes.
  std::atomic_ref<uint64_t>(encoded_bytes_).fetch_add(text.size(), std::memory_order_relaxed);
  std::vector<int32_t> ids;
  if (text.empty()) return ids;
  std::string normalized;
  normalized.reserve(text.size() + 3 * 8);
  if (allow_prefix && add_dummy_prefix_) normalized += kMarker;
  for (char c : text) {
    if (c == ' ') {
      normalized += kMarker;
    } else {
      normalized += c;
    }
  }

  const std::string_view all(normalized);
  size_t segment_start = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    int32_t literal = -1;
    // This table spares scanning the literal list at positions where no literal can begin.
    if (literal_first_byte_[static_cast<uint8_t>(all[pos])]) {
      for (int32_t id : literals_) {
        if (plain_controls && is_control_id(id)) continue;
        std::string_view piece = stored_text(id);
        if (all.size() - pos >= piece.size() && all.compare(pos, piece.size(), piece) == 0) {
          literal = id;
          break;
        }
      }
    }
    if (literal < 0) {
      // Stepping by whole characters keeps a literal from being matched from the middle of one.
      pos += char_length(all, pos);
      continue;
    }
    append_segment_ids(all.substr(segment_start, pos - segment_start), plain_controls, ids);
    std::string_view piece = stored_text(literal);
    // Another piece may share a literal's text; in plain mode it must not be a control id.
    const int32_t found = lookup_piece(piece, plain_controls);
    // `found` is negative in plain mode when a control id shares this text; the literal itself
    // already passed the control filter above.
    ids.push_back(found >= 0 ? found : literal);
    pos += piece.size();
    segment_start = pos;
  }
  append_segment_ids(all.substr(segment_start), plain_controls, ids);
  return ids;
}

// Merges greedily: starts with one symbol per character and repeatedly joins the adjacent pair
// whose joined text is the best-scoring piece. With pieces "ab" (-1), "bc" (-2) and "abc" (-3),
// "abc" first joins "ab" and queues "abc"; "bc" is then popped but skipped, as its left symbol is
// gone, and "abc" is joined last, giving one id.
void Tokenizer::append_segment_ids(std::string_view segment, bool plain_controls,
                                   std::vector<int32_t>& ids) const {
  if (segment.empty()) return;
  std::vector<Symbol> symbols;
  symbols.reserve(segment.size());
  for (size_t pos = 0; pos < segment.size();) {
    const size_t n = char_length(segment, pos);
    const int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(n), index - 1, -1});
    if (index > 0) symbols[index - 1].next = index;
    pos += n;
  }

  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> queue;
  // Queues the pair starting at `left` if its joined text is a piece. A negative index or a
  // missing neighbour is ignored, so callers need not check for the ends of the list.
  auto push_pair = [&](int32_t left) {
    if (left < 0) return;
    const int32_t right = symbols[left].next;
    if (right < 0) return;
    const uint32_t joined = symbols[left].length + symbols[right].length;
    const int32_t id = lookup_piece(segment.substr(symbols[left].start, joined), plain_controls);
    if (id >= 0) queue.push({scores_[id], left, joined});
  };
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(symbols.size()); ++i) push_pair(i);

  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    // These references stay valid because `symbols` no longer grows once the merging starts.
    Symbol& left = symbols[top.left];
    if (left.length == 0 || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    // Either side may have grown since the entry was queued: if "bc" was joined first, the entry
    // for "ab" finds 1 + 2 = 3 instead of 2. A symbol's start never moves, so an equal length
    // means the same text and the queued score still holds.
    if (left.length + right.length != top.length) continue;
    left.length = top.length;
    // Zero length retires the right symbol, so queued entries that have it as their left side are
    // skipped.
    right.length = 0;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = top.left;
    // Only the pairs on either side of the grown symbol have changed, so only these two are queued
    // anew.
    push_pair(left.prev);
    push_pair(top.left);
  }

  // Merges always absorb the right symbol into the left, so symbol 0 survives and heads the list;
  // the last symbol's next of -1 ends the loop.
  for (int32_t i = 0; i >= 0; i = symbols[i].next) {
    std::string_view text = segment.substr(symbols[i].start, symbols[i].length);
    const int32_t id = lookup_piece(text, plain_controls);
    if (id >= 0) {
      ids.push_back(id);
      continue;
    }
    // Marks where this symbol's fallback ids begin, so the filter below leaves earlier ids alone.
    const size_t first = ids.size();
    append_fallback_ids(text, ids);
    if (!plain_controls) continue;
    // A vocabulary may name a byte piece or the unknown piece as bos or eos; such an id is
    // dropped rather than let outside text produce it.
    for (size_t k = first; k < ids.size(); ++k) {
      if (is_control_id(ids[k])) ids[k] = unk_id_;
    }
    // This removes something only when the unknown id is itself a control id, as every other one
    // was just replaced.
    ids.erase(std::remove_if(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end(),
                             [this](int32_t x) { return is_control_id(x); }),
              ids.end());
  }
}

// Spells a symbol that has no piece. With byte fallback a two-byte character such as "é" gives two
// ids, one per byte; without it the whole symbol gives a single unknown id.
void Tokenizer::append_fallback_ids(std::string_view symbol, std::vector<int32_t>& ids) const {
  if (!byte_fallback_) {
    ids.push_back(unk_id_);
    return;
  }
  for (char c : symbol) {
    // A vocabulary without this byte piece cannot spell it: the unknown id stands in.
    const int32_t id = id_of_byte_[static_cast<uint8_t>(c)];
    ids.push_back(id >= 0 ? id : unk_id_);
  }
}

// Joins the raw bytes of all pieces before turning markers into spaces, so a character or marker
// spread over several byte pieces is whole again by then. Ids out of range and silent pieces add
// nothing.
std::string Tokenizer::decode(std::span<const int32_t> ids) const {
  std::string raw;
  for (int32_t id : ids) {
    if (id < 0 || id >= piece_count()) continue;
    switch (type(id)) {
      case PieceType::Byte:
        raw += static_cast<char>(byte_of_[id]);
        break;
      case PieceType::Silent1:
      case PieceType::Silent2:
        break;
      default:
        raw += stored_text(id);
    }
  }
  std::string text;
  text.reserve(raw.size());
  append_with_spaces(raw, text);
  // Undoes the prefix marker of encoding. It drops one leading space wherever the ids came from,
  // so a slice from the middle of a text loses its first space too.
  if (add_dummy_prefix_ && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// The text of one piece alone; unlike decode() it keeps a leading space. A byte piece gives a
// single raw byte, which may be only part of a UTF-8 character.
std::string Tokenizer::piece_text(int32_t id) const {
  if (id < 0 || id >= piece_count()) return {};
  switch (type(id)) {
    case PieceType::Byte:
      return std::string(1, static_cast<char>(byte_of_[id]));
    case PieceType::Silent1:
    case PieceType::Silent2:
      return {};
    default:
      break;
  }
  std::string text;
  append_with_spaces(stored_text(id), text);
  return text;
}

// Groups ids by the first byte of their decoded text, in rising order within each list. A piece
// that starts with the marker is therefore listed under the space, not under 0xE2, and pieces
// without text are in no list. Clearing first lets it be called again with another count.
void Tokenizer::build_first_byte_index(int32_t count) {
  for (auto& list : first_byte_index_) list.clear();
  const int32_t end = std::min(count, piece_count());
  for (int32_t id = 0; id < end; ++id) {
    std::string text = piece_text(id);
    if (!text.empty()) first_byte_index_[static_cast<uint8_t>(text[0])].push_back(id);
  }
}

}  // namespace brisel
