/*
 * Builds the pieces of a grounding context from raw texts and keeps them as members, so that the
 * context handed out later can refer to them.
 */
#include "grounding/repair_setup.h"

#include "conversation/context_text.h"
#include "json/json_parser.h"

namespace brisel {

// Members initialise in their declared order: `compiled` reads `tools`, and `grounding` reads
// `context_text` and `query`.
RepairSetup::RepairSetup(std::string_view tools_json, std::string_view context,
                         std::string_view q, std::optional<std::string_view> grounding_text)
    : tools(normalize_tools(minify_json(tools_json))),
      compiled(compile_tools(tools.text)),
      context_text(build_context_text(context)),
      query(q),
      grounding(grounding_text ? std::string(*grounding_text)
                               : build_grounding_base(context_text) + "\n" + query) {}

GroundingContext RepairSetup::context() const {
  GroundingContext cx;
  cx.query = query;
  cx.context_text = context_text;
  cx.grounding_text = grounding;
  cx.tools_json = tools.text;
  cx.compiled_schemas = &compiled;
  return cx;
}

}  // namespace brisel
