// Compiles a schema into SchemaNodes: first each document is scanned for its resources (`$id`,
// `id`) and anchors, so a reference can name any of them; then nodes are built from the root,
// following references as they are met. Each JSON value becomes at most one node, so cycles of
// references close on nodes already built.

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/json/json.hpp"
#include "base/json/json_number_texts.hpp"
#include "base/schema/schema_node.hpp"
#include "base/schema/schema_uri.hpp"

namespace base {

namespace {

// The drafts are compared by the numeric value of their enumerators, so SchemaDraft has to stay
// declared from oldest to newest; the version gates in this file rest on that order.
bool at_least(SchemaDraft draft, SchemaDraft since) {
  return static_cast<int>(draft) >= static_cast<int>(since);
}

// Checked in compile() against depth_: 256 nested calls may be open at once, and the next one is
// refused with an error naming the spot.
constexpr std::size_t kMaxCompileDepth = 256;

// Vocabularies a meta-schema may leave out; the core keywords always apply.
constexpr std::uint8_t kVocabApplicator = 1;
constexpr std::uint8_t kVocabValidation = 2;
constexpr std::uint8_t kVocabUnevaluated = 4;
// No keyword maps to this bit, so it switches nothing on or off. It exists to be different from
// kVocabUnknown, so that a required core or format vocabulary is not rejected as unknown.
constexpr std::uint8_t kVocabAnnotation = 8;
// Being 0, an unknown vocabulary adds nothing when it is or-ed into a mask.
constexpr std::uint8_t kVocabUnknown = 0;
// With all bits set, any keyword's vocabulary test passes; used wherever no `$vocabulary` has
// narrowed the choice.
constexpr std::uint8_t kAllVocabularies = 0xff;

// What a `$schema` value comes down to: the rules to read keywords by, and the mask of
// vocabularies in force.
struct Dialect {
  SchemaDraft draft = SchemaDraft::draft2020_12;
  std::uint8_t vocabularies = kAllVocabularies;
};

// The vocabulary of a keyword that a meta-schema may switch off; 0 for those always on.
std::uint8_t keyword_vocabulary(std::string_view key) {
  // Keywords missing from both lists, such as `$ref`, `$defs` and `dependencies`, fall through to
  // 0 and stay in force under any mask. A newly supported keyword that a meta-schema should be
  // able to switch off has to be listed here.
  static constexpr std::string_view kValidation[] = {
      "type",
      "enum",
      "const",
      "multipleOf",
      "maximum",
      "minimum",
      "exclusiveMaximum",
      "exclusiveMinimum",
      "maxLength",
      "minLength",
      "pattern",
      "maxItems",
      "minItems",
      "uniqueItems",
      "maxContains",
      "minContains",
      "maxProperties",
      "minProperties",
      "required",
      "dependentRequired",
  };
  static constexpr std::string_view kApplicator[] = {
      "prefixItems",
      "items",
      "contains",
      "additionalProperties",
      "properties",
      "patternProperties",
      "dependentSchemas",
      "propertyNames",
      "if",
      "then",
      "else",
      "allOf",
      "anyOf",
      "oneOf",
      "not",
      "additionalItems",
  };
  for (const std::string_view name : kValidation) {
    if (name == key) return kVocabValidation;
  }
  for (const std::string_view name : kApplicator) {
    if (name == key) return kVocabApplicator;
  }
  if (key == "unevaluatedItems" || key == "unevaluatedProperties") return kVocabUnevaluated;
  return 0;
}

// One loaded document: the schema itself or a registered one.
struct Document {
  // Places, nodes and resources refer to values by address, so the document must stay alive and
  // unmodified; this pointer shares ownership with the copy kept in the compiled data.
  std::shared_ptr<const Json> json;
  std::string prefix;  // what locations inside it start with: "" or "{uri}#"
};

// A schema resource found by the scan.
struct ScanResource {
  // The base that references and nested ids inside this resource are resolved against, so it must
  // be final before the resource's children are scanned.
  std::string uri;
  std::uint8_t vocabularies = 0;  // kVocab* bits
  // Also serves as an identity check: a value whose address equals this one is the resource's own
  // root.
  const Json* root = nullptr;
  std::map<std::string, const Json*, std::less<>> anchors;
  // Kept apart from `anchors` because compiled_resource() compiles each of these, whether or not a
  // reference names it.
  std::map<std::string, const Json*, std::less<>> dynamic_anchors;
  // Null until compiled_resource() first meets this resource; from then on the one SchemaResource
  // that its nodes share.
  SchemaResource* compiled = nullptr;
};

// Where a JSON value sits: its resource (the base URI of its references), its draft, and its
// JSON pointer within its document.
struct Place {
  // A nested schema with its own id has a different resource from its parent, while the pointer
  // keeps counting from the document's root.
  ScanResource* resource = nullptr;
  SchemaDraft draft = SchemaDraft::draft2020_12;
  std::string pointer;
  const Document* document = nullptr;
};

struct TypeName {
  std::string_view name;
  std::uint8_t bit;
};

// Searched in order by compile_types(), which ors the matching bits together, so each name needs a
// bit of its own.
constexpr TypeName kTypeNames[] = {
    {"null", kTypeNull},       {"boolean", kTypeBoolean}, {"object", kTypeObject},
    {"array", kTypeArray},     {"number", kTypeNumber},   {"string", kTypeString},
    {"integer", kTypeInteger},
};

// Works on a copy, so one parent pointer can serve for several children in a loop.
std::string child_pointer(std::string_view pointer, std::string_view token) {
  std::string out(pointer);
  append_pointer_token(out, token);
  return out;
}

class Compiler {
 public:
  // Both arguments are held by reference and must outlive the compiler. The results go into
  // `data`, which the finished nodes need long after the compiler is gone.
  Compiler(const SchemaCompileOptions& options, CompiledSchemaData& data)
      : options_(options), data_(data) {}

