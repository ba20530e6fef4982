// brisel repair: runs the call repair on a call list as if the model had written it, so an
// app developer can see why a call was changed or held back.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_commands.h"
#include "cli/file_io.h"
#include "conversation/context_text.h"
#include "conversation/tool_declarations.h"
#include "grounding/exclusions.h"
#include "grounding/repair_calls.h"
#include "grounding/repair_setup.h"
#include "grounding/ungrounded_report.h"
#include "json/json_parser.h"
#include "json/json_syntax.h"
#include "schema/tool_schema.h"

namespace brisel {
namespace {

// Prepares tools, context, query and grounding in one RepairSetup and passes the call list through
// repair_calls, which returns the new text and sets two flags. The restored names and the
// ungrounded list are both derived from that repaired text, not from the argument as typed, while
// negation is judged from the query alone. The result is gathered in one string and printed at the
// end, so a usage or file error leaves standard output empty.
constexpr const char* kRepairUsage =
    "usage: brisel repair --tools FILE --query TEXT [--context TEXT] [--grounding TEXT] "
    "CALLS_JSON\n"
    "  --tools FILE      tool declarations as brisel_init takes them\n"
    "  --query TEXT      the user's input the calls answer\n"
    "  --context TEXT    the context argument of brisel_init (JSON object or free text)\n"
    "  --grounding TEXT  the conversation so far; default: the context without its date\n"
    "                    stamps, a newline, and the query\n"
    "prints {\"calls\",\"restored\",\"calls_doubtful\",\"calls_contradicted\",\"ungrounded\","
    "\"negation\"}\n";

// The optional fields tell "not given" from empty: --query "" is accepted, while leaving the query
// out is a usage error.
struct RepairArgs {
  std::string tools_path;
  std::optional<std::string> query;
  std::string context;
  std::optional<std::string> grounding;
  std::optional<std::string> calls;
};

// An option takes the next argument whatever it looks like, even one starting with "--". A
// repeated option keeps its last value, but a second call list is refused.
bool parse_args(const std::vector<std::string>& args, RepairArgs& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--tools" && has_value) {
      out.tools_path = args[++i];
    } else if (a == "--query" && has_value) {
      out.query = args[++i];
    } else if (a == "--context" && has_value) {
      out.context = args[++i];
    } else if (a == "--grounding" && has_value) {
      out.grounding = args[++i];
    } else if (a.starts_with("--") || out.calls.has_value()) {
      return false;
    } else {
      out.calls = a;
    }
  }
  return !out.tools_path.empty() && out.query.has_value() && out.calls.has_value();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

int run_repair(const std::vector<std::string>& args) {
  // Help counts only as the sole argument; beside others it may be a value, as in --query --help.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kRepairUsage, stdout);
    return 0;
  }
  RepairArgs a;
  if (!parse_args(args, a)) {
    std::fputs(kRepairUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  if (!read_file_or_report(a.tools_path, bytes)) {
    return 1;
  }
  // The same preparation as brisel_init: minified, normalized, compiled.
  const RepairSetup inputs(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), a.context,
      *a.query, a.grounding);
  RepairFlags flags;
  const std::string repaired = repair_calls(*a.calls, inputs.context(), flags);
  const std::string restored = restore_declared_names(repaired, inputs.tools.entries);

  std::string out = "{\"calls\":";
  // Written as a JSON string rather than nested JSON, so the output line stays valid whatever the
  // repaired text holds.
  append_json_string(repaired, out);
  out += ",\"restored\":";
  append_json_string(restored, out);
  out += ",\"calls_doubtful\":";
  out += bool_text(flags.calls_doubtful);
  out += ",\"calls_contradicted\":";
  out += bool_text(flags.calls_contradicted);
  out += ",\"ungrounded\":[";
  // Takes the repaired text, not the restored one, because the compiled tools go by normalized
  // names.
  const std::vector<std::string> entries = ungrounded_arguments(repaired, inputs.grounding, &inputs.compiled);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(entries[i], out);
  }
  out += "],\"negation\":";
  out += bool_text(query_is_negated(*a.query));
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Doubtful or contradicted calls also exit with 0; a script has to read the printed fields.
  return 0;
}

}  // namespace brisel
