// Parsing and checking a safetensors container, and converting its elements to float32.

#include "model_writer/safetensors_reader.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>

#include "json/json_parser.h"
#include "json/json_value.h"
#include "runtime/half.h"
#include "runtime/little_endian.h"

namespace brisel {
namespace {

// Turns the raw bytes of a container into a list of checked tensor views, and converts ranges of
// those views to float32 on request. read_safetensors checks the header length, parses the JSON
// and hands each member except the metadata to read_entry, which settles dtype, shape and offsets
// before it cuts the view out of the data area. The overlap test runs last because it needs the
// whole list. The first broken rule ends the read, so a caller gets a complete list or nothing.
constexpr std::string_view kMetadataKey = "__metadata__";

struct DtypeName {
  std::string_view name;
  SafetensorsDtype dtype;
};
// Names match exactly, case included. A new dtype also needs its size in dtype_bytes, a branch in
// tensor_values and a mention in the error text of read_dtype.
constexpr DtypeName kDtypes[] = {
    {"F32", SafetensorsDtype::F32},
    {"F16", SafetensorsDtype::F16},
    {"BF16", SafetensorsDtype::BF16},
};

// Returns false so that a check can report and leave in one statement; a null message drops the
// text.
bool fail(std::string* message, std::string text) {
  if (message != nullptr) *message = std::move(text);
  return false;
}

// A JSON number written as digits only, fitting 64 bits.
bool read_whole_number(const JsonValue& v, uint64_t& out) {
  // The digit test refuses 1e3, 2.0 and -1. A number such as 18446744073709551616 (2^64) passes it
  // and is refused through ec.
  const std::string& t = v.text;
  if (v.kind != JsonKind::Number || t.empty() ||
      t.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

bool read_dtype(const JsonValue& v, const std::string& name, SafetensorsDtype& out,
                std::string* message) {
  if (v.kind != JsonKind::String) return fail(message, name + ": dtype is not a string");
  for (const DtypeName& d : kDtypes) {
    if (v.text == d.name) {
      out = d.dtype;
      return true;
    }
  }
  return fail(message, name + ": dtype " + v.text + " is not accepted (F32, F16 or BF16)");
}

bool read_shape(const JsonValue& v, SafetensorsTensor& t, std::string* message) {
  if (v.kind != JsonKind::Array) return fail(message, t.name + ": shape is not an array");
  t.shape.clear();
  // An empty array keeps this 1, the element count of a scalar.
  t.element_count = 1;
  bool overflow = false;
  for (const JsonValue& item : v.items) {
    uint64_t dim = 0;
    if (!read_whole_number(item, dim)) {
      return fail(message, t.name + ": shape holds something other than a whole number");
    }
    t.shape.push_back(dim);
    // A zero dimension makes the product 0 whatever follows, but a product that overflows
    // before it does is still refused: the shape cannot describe real data.
    if (dim != 0 && t.element_count > UINT64_MAX / dim) overflow = true;
    // The product freezes once it has overflowed. For [4294967296, 4294967296, 0] the second step
    // finds 2^32 > 2^32 - 1, so the final 0 does not rescue the shape; [0, 4294967296, 4294967296]
    // passes with 0 elements.
    if (!overflow) t.element_count *= dim;
  }
  if (overflow) return fail(message, t.name + ": shape product overflows 64 bits");
  return true;
}

// begin and end of the data_offsets pair.
bool read_offsets(const JsonValue& v, const std::string& name, uint64_t& begin, uint64_t& end,
                  std::string* message) {
  if (v.kind != JsonKind::Array || v.items.size() != 2 || !read_whole_number(v.items[0], begin) ||
      !read_whole_number(v.items[1], end)) {
    return fail(message, name + ": data_offsets is not a pair of whole numbers");
  }
  return true;
}

// One tensor entry: exactly the three fields, each once, consistent with the data area.
bool read_entry(const JsonMember& member, std::span<const uint8_t> data, SafetensorsTensor& t,
                uint64_t& begin, std::string* message) {
  t.name = member.key;
  const JsonValue& v = member.value;
  if (v.kind != JsonKind::Object) return fail(message, t.name + ": entry is not an object");
  // Filled by position in kFieldNames, so 0, 1 and 2 below mean dtype, shape and data_offsets
  // whatever their order in the JSON.
  const JsonValue* fields[3] = {nullptr, nullptr, nullptr};
  constexpr std::string_view kFieldNames[3] = {"dtype", "shape", "data_offsets"};
  for (const JsonMember& m : v.members) {
    const auto* at = std::find(std::begin(kFieldNames), std::end(kFieldNames), m.key);
    if (at == std::end(kFieldNames)) return fail(message, t.name + ": unknown field " + m.key);
    const JsonValue*& slot = fields[at - std::begin(kFieldNames)];
    if (slot != nullptr) return fail(message, t.name + ": repeated field " + m.key);
    slot = &m.value;
  }
  for (int i = 0; i < 3; ++i) {
    if (fields[i] == nullptr) {
      return fail(message, t.name + ": missing field " + std::string(kFieldNames[i]));
    }
  }
  uint64_t end = 0;
  if (!read_dtype(*fields[0], t.name, t.dtype, message) || !read_shape(*fields[1], t, message) ||
      !read_offsets(*fields[2], t.name, begin, end, message)) {
    return false;
  }
  // These two tests come before the arithmetic: with begin <= end <= data.size(), end - begin
  // cannot wrap and the subspan below stays in range. Offsets count from the start of the data
  // area, not of the file.
  if (begin > end) return fail(message, t.name + ": data_offsets begin after they end");
  if (end > data.size()) {
    return fail(message, t.name + ": data_offsets end at " + std::to_string(end) +
                             ", past the data area of " + std::to_string(data.size()) +
                             " bytes (truncated file?)");
  }
  const uint64_t element_bytes = dtype_bytes(t.dtype);
  // Dividing first keeps the product from wrapping to a small number that could match the offsets.
  // F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so offsets [8, 32] fit and [8, 30] are refused.
  if (t.element_count > UINT64_MAX / element_bytes ||
      t.element_count * element_bytes != end - begin) {
    return fail(message, t.name + ": data_offsets hold " + std::to_string(end - begin) +
                             " bytes, the shape and dtype need " +
                             (t.element_count > UINT64_MAX / element_bytes
                                  ? std::string("more than 2^64")
                                  : std::to_string(t.element_count * element_bytes)));
  }
  t.bytes = data.subspan(begin, end - begin);
  return true;
}

bool metadata_ok(const JsonValue& v, std::string* message) {
  bool ok = v.kind == JsonKind::Object;
  for (const JsonMember& m : v.members) ok = ok && m.value.kind == JsonKind::String;
  return ok || fail(message, "__metadata__ is not an object of strings");
}

// No two non-empty regions share a byte. `regions` holds (begin, tensor index).
bool regions_disjoint(std::vector<std::pair<uint64_t, size_t>>& regions,
                      const std::vector<SafetensorsTensor>& tensors, std::string* message) {
  // In order of begin, a region needs comparing only with the last non-empty one, because the
  // regions before that end no later than it begins. [0, 16) and [16, 24) merely touch and pass;
  // [0, 16) and [12, 24) fail at 12 < 16.
  std::sort(regions.begin(), regions.end());
  const SafetensorsTensor* previous = nullptr;
  uint64_t previous_end = 0;
  for (const auto& [begin, index] : regions) {
    const SafetensorsTensor& t = tensors[index];
    // An empty tensor may carry an offset inside another's region. Skipping it leaves previous
    // alone, so the non-empty neighbours are still compared.
    if (t.bytes.empty()) continue;
    if (previous != nullptr && begin < previous_end) {
      return fail(message, t.name + ": data overlaps the data of " + previous->name);
    }
    previous = &t;
    previous_end = begin + t.bytes.size();
  }
  return true;
}

}  // namespace

uint64_t dtype_bytes(SafetensorsDtype dtype) { return dtype == SafetensorsDtype::F32 ? 4 : 2; }

std::optional<SafetensorsFile> read_safetensors(std::span<const uint8_t> file,
                                                std::string* message) {
  // Must come before load_u64 reads 8 bytes and before file.size() - 8, which would wrap for a
  // shorter file.
  if (file.size() < 8) {
    fail(message, "not a safetensors file: shorter than its 8-byte header length");
    return std::nullopt;
  }
  const uint64_t header_bytes = load_u64(file.data());
  // Written as a subtraction because header_bytes + 8 could wrap for a length near 2^64.
  if (header_bytes > file.size() - 8) {
    fail(message, "header length " + std::to_string(header_bytes) + " runs past the end of the " +
                      std::to_string(file.size()) + "-byte file");
    return std::nullopt;
  }
  if (header_bytes > kMaxSafetensorsHeaderBytes) {
    fail(message, "header length " + std::to_string(header_bytes) + " is above the limit of " +
                      std::to_string(kMaxSafetensorsHeaderBytes) + " bytes");
    return std::nullopt;
  }
  const std::string_view header(reinterpret_cast<const char*>(file.data() + 8), header_bytes);
  const std::span<const uint8_t> data = file.subspan(8 + header_bytes);
  const JsonValue root = parse_json(header);
  if (root.kind != JsonKind::Object) {
    fail(message, "the header is not a JSON object");
    return std::nullopt;
  }

  SafetensorsFile out;
  // Holds views of the keys in root, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  std::vector<std::pair<uint64_t, size_t>> regions;
  for (const JsonMember& m : root.members) {
    if (!seen.insert(m.key).second) {
      fail(message, m.key + ": appears twice in the header");
      return std::nullopt;
    }
    if (m.key == kMetadataKey) {
      if (!metadata_ok(m.value, message)) return std::nullopt;
      continue;
    }
    SafetensorsTensor t;
    uint64_t begin = 0;
    if (!read_entry(m, data, t, begin, message)) return std::nullopt;
    // An index stays valid when push_back moves the tensors, where a pointer would not. It is
    // taken before the push, so it is the position t is about to get.
    regions.emplace_back(begin, out.tensors.size());
    out.tensors.push_back(std::move(t));
  }
  if (!regions_disjoint(regions, out.tensors, message)) return std::nullopt;
  return out;
}

void tensor_values(const SafetensorsTensor& tensor, uint64_t first, uint64_t count, float* out) {
  // first counts elements, so it is scaled to bytes: element 10 of an F16 tensor starts at byte
  // 20. Alignment is not checked anywhere, so values are loaded from bytes and not through a cast
  // pointer.
  const uint8_t* p = tensor.bytes.data() + first * dtype_bytes(tensor.dtype);
  switch (tensor.dtype) {
    case SafetensorsDtype::F32:
      for (uint64_t i = 0; i < count; ++i) out[i] = load_f32(p + 4 * i);
      break;
    case SafetensorsDtype::F16:
      for (uint64_t i = 0; i < count; ++i) out[i] = half_to_float(load_u16(p + 2 * i));
      break;
    case SafetensorsDtype::BF16:
      for (uint64_t i = 0; i < count; ++i) out[i] = bfloat16_to_float(load_u16(p + 2 * i));
      break;
  }
}

}  // namespace brisel