  // Works on a private copy of the schema, since the compiled nodes keep pointers into the JSON
  // and the caller's value may change or go away. A null from either step means that fail() has
  // already filled `error_`.
  std::expected<const SchemaNode*, SchemaCompileError> run(const Json& schema) {
    auto root_json = std::make_shared<const Json>(schema);
    if (options_.number_texts != nullptr) {
      // The texts must be keyed by addresses in the copy, not in the caller's value, so this comes
      // after the copy is made and before the pointer is moved away. Numbers in registered
      // documents get no entry.
      number_texts_ = number_texts_by_address(*root_json, *options_.number_texts);
    }
    ScanResource* resource = add_document(std::move(root_json), options_.base_uri, false);
    if (resource == nullptr) return std::unexpected(std::move(error_));
    // The scan has placed the root by now, so the lookup cannot miss; its draft is the declared
    // one or the default from the options.
    data_.draft = places_.at(resource->root).draft;
    const SchemaNode* root = compile(*resource->root);
    if (root == nullptr) return std::unexpected(std::move(error_));
    return root;
  }

 private:
  // Returns false so that a bool method can write `return fail(...)`. Methods that return a
  // pointer or an optional must return their own empty value after calling it. A later call
  // replaces the earlier error.
  bool fail(std::string location, std::string cause) {
    error_ = SchemaCompileError{std::move(location), std::move(cause)};
    return false;
  }

  // The draft a `$schema` value names, following registered meta-schemas to the draft they are
  // written in; the first of them that lists its `$vocabulary` decides which keywords apply.
  std::optional<Dialect> dialect_of(const Json& value, const std::string& location) {
    const Json* schema_uri = &value;
    std::optional<std::uint8_t> vocabularies;
    // The limit ends a chain of meta-schemas that refer to each other in a circle. A custom
    // meta-schema written in 2020-12 takes two rounds: the first finds it in the registry, the
    // second recognises the draft's URI.
    for (int hops = 0; hops < 8; ++hops) {
      if (!schema_uri->is_string()) {
        fail(location, "`$schema` must be a string");
        return std::nullopt;
      }
      const std::string& uri = schema_uri->get_ref<const std::string&>();
      if (const std::optional<SchemaDraft> draft = schema_draft_of_uri(uri)) {
        // When `$schema` names a draft directly, no list was read and all keywords apply.
        std::uint8_t enabled = vocabularies.value_or(kAllVocabularies);
        // 2019-09 keeps the unevaluated keywords in its applicator vocabulary.
        if (*draft == SchemaDraft::draft2019_09 && (enabled & kVocabApplicator) != 0) {
          // For example, a mask of 3 (applicator and validation) becomes 7.
          enabled |= kVocabUnevaluated;
        }
        return Dialect{*draft, enabled};
      }
      const Json* meta = options_.registry ? options_.registry->find(uri) : nullptr;
      // A registered meta-schema without its own `$schema` gives no next step to follow, so it is
      // reported like an unknown one. This check also makes the const `[]` lookup at the end of
      // the loop valid, as that needs the key to exist.
      if (meta == nullptr || !meta->is_object() || !meta->contains("$schema")) {
        fail(location, fmt::format("unsupported `$schema` `{}`: the drafts known are draft-04, "
                                   "draft-06, draft-07, 2019-09 and 2020-12",
                                   uri));
        return std::nullopt;
      }
      // Testing `!vocabularies` lets the meta-schema nearest to the schema win; lists further
      // along the chain are ignored.
      if (const auto listed = meta->find("$vocabulary");
          !vocabularies && listed != meta->end() && listed->is_object()) {
        // Set to 0 before reading the entries, so an empty list counts as a choice too and
        // switches off the keywords that belong to a vocabulary.
        vocabularies = 0;
        for (const auto& [name, required] : listed->items()) {
          const std::uint8_t bit = vocabulary_bit(name);
          // An unknown vocabulary listed with `false` is tolerated, and its keywords are simply
          // ignored. With `true` the schema's meaning depends on rules that cannot be applied
          // here, so compiling stops.
          if (bit == kVocabUnknown && required == Json(true)) {
            fail(location, fmt::format("the meta-schema `{}` requires the vocabulary `{}`, which "
                                       "this validator does not know",
                                       uri, name));
            return std::nullopt;
          }
          *vocabularies |= bit;
        }
      }
      schema_uri = &(*meta)["$schema"];
    }
    fail(location, "`$schema` names a chain of meta-schemas that never reaches a known draft");
    return std::nullopt;
  }

  // The vocabulary a `$vocabulary` URI names, by its last segment under "/vocab/".
  static std::uint8_t vocabulary_bit(std::string_view uri) {
    // The whole prefix must match, so a foreign vocabulary that happens to end in `validation`
    // stays unknown. A URI ending in `2020-12/vocab/validation` gives 2.
    static constexpr std::string_view kOfficial[] = {
        "https://json-schema.org/draft/2019-09/vocab/",
        "https://json-schema.org/draft/2020-12/vocab/",
    };
    for (const std::string_view prefix : kOfficial) {
      if (!uri.starts_with(prefix)) continue;
      const std::string_view name = uri.substr(prefix.size());
      if (name == "applicator") return kVocabApplicator;
      if (name == "validation") return kVocabValidation;
      if (name == "unevaluated") return kVocabUnevaluated;
      // Keywords of the rest are annotations or core, which always apply.
      if (name == "core" || name == "meta-data" || name == "format" ||
          name == "format-annotation" || name == "format-assertion" || name == "content") {
        return kVocabAnnotation;
      }
    }
    return kVocabUnknown;
  }

  // Resources are held through unique_ptr, so the raw pointers handed out here survive growth of
  // the vector. emplace leaves an existing entry alone: if two resources claim one URI, lookups
  // keep finding the first.
  ScanResource* new_resource(std::string uri, const Json* root) {
    resources_.push_back(std::make_unique<ScanResource>());
    ScanResource* resource = resources_.back().get();
    resource->uri = std::move(uri);
    resource->root = root;
    resources_by_uri_.emplace(resource->uri, resource);
    return resource;
  }

