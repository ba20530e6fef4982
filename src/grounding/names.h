#pragma once
// Person names and named things: first/last name repair and the recovery of a required
// thing-naming argument from the object phrase of the request.

#include <string>
#include <string_view>

#include "grounding/tool_catalog.h"
#include "json/json_value.h"
#include "schema/tool_schema.h"

namespace brisel {

// Leading honorifics ("Dr.", "Mrs", ...) removed; words joined by single spaces.
std::string strip_honorifics(std::string_view text);

// Splits and completes first and last name arguments from each other and from the request.
void repair_contact_name(JsonValue& arguments, std::string_view query);

// A person's name the model cut to its first word ("Sofia" for "call Sofia Leehouckskyx")
// gets the capitalised word that follows it in the request, as a missing surname does.
// Only for arguments that hold a whole name (a key "name", "full_name" or one with a part
// "contact", "recipient" or "person"). In a request written in capitals, the next word only
// where the clause ends after it ("PHONE AZTLAN HADDAD AND ...").
void complete_person_name(JsonValue& arguments, std::string_view query);

// Whether an argument holds a whole person's name (the keys above).
bool holds_person_name(std::string_view key);

// A person's name that is no name ("a", "a text", "them": the model took the words around
// it) becomes the request's one run of capitalised words that no sentence starts with and no
// other argument holds ("Hunter" in "could you message Hunter? tell them ..."); not in a
// request written in capitals.
void recover_named_person(JsonValue& arguments, std::string_view query);

// A word of a person's or a place's name that the request never says, but that ends as one
// of the request's capitalised words ends ("Yobhan" for "Siobhan", "moreomfield" for
// "Bloomfield": the model garbled the first pieces of a copy), becomes that word.
void snap_garbled_name_words(JsonValue& arguments, std::string_view query);

// A person's name that took the request's words around it ("dial Isabella", "Ines up" for
// "ring Ines up") loses a leading calling verb and a trailing particle, when a word is left.
void drop_calling_words(JsonValue& arguments);

// The request's words left after fillers, command verbs and the tool's own words are removed,
// when they form exactly one group of at most four words; otherwise empty. `tool` may be null.
std::string object_phrase(std::string_view query, const CatalogTool* tool);

// Replaces a required thing-naming argument the user never said by the object phrase.
void recover_entity(JsonValue& arguments, std::string_view query,
                    std::string_view squashed_grounding, const ToolCatalog& catalog,
                    const ToolSet* compiled, std::string_view tool_name);

}  // namespace brisel
