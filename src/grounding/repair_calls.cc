// The fixed order of the repair passes over a call list, the final de-duplication, and the
// restoration of the caller's declared names.

#include "grounding/repair_calls.h"

#include <algorithm>
#include <unordered_set>

#include "grounding/call_parts.h"
#include "grounding/dates.h"
#include "grounding/distances.h"
#include "grounding/exclusions.h"
#include "grounding/extreme_amounts.h"
#include "grounding/grounding_checks.h"
#include "grounding/joined_values.h"
#include "grounding/message_tail.h"
#include "grounding/names.h"
#include "grounding/number_words.h"
#include "grounding/place_names.h"
#include "grounding/places.h"
#include "grounding/polarity.h"
#include "grounding/repeated_calls.h"
#include "grounding/sibling_words.h"
#include "grounding/text_forms.h"
#include "grounding/times.h"
#include "grounding/tool_catalog.h"
#include "grounding/value_normalisation.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "json/json_writer.h"

namespace brisel {

namespace {

// Shared by every call of one repair: built once from the context.
struct RepairInputs {
  // Held by reference, so the context must outlive this struct; repair_calls keeps both for the
  // length of one repair.
  const GroundingContext& context;
  ToolCatalog catalog;
  std::vector<std::string> spans;
  // Drawn from the grounding text, the context text and the query together, whereas `padded` and
  // `spans` hold the query alone.
  std::string squashed;
  std::string padded;
  // False for a blank query. Passes that measure a call against the user's words are then skipped,
  // as they would have nothing to compare with.
  bool grounding_on = false;
};

void repair_string(JsonMember& m, const ParamInfo& info, const RepairInputs& in,
                   std::string_view tool) {
  std::string value = repair_phone(m.key, m.value.text, in.context.query);
  // The user's spacing comes back above; a declaration that asks for digits only has the last word.
  value = phone_digits_as_declared(m.key, value, info.description);
  // An enumerated value has to keep its declared spelling, so the quotation, place and casing
  // repairs are for free strings only.
  if (!info.enumerated) {
    value = repair_from_quotes(value, in.spans);
    if (is_location_key(m.key, info.description, tool_text(in.catalog, tool))) {
      value = clean_location_value(value, in.context.query);
    }
    if (!has_date_time_key_word(m.key)) value = shouted_copy(value, in.context.query);
    value = restore_casing(value, in.context.query, info.description);
    value = capitalise_title(m.key, value);
  }
  m.value.text = std::move(value);
}

// The per-argument rewrites; members that end up empty (or an e-mail without '@') and are
// optional disappear. Returns the keys of numbers converted from the user's unit.
std::vector<std::string> repair_arguments(JsonValue& arguments, const RepairInputs& in,
                                          std::string_view tool) {
  std::vector<std::string> converted;
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    const ParamInfo info = lookup_param(in.catalog, in.context.compiled_schemas, tool, m.key);
    const JsonKind kind = m.value.kind;
    if ((kind == JsonKind::String || kind == JsonKind::Array) && !info.enumerated &&
        is_mime_argument(m.key, info.description)) {
      normalise_mime(m.value);
    }
    if (kind == JsonKind::String) {
      repair_string(m, info, in, tool);
      // A required argument stays even when it is empty; dropping it would leave the call without
      // a parameter its tool demands.
      if (!info.required) {
        const std::string& v = m.value.text;
        if (v.empty()) continue;
        if (contains(lowercase(m.key), "mail") && !contains(v, "@")) continue;
      }
    } else if (kind == JsonKind::Number && !info.enumerated) {
      std::string text =
          convert_temperature(m.key, info.description, m.value.text, in.context.query);
      // The text comparison is how a conversion is noticed. The key is passed on to
      // drop_ungrounded_optionals, because the new number no longer reads as the user wrote it.
      if (text != m.value.text) converted.push_back(m.key);
      m.value.text = std::move(text);
    }
    // The member is moved from here, so it must not be read after this line; its key was copied
    // into `converted` beforehand.
    kept.push_back(std::move(m));
  }
  arguments.members = std::move(kept);
  return converted;
}

// Repairs one call on its own, in a fixed order: first the name, then whole-value repairs and
// checks, then the per-argument rewrites, and last the recovery of missing arguments. The flags
// are only ever raised here, so a doubt about one call survives the calls after it.
void repair_call(JsonValue& call, const RepairInputs& in, RepairFlags& flags) {
  const CallParts parts = call_parts(call);
  if (!parts) return;
  JsonValue* name = parts.name;
  JsonValue* arguments = parts.arguments;
  const GroundingContext& cx = in.context;
  const ToolSet* compiled = cx.compiled_schemas;
  repair_contact_name(*arguments, cx.query);
  // Must come before `tool` is copied: the later lookups go by that name, and a corrected name may
  // have other parameters.
  if (in.grounding_on) name->text = repair_tool_name(in.padded, in.catalog, name->text);
  const std::string tool = name->text;
  repair_polarity_arguments(*arguments, in.padded, in.catalog, compiled, tool);
  if (check_origin_destination(*arguments, in.catalog, tool)) flags.calls_doubtful = true;
  if (in.grounding_on) {
    complete_person_name(*arguments, cx.query);
    drop_calling_words(*arguments);  // after: "send" completed to "send Oliver" loses it
    complete_place_name(*arguments, cx.query, in.catalog, compiled, tool);
    snap_garbled_name_words(*arguments, cx.query);
    recover_named_person(*arguments, cx.query);
    repair_compound_numbers(*arguments, cx.query, compiled, tool);
    // The three checks see the values before repair_arguments rewrites them, so a converted
    // temperature, for instance, is judged by the number the model gave.
    if (check_enumerated_strings(*arguments, cx.query, in.padded, in.catalog, compiled, tool)) {
      flags.calls_doubtful = true;
    }
    if (check_free_strings(*arguments, in.squashed, in.catalog, compiled, tool)) {
      flags.calls_doubtful = true;
    }
    if (check_required_numbers(*arguments, in.squashed, cx.query, in.catalog, compiled, tool)) {
      flags.calls_doubtful = true;
    }
  }
  // Runs for a blank query as well, since steps such as the MIME normalisation and the digits-only
  // phone form do not depend on the user's words.
  const std::vector<std::string> converted = repair_arguments(*arguments, in, tool);
  if (in.grounding_on) {
    // Dropping comes before recovery. add_by_amount fills a number only when the argument is
    // absent, so one removed here can still be supplied from "by 5" below.
    drop_ungrounded_optionals(*arguments, cx.query, in.squashed, in.catalog, compiled, tool,
                              converted);
    recover_entity(*arguments, cx.query, in.squashed, in.catalog, compiled, tool);
    restore_defaults(*arguments, cx.query, in.squashed, in.catalog, compiled, tool);
    choose_enum_by_mention(*arguments, in.padded, in.catalog, compiled, tool);
    recover_pickup_dropoff(*arguments, cx.query, in.squashed, in.catalog, tool);
    add_by_amount(*arguments, cx.query, in.catalog, compiled, tool);
    add_said_distance(*arguments, cx.query, in.catalog, compiled, tool);
    repair_said_amount(*arguments, cx.query, compiled, tool);
  }
  // Last, so that numbers added or changed by the steps above pass through it too.
  format_floats(*arguments, in.catalog, tool);
}

// The compact text of `value` with every object's members in key order, so that calls that
// differ only in the order of their arguments compare equal. Below the readers' depth the rest
// is written as it stands.
void append_sorted_text(const JsonValue& value, std::string& out, int32_t depth) {
  // The depth limit also bounds the recursion, whatever the nesting of the value.
  if (depth >= kMaxJsonDepth || (value.kind != JsonKind::Object && value.kind != JsonKind::Array)) {
    to_json_text(value, out);
    return;
  }
  // Items keep their order, because two arrays with the same items in another order are different
  // values.
  if (value.kind == JsonKind::Array) {
    out += '[';
    for (size_t i = 0; i < value.items.size(); ++i) {
      if (i) out += ',';
      append_sorted_text(value.items[i], out, depth + 1);
    }
    out += ']';
    return;
  }
  // Sorting pointers leaves the value itself untouched. {"b":1,"a":2} comes out as {"a":2,"b":1},
  // the same text as for the other order.
  std::vector<const JsonMember*> order;
  order.reserve(value.members.size());
  for (const JsonMember& m : value.members) order.push_back(&m);
  // A stable sort keeps repeated keys in their written order, so the text does not depend on how
  // the sort treats ties.
  std::stable_sort(order.begin(), order.end(),
                   [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  out += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    append_json_string(order[i]->key, out);
    out += ':';
    append_sorted_text(order[i]->value, out, depth + 1);
  }
  out += '}';
}

// Keeps the first of every group of the same call: the same text once members are in key order
// (a host must not run one action twice because the model wrote its arguments in two orders).
void remove_duplicates(JsonValue& calls) {
  std::unordered_set<std::string> seen;
  std::vector<JsonValue> kept;
  kept.reserve(calls.items.size());
  for (JsonValue& call : calls.items) {
    std::string text;
    append_sorted_text(call, text, 0);
    // The sorted text serves only for comparison; the call that is kept goes out with its own
    // member order.
    if (seen.insert(std::move(text)).second) kept.push_back(std::move(call));
  }
  calls.items = std::move(kept);
}

// Path and key must both match, because the same key may be renamed at one level and not at
// another. A null result means the key stays as it is.
const PropertyRename* find_rename(const ToolEntry& entry, const std::vector<std::string>& path,
                                  std::string_view key) {
  for (const PropertyRename& r : entry.renames) {
    if (r.path == path && r.name == key) return &r;
  }
  return nullptr;
}

// Depth is bounded by the parser's nesting limit on the text the value came from.
void restore_keys(JsonValue& value, const ToolEntry& entry, std::vector<std::string>& path) {
  if (value.kind == JsonKind::Array) {
    // An array adds nothing to the path: in {"stops":[{"x":1}]} the key "x" is looked up under the
    // path "stops".
    for (JsonValue& item : value.items) restore_keys(item, entry, path);
    return;
  }
  if (value.kind != JsonKind::Object) return;
  for (JsonMember& m : value.members) {
    // Saved before the rename, because the paths of deeper keys are matched against the names as
    // they came in, not the restored ones.
    std::string original = m.key;
    if (const PropertyRename* r = find_rename(entry, path, m.key)) m.key = r->declared_name;
    path.push_back(std::move(original));
    restore_keys(m.value, entry, path);
    // Restores the parent's path for the next sibling.
    path.pop_back();
  }
}

}  // namespace

std::string repair_calls(std::string_view calls_text, const GroundingContext& context,
                         RepairFlags& flags) {
  JsonValue calls = parse_json(calls_text);
  // Text that does not yield a non-empty array is returned byte for byte, not written out again.
  if (calls.kind != JsonKind::Array || calls.items.empty()) return std::string(calls_text);

  // The initialisers follow the field order of RepairInputs, with the catalog and the query forms
  // built once for all calls.
  RepairInputs in{
      context,
      build_catalog(context.tools_json),
      quoted_spans(context.query),
      squashed_grounding_text(context.grounding_text, context.context_text, context.query),
      padded_text(context.query),
      !trim_blanks(context.query).empty()};

  // Merging changes the number of calls, so it precedes the loop and the merged call is repaired
  // once, as a whole.
  merge_split_locations(calls, context.query, in.catalog, context.compiled_schemas);
  for (JsonValue& call : calls.items) {
    // An element that is not an object is skipped here but stays in the list.
    if (call.kind == JsonKind::Object) repair_call(call, in, flags);
  }
  if (in.grounding_on) {
    // These passes take the whole list, and run once the single calls have their repaired names
    // and values.
    split_joined_values(calls, context.query, in.catalog, context.compiled_schemas);
    extend_message_tails(calls, context.query, in.catalog, context.compiled_schemas);
    extend_cut_sentences(calls, context.query, in.catalog, context.compiled_schemas);
    drop_closing_courtesies(calls, context.query, in.catalog, context.compiled_schemas);
    drop_manner_words(calls, context.query, in.catalog, context.compiled_schemas);
    trim_sibling_tails(calls, context.query, in.catalog, context.compiled_schemas);
    drop_sibling_heads(calls, context.query);
    drop_title_dates(calls, context.query);
    cut_at_other_calls(calls, context.query, in.catalog, context.compiled_schemas);
    // The three results are stored first on purpose: joined directly with ||, a hit in
    // apply_exclusions would keep apply_negations from running on the calls.
    const bool excluded = apply_exclusions(calls, context.query);
    const bool negated = apply_negations(calls, context.query);
    const bool reported = has_reported_speech(context.query);
    if (excluded || negated || reported) {
      flags.calls_doubtful = true;
      flags.calls_contradicted = true;
    }
  }
  // Without a reference day in the context, relative dates have no anchor, and apply_dates is not
  // run.
  if (const std::optional<int64_t> today = reference_day(context.context_text)) {
    apply_dates(calls, context.query, *today);
  }
  apply_times(calls, context.query);
  if (in.grounding_on) {
    drop_garbled_repeats(calls, in.squashed, context.query, in.catalog, context.compiled_schemas);
  }
  // Comes after the rewriting passes, since two calls that began with different values may have
  // become the same.
  remove_duplicates(calls);
  std::string out;
  to_json_text(calls, out);
  return out;
}

std::string restore_declared_names(std::string_view calls_text,
                                   const std::vector<ToolEntry>& tool_entries) {
  // Without entries there is nothing to restore, and the text goes back without being parsed.
  if (tool_entries.empty()) return std::string(calls_text);
  JsonValue calls = parse_json(calls_text);
  if (calls.kind != JsonKind::Array) return std::string(calls_text);
  for (JsonValue& call : calls.items) {
    JsonValue* name = find_member(call, "name");
    if (name == nullptr || name->kind != JsonKind::String) continue;
    const ToolEntry* entry = nullptr;
    // The first entry with a matching name wins; a call to an unknown tool keeps both its name and
    // its keys.
    for (const ToolEntry& e : tool_entries) {
      if (e.name == name->text) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) continue;
    name->text = entry->declared_name;
    if (JsonValue* arguments = find_member(call, "arguments")) {
      // The path starts empty at the arguments object, so a top-level key matches a rename whose
      // path is empty.
      std::vector<std::string> path;
      restore_keys(*arguments, *entry, path);
    }
  }
  std::string out;
  to_json_text(calls, out);
  return out;
}

}  // namespace brisel