  // Loads a document under `uri` and scans it; null (with `error_` set) when its `$schema` is
  // not usable.
  ScanResource* add_document(std::shared_ptr<const Json> json, std::string_view uri,
                             bool registered) {
    // Allocated separately because each Place keeps a pointer to its Document, which must not move
    // when more documents are added.
    documents_.push_back(std::make_unique<Document>());
    Document* document = documents_.back().get();
    document->json = json;
    // The root schema's locations are bare pointers such as `/properties/a`; those in a registered
    // document read as `uri#/properties/a`, so an error tells which document it is in.
    document->prefix = registered ? std::string(uri) + "#" : std::string();
    // The compiled data shares ownership, since its nodes point into this JSON after the compiler
    // has been destroyed.
    data_.documents.push_back(json);
    const Json& root = *json;
    // The default draft holds for a document that does not say what it is written in, which
    // includes a boolean schema.
    Dialect dialect{options_.default_draft, kAllVocabularies};
    if (root.is_object() && root.contains("$schema")) {
      const std::optional<Dialect> declared =
          dialect_of(root["$schema"], document->prefix + "/$schema");
      if (!declared) return nullptr;
      dialect = *declared;
    }
    const SchemaDraft draft = dialect.draft;
    // Registered under the retrieval URI first, then under its own id below. Both have to happen
    // before the scan, because nested ids resolve against the final `uri`.
    ScanResource* resource = new_resource(std::string(split_fragment(uri).without_fragment), &root);
    resource->vocabularies = dialect.vocabularies;
    if (const std::optional<std::string> id = own_id(root, draft)) {
      // The document's `$id` is its canonical name; the URI it was found under stays an alias.
      resource->uri = resolve_uri(resource->uri, *id);
      resources_by_uri_.emplace(resource->uri, resource);
    }
    scan(root, resource, draft, "", *document);
    return resource;
  }

  // The `$id` (or draft-04 `id`) of a schema object that opens a new resource: with any
  // fragment removed; none for a plain-name `$id` of the older drafts, which is only an anchor.
  static std::optional<std::string> own_id(const Json& value, SchemaDraft draft) {
    if (!value.is_object()) return std::nullopt;
    // In the older drafts `$ref` hides its sibling keywords, so an id beside it does not open a
    // resource.
    if (!at_least(draft, SchemaDraft::draft2019_09) && value.contains("$ref")) return std::nullopt;
    const auto found = value.find(draft == SchemaDraft::draft4 ? "id" : "$id");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    const std::string_view id = found->get_ref<const std::string&>();
    const std::string_view base = split_fragment(id).without_fragment;
    // `#node` has nothing before the fragment and yields none, while `tree.json#` yields
    // `tree.json`.
    if (base.empty()) return std::nullopt;
    return std::string(base);
  }

  void scan(const Json& value, ScanResource* resource, SchemaDraft draft, std::string pointer,
            const Document& document) {
    // The first place given to a value stands. This also lets resolve() and sub() start a scan
    // late without placing anything twice.
    if (places_.contains(&value)) return;
    // A resource's root is left out because add_document() has already applied its id; applying it
    // again would open a second resource for the same value.
    if (value.is_object() && &value != resource->root) {
      // The id is looked up by the rules of the surrounding draft, as the value's own `$schema` is
      // not read until an id is found.
      if (const std::optional<std::string> id = own_id(value, draft)) {
        std::uint8_t vocabularies = resource->vocabularies;
        // An embedded resource may switch to another draft, and then starts with all vocabularies.
        // A `$schema` that is not the URI of a known draft is passed over here, and the
        // surrounding draft and vocabularies carry on.
        if (const auto schema = value.find("$schema"); schema != value.end()) {
          if (const auto declared = schema->is_string()
                                        ? schema_draft_of_uri(schema->get_ref<const std::string&>())
                                        : std::nullopt) {
            draft = *declared;
            vocabularies = kAllVocabularies;
          }
        }
        resource = new_resource(resolve_uri(resource->uri, *id), &value);
        resource->vocabularies = vocabularies;
      }
    }
    // Recorded for values of any type, even a number where a schema belongs, so that compile() can
    // look up the place and report the fault there.
    places_.emplace(&value, Place{resource, draft, pointer, &document});
    if (!value.is_object()) return;
    if (!at_least(draft, SchemaDraft::draft2019_09)) {
      const auto id = value.find(draft == SchemaDraft::draft4 ? "id" : "$id");
      if (id != value.end() && id->is_string() && !value.contains("$ref")) {
        const SplitUri split = split_fragment(id->get_ref<const std::string&>());
        // `#node` defines the anchor `node`. A bare `#` names no anchor, and `#/definitions/a` is
        // a JSON pointer, so both are skipped.
        if (split.fragment && !split.fragment->empty() && !split.fragment->starts_with('/')) {
          resource->anchors.emplace(std::string(*split.fragment), &value);
        }
      }
      // The siblings of an older `$ref` do not count, so they are not searched for ids or anchors.
      // A reference that points into them is still served, by the late scan in resolve().
      if (value.contains("$ref")) return;
    } else {
      if (const auto anchor = value.find("$anchor"); anchor != value.end() && anchor->is_string()) {
        resource->anchors.emplace(anchor->get<std::string>(), &value);
      }
      if (draft == SchemaDraft::draft2020_12) {
        const auto anchor = value.find("$dynamicAnchor");
        if (anchor != value.end() && anchor->is_string()) {
          // Entered in both maps: an ordinary `$ref` can name it like an `$anchor`, and the second
          // map marks it as a target that can be chosen during validation.
          resource->anchors.emplace(anchor->get<std::string>(), &value);
          resource->dynamic_anchors.emplace(anchor->get<std::string>(), &value);
        }
      }
    }
    // Descends through keywords that hold schemas and nothing else, so an object inside `enum` or
    // `const` that contains `$id` is not mistaken for a resource. Vocabularies play no part:
    // keywords that are switched off are still searched for anchors.
    for (const auto& [key, child] : value.items()) {
      const SubschemaShape shape = subschema_shape(key, draft, child);
      if (shape == SubschemaShape::none) continue;
      const std::string at = child_pointer(pointer, key);
      if (shape == SubschemaShape::single) {
        // `resource` and `draft` may have been replaced above, so children inherit those of the
        // nearest enclosing resource.
        scan(child, resource, draft, at, document);
      } else if (shape == SubschemaShape::list && child.is_array()) {
        for (std::size_t i = 0; i < child.size(); ++i) {
          scan(child[i], resource, draft, child_pointer(at, std::to_string(i)), document);
        }
      } else if (shape == SubschemaShape::map && child.is_object()) {
        for (const auto& [name, member] : child.items()) {
          // In `dependencies` an array lists property names and is not a schema.
          if (key == "dependencies" && member.is_array()) continue;
          scan(member, resource, draft, child_pointer(at, name), document);
        }
      }
    }
  }

  // How a keyword holds its subschemas: as its value, in an array, or as the members of an object.
  enum class SubschemaShape { none, single, list, map };

  // Has to agree with compile_keywords() about which keywords hold schemas in which draft. One
  // missing here would still compile, since sub() scans late, but its ids and anchors would be
  // unknown to references resolved before that.
  static SubschemaShape subschema_shape(std::string_view key, SchemaDraft draft,
                                        const Json& child) {
    const bool v6 = at_least(draft, SchemaDraft::draft6);
    const bool v7 = at_least(draft, SchemaDraft::draft7);
    const bool v2019 = at_least(draft, SchemaDraft::draft2019_09);
    const bool v2020 = draft == SchemaDraft::draft2020_12;
    if (key == "additionalProperties" || key == "not") return SubschemaShape::single;
    if ((key == "propertyNames" || key == "contains") && v6) return SubschemaShape::single;
    if ((key == "if" || key == "then" || key == "else") && v7) return SubschemaShape::single;
    if ((key == "unevaluatedProperties" || key == "unevaluatedItems" || key == "contentSchema") &&
        v2019) {
      return SubschemaShape::single;
    }
    if (key == "additionalItems" && !v2020) return SubschemaShape::single;
    if (key == "items") {
      // The form depends on the value as well: an array before 2020-12 is a tuple with one schema
      // per position, anything else is taken as one schema.
      return child.is_array() && !v2020 ? SubschemaShape::list : SubschemaShape::single;
    }
    if (key == "allOf" || key == "anyOf" || key == "oneOf") return SubschemaShape::list;
    if (key == "prefixItems" && v2020) return SubschemaShape::list;
    if (key == "properties" || key == "patternProperties") return SubschemaShape::map;
    if (key == "definitions" || (key == "$defs" && v2019)) return SubschemaShape::map;
    if (key == "dependencies") return SubschemaShape::map;
    if (key == "dependentSchemas" && v2019) return SubschemaShape::map;
    return SubschemaShape::none;
  }

  // The resource known under `uri`, loading a registered document when needed.
  ScanResource* find_resource(std::string_view uri) {
    // Expects the URI without its fragment. Aliases are in the same map, so a document answers to
    // the URI it was registered under and to its own id.
    if (const auto found = resources_by_uri_.find(std::string(uri));
        found != resources_by_uri_.end()) {
      return found->second;
    }
    if (options_.registry == nullptr) return nullptr;
    const auto& documents = options_.registry->documents();
    if (const auto document = documents.find(uri); document != documents.end()) {
      // Marked as loaded before the attempt, so a document is scanned at most once. If it was
      // tried before and the URI is still not in the map, another attempt would not help.
      if (loaded_.insert(document->first).second) {
        return add_document(document->second, document->first, true);
      }
      return nullptr;
    }
    // The URI may name a resource embedded in a registered document not loaded yet.
    for (const auto& [name, json] : documents) {
      // Loads one document after another until the URI turns up, and what was loaded on the way
      // stays known. A URI that nobody defines therefore costs a scan of the whole registry, but
      // just once. A document with an unusable `$schema` ends the search with its own error.
      if (!loaded_.insert(name).second) continue;
      if (add_document(json, name, true) == nullptr) return nullptr;
      if (const auto found = resources_by_uri_.find(std::string(uri));
          found != resources_by_uri_.end()) {
        return found->second;
      }
    }
    return nullptr;
  }

  // The value a reference names, and its place. Null (with `error_` set) when nothing answers.
  const Json* resolve(std::string_view reference, const Place& from, const std::string& location,
                      Place& target_place) {
    // The base is that of the enclosing resource, not of the document, so the same `#/$defs/a` can
    // mean different things inside and outside an embedded schema.
    const std::string full = resolve_uri(from.resource->uri, reference);
    const SplitUri split = split_fragment(full);
    ScanResource* resource = find_resource(split.without_fragment);
    if (resource == nullptr) {
      // find_resource() returns null both for an unknown URI and for a document that failed to
      // load. In the second case `error_` already holds the real cause, which must not be
      // overwritten.
      if (error_.cause.empty()) {
        fail(location, fmt::format("cannot resolve reference `{}`: no schema is known as `{}` "
                                   "(documents are never fetched; register it)",
                                   reference, split.without_fragment));
      }
      return nullptr;
    }
    const Json* target = resource->root;
    target_place = places_.at(target);
    // Neither `tree.json` nor `tree.json#` has a fragment to follow; both mean the resource's
    // root.
    if (!split.fragment || split.fragment->empty()) return target;
    // Decoded once, before the pointer is split into tokens.
    const std::optional<std::string> fragment = percent_decode(*split.fragment);
    if (!fragment) {
      fail(location, fmt::format("reference `{}` has a malformed percent escape", reference));
      return nullptr;
    }
    // A fragment is a JSON pointer if it starts with a slash, and otherwise the name of an anchor
    // in this one resource.
    if (!fragment->starts_with('/')) {
      const auto anchor = resource->anchors.find(*fragment);
      if (anchor == resource->anchors.end()) {
        fail(location, fmt::format("cannot resolve reference `{}`: `{}` has no anchor `{}`",
                                   reference, resource->uri, *fragment));
        return nullptr;
      }
      target_place = places_.at(anchor->second);
      return anchor->second;
    }
    // Walks the pointer from the resource's root, one token a round. `next` stays null for a
    // malformed token, a missing member, a bad index, or a value that has no children, so all of
    // these end in the same error.
    std::size_t pos = 0;
    while (pos < fragment->size()) {
      const std::optional<std::string> token = next_pointer_token(*fragment, pos);
      const Json* next = nullptr;
      if (token && target->is_object()) {
        if (const auto member = target->find(*token); member != target->end()) next = &*member;
      } else if (token && target->is_array() && !token->empty() &&
                 token->find_first_not_of("0123456789") == std::string::npos &&
                 (token->size() == 1 || (*token)[0] != '0')) {
        // The test above admits `0` and `10` but not `01`, a sign or an empty token. A number too
        // large for the type comes back from strtoull as its maximum, which fails the bounds check
        // below.
        const std::size_t index = std::strtoull(token->c_str(), nullptr, 10);
        if (index < target->size()) next = &(*target)[index];
      }
      if (next == nullptr) {
        fail(location, fmt::format("cannot resolve reference `{}`: nothing is at `{}`", reference,
                                   *fragment));
        return nullptr;
      }
      // Crossing into a placed schema adopts its resource and draft, which matters if it has its
      // own id. In between, just the pointer grows: for `/$defs/a`, `$defs` is a plain container
      // without a place, while `a` normally has one.
      if (const auto known = places_.find(next); known != places_.end()) {
        target_place = known->second;
      } else {
        target_place.pointer = child_pointer(target_place.pointer, *token);
      }
      target = next;
    }
    if (!places_.contains(target)) {
      // A schema in a spot the scan did not know as one: scan it now, for its own anchors.
      scan(*target, target_place.resource, target_place.draft, target_place.pointer,
           *target_place.document);
      // Read again because the scan may have found an id on the target and given it a resource or
      // draft of its own.
      target_place = places_.at(target);
    }
    return target;
  }

  // Creates the shared resource entry on first use. `compiled` is set before anything else is
  // compiled, because the nodes built below belong to this same resource and come back here; they
  // then receive the entry while it is still being filled. data_.resources must not move its
  // elements as it grows.
  SchemaResource* compiled_resource(ScanResource* scanned) {
    if (scanned->compiled != nullptr) return scanned->compiled;
    SchemaResource& resource = data_.resources.emplace_back();
    scanned->compiled = &resource;
    resource.uri = scanned->uri;
    if (scanned->root->is_object()) {
      const auto anchor = scanned->root->find("$recursiveAnchor");
      // The flag counts if it is literally `true` and the resource is in draft 2019-09; in other
      // drafts the keyword has no effect.
      resource.recursive_anchor = anchor != scanned->root->end() && anchor->is_boolean() &&
                                  anchor->get<bool>() &&
                                  places_.at(scanned->root).draft == SchemaDraft::draft2019_09;
    }
    // Compiling the root fills in `resource.root`, even when a reference led straight to some
    // inner part of the resource and nothing else would reach the root.
    if (resource.recursive_anchor && compile(*scanned->root) == nullptr) return nullptr;
    // Which dynamic anchor applies is settled during validation, so nodes must be ready for all of
    // them, including those that no reference in the schema names.
    for (const auto& [name, value] : scanned->dynamic_anchors) {
      const SchemaNode* node = compile(*value);
      if (node == nullptr) return nullptr;
      resource.dynamic_anchors.emplace(name, node);
    }
    return &resource;
  }

  // The node of a scanned value; null (with `error_` set) on a fault.
  const SchemaNode* compile(const Json& value) {
    // The node found may still be under construction, which is how a cycle closes. Callers may
    // store the pointer, but must not rely on the node's contents until the whole compile has
    // finished.
    if (const auto done = nodes_.find(&value); done != nodes_.end()) return done->second;
    // The value must have been scanned, or at() throws. The reference stays valid while later
    // scans add places, because unordered_map does not move its elements when it rehashes.
    const Place& place = places_.at(&value);
    // Compiling recurses once per level of nesting and per reference followed; a chain of
    // references could otherwise run the stack out.
    if (depth_ >= kMaxCompileDepth) {
      fail(place.document->prefix + place.pointer,
           fmt::format("the schema nests deeper than {} levels, counting references",
                       kMaxCompileDepth));
      return nullptr;
    }
    // Paired with the decrement below on success and on failure alike, so depth_ equals the number
    // of calls now open.
    ++depth_;
    const SchemaNode* node = compile_new(value, place);
    --depth_;
    return node;
  }

  // Builds the node in a fixed order: register it, give it its resource, then read the keywords. A
  // node that fails stays in `nodes_`, which does no harm because a failure ends the whole
  // compile.
  const SchemaNode* compile_new(const Json& value, const Place& place) {
    SchemaNode& node = data_.nodes.emplace_back();
    // Registered before its keywords are read, so that a schema referring to itself finds this
    // node instead of recursing. data_.nodes must keep its elements in place, as `node` is used
    // after many more have been added.
    nodes_.emplace(&value, &node);
    node.location = place.document->prefix + place.pointer;
    node.draft = place.draft;
    // The resource already has its entry when an inner part was compiled first. Setting the root
    // here makes it available while the rest of this node is built.
    if (&value == place.resource->root && place.resource->compiled != nullptr) {
      place.resource->compiled->root = &node;
    }
    node.resource = compiled_resource(place.resource);
    if (node.resource == nullptr) return nullptr;
    // Covers the other case, in which the call above has just created the entry.
    if (&value == place.resource->root) place.resource->compiled->root = &node;
    if (value.is_boolean()) {
      node.constant = value.get<bool>();
      return &node;
    }
    // fail() returns a bool, so the comma operator supplies the null pointer that this method has
    // to return.
    if (!value.is_object())
      return fail(node.location, "a schema must be an object or a boolean"), nullptr;
    if (!compile_keywords(value, place, node)) return nullptr;
    return &node;
  }

  // The subschema under `key` of a schema object.
  const SchemaNode* sub(const Json& child, const Place& parent, std::string_view key) {
    // compile() needs a place for the child. One that the scan did not reach gets it here, with
    // the parent's resource and draft.
    if (!places_.contains(&child)) {
      scan(child, parent.resource, parent.draft, child_pointer(parent.pointer, key),
           *parent.document);
    }
    return compile(child);
  }

  // Appends the nodes in array order. On a failure `out` keeps those already added, which does not
  // matter as the compile is abandoned.
  bool schema_list(const Json& value, const Place& place, const std::string& location,
                   std::string_view key, std::vector<const SchemaNode*>& out) {
    if (!value.is_array() || value.empty()) {
      return fail(location, fmt::format("`{}` must be a non-empty array of schemas", key));
    }
    const Place list_place{place.resource, place.draft, child_pointer(place.pointer, key),
                           place.document};
    for (std::size_t i = 0; i < value.size(); ++i) {
      const SchemaNode* node = sub(value[i], list_place, std::to_string(i));
      if (node == nullptr) return false;
      out.push_back(node);
    }
    return true;
  }

  // Accepts any spelling of a whole number: 3 and 3.0 both give 3, while -1, 2.5 and "3" are
  // faults.
  bool count(const Json& value, const std::string& location, std::string_view key,
             std::optional<std::size_t>& out) {
    if (value.is_number_unsigned() ||
        (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      out = value.get<std::uint64_t>();
      return true;
    }
    if (value.is_number_float()) {
      const double number = value.get<double>();
      // The upper limit lies just under 2^64, about 1.845e19, so the cast cannot overflow a 64-bit
      // size. A NaN fails the first comparison.
      if (number >= 0 && std::floor(number) == number && number < 1.8e19) {
        out = static_cast<std::size_t>(number);
        return true;
      }
    }
    return fail(location, fmt::format("`{}` must be a non-negative integer", key));
  }

  bool number(const Json& value, const std::string& location, std::string_view key,
              const Json*& out) {
    if (!value.is_number()) return fail(location, fmt::format("`{}` must be a number", key));
    // Keeps a pointer to the JSON number instead of converting it to a double, so no precision is
    // lost here. It stays valid because the compiled data owns the document.
    out = &value;
    return true;
  }

  bool string_list(const Json& value, const std::string& location, std::string_view key,
                   std::vector<std::string>& out) {
    if (!value.is_array())
      return fail(location, fmt::format("`{}` must be an array of strings", key));
    for (const Json& item : value) {
      if (!item.is_string()) {
        return fail(location, fmt::format("`{}` must be an array of strings", key));
      }
      out.push_back(item.get<std::string>());
    }
    return true;
  }

  // Resolves first, then compiles the target, which may be a node still being built if the
  // reference forms a cycle. `target_out` hands back the target's JSON for a caller that needs to
  // inspect its keywords.
  bool reference(const Json& value, const Place& place, const std::string& location,
                 std::string_view key, const SchemaNode*& out, const Json** target_out = nullptr) {
    if (!value.is_string()) return fail(location, fmt::format("`{}` must be a string", key));
    Place target_place;
    const Json* target =
        resolve(value.get_ref<const std::string&>(), place, location, target_place);
    if (target == nullptr) return false;
    out = compile(*target);
    if (target_out) *target_out = target;
    return out != nullptr;
  }

  bool compile_types(const Json& value, const std::string& location, SchemaNode& node) {
    auto add = [&](const Json& name) {
      if (name.is_string()) {
        for (const TypeName& type : kTypeNames) {
          if (type.name == name.get_ref<const std::string&>()) {
            // The bits add up, so `["string", "null"]` allows both, and a repeated name changes
            // nothing.
            node.types |= type.bit;
            return true;
          }
        }
        return fail(location, fmt::format("unknown type `{}`", name.get_ref<const std::string&>()));
      }
      return fail(location, "`type` must be a type name or an array of type names");
    };
    if (value.is_array()) {
      if (value.empty()) return fail(location, "`type` must not be an empty array");
      for (const Json& name : value) {
        if (!add(name)) return false;
      }
      return true;
    }
    return add(value);
  }

  // `out` is filled on success and left as it was on failure, when the regex engine's own message
  // is passed on in the error.
  bool compile_pattern(const std::string& pattern, const std::string& location,
                       std::optional<EcmaRegex>& out) {
    std::expected<EcmaRegex, std::string> regex = EcmaRegex::compile(pattern);
    if (!regex) {
      return fail(location,
                  fmt::format("cannot use regular expression `{}`: {}", pattern, regex.error()));
    }
    out.emplace(std::move(*regex));
    return true;
  }

  bool compile_keywords(const Json& object, const Place& place, SchemaNode& node) {
    const SchemaDraft draft = place.draft;
    const bool v6 = at_least(draft, SchemaDraft::draft6);
    const bool v7 = at_least(draft, SchemaDraft::draft7);
    const bool v2019 = at_least(draft, SchemaDraft::draft2019_09);
    const bool v2020 = draft == SchemaDraft::draft2020_12;
    auto at = [&](std::string_view key) { return child_pointer(node.location, key); };

    // Handled ahead of the loop because in the older drafts it ends the work at once. The loop has
    // no branch for `$ref`, so it is not compiled twice.
    if (const auto ref = object.find("$ref"); ref != object.end()) {
      if (!reference(*ref, place, at("$ref"), "$ref", node.ref)) return false;
      // Before 2019-09 a reference replaces its whole schema object.
      if (!v2019) return true;
    }
    const std::uint8_t vocabularies = place.resource->vocabularies;
    for (const auto& [key, value] : object.items()) {
      const std::uint8_t vocabulary = keyword_vocabulary(key);
      // A keyword that is switched off is skipped before its value is looked at, so even a
      // malformed value causes no error.
      if (vocabulary != 0 && (vocabularies & vocabulary) == 0) continue;
      const std::string location = at(key);
      bool ok = true;
      if (key == "$dynamicRef" && v2020) {
        const Json* target = nullptr;
        ok = reference(value, place, location, key, node.dynamic_ref, &target);
        if (ok) {
          const SplitUri split = split_fragment(value.get_ref<const std::string&>());
          const auto anchor = target->find("$dynamicAnchor");
          // The reference becomes dynamic if it names its target by that target's
          // `$dynamicAnchor`. `#node` leading to a schema with `"$dynamicAnchor": "node"` does;
          // `#/$defs/node` leading to the same schema does not, and then `dynamic_anchor` stays
          // unset and the static target stands.
          if (split.fragment && anchor != target->end() && anchor->is_string() &&
              anchor->get_ref<const std::string&>() == *split.fragment) {
            node.dynamic_anchor = std::string(*split.fragment);
          }
        }
      } else if (key == "$recursiveRef" && draft == SchemaDraft::draft2019_09) {
        ok = reference(value, place, location, key, node.recursive_ref);
      } else if (key == "type") {
        ok = compile_types(value, location, node);
      } else if (key == "enum") {
        node.enum_values = &value;
        if (!value.is_array()) ok = fail(location, "`enum` must be an array");
        node.enum_set = AllowedValues::of_list(value, &number_texts_);
      } else if (key == "const" && v6) {
        node.const_value = &value;
        // The kept number texts go along, so that the set can use the numbers as the schema
        // spelled them.
        node.const_set = AllowedValues::of_one(value, &number_texts_);
      } else if (key == "allOf") {
        ok = schema_list(value, place, location, key, node.all_of);
      } else if (key == "anyOf") {
        ok = schema_list(value, place, location, key, node.any_of);
      } else if (key == "oneOf") {
        ok = schema_list(value, place, location, key, node.one_of);
      } else if (key == "not") {
        ok = (node.not_schema = sub(value, place, key)) != nullptr;
      } else if (key == "if" && v7) {
        ok = (node.if_schema = sub(value, place, key)) != nullptr;
      } else if (key == "then" && v7) {
        ok = (node.then_schema = sub(value, place, key)) != nullptr;
      } else if (key == "else" && v7) {
        ok = (node.else_schema = sub(value, place, key)) != nullptr;
      } else if (key == "minimum") {
        ok = number(value, location, key, node.minimum);
      } else if (key == "maximum") {
        ok = number(value, location, key, node.maximum);
      } else if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        const bool is_min = key == "exclusiveMinimum";
        // From draft-06 on these are bounds in their own right. In draft-04 they are flags, and
        // just their type is checked here; they take effect after the loop, when `minimum` and
        // `maximum` have been read whatever the order of the keys.
        if (v6) {
          ok = number(value, location, key,
                      is_min ? node.exclusive_minimum : node.exclusive_maximum);
        } else if (!value.is_boolean()) {
          ok = fail(location, fmt::format("`{}` must be a boolean", key));
        }
      } else if (key == "multipleOf") {
        ok = number(value, location, key, node.multiple_of);
        // Written as a negated comparison so that 0, negative values and a NaN are all refused.
        if (ok && !(value.get<double>() > 0))
          ok = fail(location, "`multipleOf` must be greater than 0");
        if (ok) {
          // The text is copied if one was kept for this number. It must be set before
          // number_readings(), which takes it as input.
          const auto text = number_texts_.find(&value);
          if (text != number_texts_.end()) node.multiple_of_text = std::string(text->second);
          node.multiple_of_readings = number_readings(value, node.multiple_of_text);
        }
      } else if (key == "minLength") {
        ok = count(value, location, key, node.min_length);
      } else if (key == "maxLength") {
        ok = count(value, location, key, node.max_length);
      } else if (key == "pattern") {
        if (!value.is_string()) {
          ok = fail(location, "`pattern` must be a string");
        } else {
          std::optional<EcmaRegex> regex;
          ok = compile_pattern(value.get<std::string>(), location, regex);
          // The third member is the subschema that `patternProperties` pairs with its regex;
          // `pattern` has none, so it is null.
          if (ok)
            node.pattern.emplace(
                PatternSchema{value.get<std::string>(), std::move(*regex), nullptr});
        }
      } else if (key == "items") {
        // The older tuple form fills the same field as `prefixItems`, so a node looks alike in all
        // drafts. What follows the tuple comes from `additionalItems`, after the loop.
        if (value.is_array() && !v2020) {
          ok = schema_list_allow_empty(value, place, location, key, node.prefix_items);
        } else if (value.is_array()) {
          ok = fail(location, "`items` must be a schema in 2020-12 (a tuple is `prefixItems`)");
        } else {
          ok = (node.rest_items = sub(value, place, key)) != nullptr;
          // `rest_items` can come from `items` or `additionalItems`, so the name used in the
          // schema is kept beside it.
          node.rest_items_keyword = "items";
        }
      } else if (key == "prefixItems" && v2020) {
        ok = schema_list(value, place, location, key, node.prefix_items);
      } else if (key == "minItems") {
        ok = count(value, location, key, node.min_items);
      } else if (key == "maxItems") {
        ok = count(value, location, key, node.max_items);
      } else if (key == "uniqueItems") {
        if (!value.is_boolean())
          ok = fail(location, "`uniqueItems` must be a boolean");
        else
          node.unique_items = value.get<bool>();
      } else if (key == "contains" && v6) {
        ok = (node.contains = sub(value, place, key)) != nullptr;
      } else if (key == "minContains" && v2019) {
        ok = count(value, location, key, node.min_contains);
      } else if (key == "maxContains" && v2019) {
        ok = count(value, location, key, node.max_contains);
      } else if (key == "unevaluatedItems" && v2019) {
        ok = (node.unevaluated_items = sub(value, place, key)) != nullptr;
      } else if (key == "properties") {
        ok = schema_map(value, place, location, key, node.properties);
      } else if (key == "patternProperties") {
        ok = pattern_map(value, place, location, node.pattern_properties);
      } else if (key == "additionalProperties") {
        ok = (node.additional_properties = sub(value, place, key)) != nullptr;
      } else if (key == "required") {
        ok = string_list(value, location, key, node.required);
      } else if (key == "minProperties") {
        ok = count(value, location, key, node.min_properties);
      } else if (key == "maxProperties") {
        ok = count(value, location, key, node.max_properties);
      } else if (key == "dependencies") {
        // Later drafts split it in two, but schemas written for them still use the old name.
        ok = dependencies(value, place, location, key, true, true, node);
      } else if (key == "dependentRequired" && v2019) {
        // The two flags say which kinds of value the keyword takes: arrays of names, then schemas.
        // `dependencies` above takes both.
        ok = dependencies(value, place, location, key, true, false, node);
      } else if (key == "dependentSchemas" && v2019) {
        ok = dependencies(value, place, location, key, false, true, node);
      } else if (key == "propertyNames" && v6) {
        ok = (node.property_names = sub(value, place, key)) != nullptr;
      } else if (key == "unevaluatedProperties" && v2019) {
        ok = (node.unevaluated_properties = sub(value, place, key)) != nullptr;
      }
      // The first fault ends the compile. A keyword without a branch leaves `ok` true and is
      // ignored.
      if (!ok) return false;
    }
    // `additionalItems` has meaning next to a tuple; beside a single `items` schema, or without
    // `items`, it is ignored. The vocabulary is tested again because this keyword is compiled
    // outside the loop.
    if (!v2020 && (vocabularies & kVocabApplicator) != 0 && object.contains("items") &&
        object["items"].is_array()) {
      if (const auto additional = object.find("additionalItems"); additional != object.end()) {
        node.rest_items = sub(*additional, place, "additionalItems");
        node.rest_items_keyword = "additionalItems";
        if (node.rest_items == nullptr) return false;
      }
    }
    if (draft == SchemaDraft::draft4) {
      // Draft-04 spells exclusive bounds as flags on `minimum` and `maximum`.
      if (object.value("exclusiveMinimum", Json(false)) == Json(true) && node.minimum) {
        std::swap(node.minimum, node.exclusive_minimum);
      }
      if (object.value("exclusiveMaximum", Json(false)) == Json(true) && node.maximum) {
        std::swap(node.maximum, node.exclusive_maximum);
      }
    }
    return true;
  }

  // An empty tuple is accepted and leaves `out` as it is, whereas schema_list() would refuse it.
  // The caller has already checked that the value is an array.
  bool schema_list_allow_empty(const Json& value, const Place& place, const std::string& location,
                               std::string_view key, std::vector<const SchemaNode*>& out) {
    if (value.empty()) return true;
    return schema_list(value, place, location, key, out);
  }

  bool schema_map(const Json& value, const Place& place, const std::string& location,
                  std::string_view key,
                  std::map<std::string, const SchemaNode*, std::less<>>& out) {
    if (!value.is_object())
      return fail(location, fmt::format("`{}` must be an object of schemas", key));
    // Its pointer names the keyword's object, so a member is located at `.../properties/name`.
    const Place map_place{place.resource, place.draft, child_pointer(place.pointer, key),
                          place.document};
    for (const auto& [name, member] : value.items()) {
      const SchemaNode* node = sub(member, map_place, name);
      if (node == nullptr) return false;
      out.emplace(name, node);
    }
    return true;
  }

  // Keeps a list of pairs, since each pattern has to be tried against a property name and none can
  // be looked up by key.
  bool pattern_map(const Json& value, const Place& place, const std::string& location,
                   std::vector<PatternSchema>& out) {
    if (!value.is_object())
      return fail(location, "`patternProperties` must be an object of schemas");
    const Place map_place{place.resource, place.draft,
                          child_pointer(place.pointer, "patternProperties"), place.document};
    for (const auto& [pattern, member] : value.items()) {
      std::optional<EcmaRegex> regex;
      // The error location includes the pattern itself, which is the member's key, so a bad
      // expression can be found among several.
      if (!compile_pattern(pattern, child_pointer(location, pattern), regex)) return false;
      const SchemaNode* node = sub(member, map_place, pattern);
      if (node == nullptr) return false;
      out.push_back(PatternSchema{pattern, std::move(*regex), node});
    }
    return true;
  }

  // Sorts each member by its type into `dependent_required` or `dependent_schemas`. The newer
  // keywords and the old `dependencies` share these two lists, so a node may hold entries from
  // more than one keyword.
  bool dependencies(const Json& value, const Place& place, const std::string& location,
                    std::string_view key, bool allow_names, bool allow_schemas, SchemaNode& node) {
    if (!value.is_object()) return fail(location, fmt::format("`{}` must be an object", key));
    const Place map_place{place.resource, place.draft, child_pointer(place.pointer, key),
                          place.document};
    for (const auto& [name, member] : value.items()) {
      if (member.is_array() && allow_names) {
        // The reference stays good through the loop body, because string_list() adds to the
        // entry's own list and not to `dependent_required`.
        DependentRequired& entry = node.dependent_required.emplace_back();
        // Tells entries from `dependencies` and `dependentRequired` apart, as both end up in this
        // list.
        entry.keyword = key;
        entry.property = name;
        if (!string_list(member, child_pointer(location, name), key, entry.required)) return false;
      } else if ((member.is_object() || member.is_boolean()) && allow_schemas) {
        const SchemaNode* schema = sub(member, map_place, name);
        if (schema == nullptr) return false;
        node.dependent_schemas.push_back(DependentSchema{name, schema});
      } else {
        // Reached when the value has the wrong type or is of a kind this keyword does not take,
        // for instance a schema under `dependentRequired`. The flags choose the matching message.
        return fail(child_pointer(location, name),
                    allow_schemas && allow_names
                        ? fmt::format("`{}` values must be arrays of names or schemas", key)
                    : allow_names ? fmt::format("`{}` values must be arrays of names", key)
                                  : fmt::format("`{}` values must be schemas", key));
      }
    }
    return true;
  }

  const SchemaCompileOptions& options_;
  CompiledSchemaData& data_;
  // An empty cause means that nothing has failed yet; resolve() depends on this.
  SchemaCompileError error_;
  std::vector<std::unique_ptr<Document>> documents_;
  std::vector<std::unique_ptr<ScanResource>> resources_;
  // Several keys can lead to one resource, as a document's retrieval URI is kept beside its id.
  std::map<std::string, ScanResource*, std::less<>> resources_by_uri_;
  // Registry names already tried, whether or not loading them succeeded.
  std::set<std::string, std::less<>> loaded_;
  // Keyed by address, so it is valid as long as the documents are neither moved nor changed.
  std::unordered_map<const Json*, Place> places_;
  // Includes nodes still under construction; see compile().
  std::unordered_map<const Json*, const SchemaNode*> nodes_;
  // The texts the reader kept of the schema's own numbers, by their place in its copy.
  std::unordered_map<const Json*, std::string_view> number_texts_;
  // The number of compile() calls now open, not the number of nodes built.
  std::size_t depth_ = 0;
};

}  // namespace

// On success the result owns the nodes together with the JSON they point into, so neither the
// caller's schema nor the compiler is needed afterwards. On failure the partly built data is
// dropped and the error alone is returned.
std::expected<std::shared_ptr<const CompiledSchemaData>, SchemaCompileError> build_compiled_schema(
    const Json& schema, const SchemaCompileOptions& options) {
  auto data = std::make_shared<CompiledSchemaData>();
  // Its scan tables and address maps are working state and go away when this function returns.
  Compiler compiler(options, *data);
  std::expected<const SchemaNode*, SchemaCompileError> root = compiler.run(schema);
  if (!root) return std::unexpected(std::move(root.error()));
  data->root = *root;
  return data;
}

}  // namespace base
