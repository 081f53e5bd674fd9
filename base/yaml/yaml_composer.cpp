// Composing libyaml's event stream into a generic value and its source tree: anchors and
// aliases, and the depth and size limits that keep a hostile document small.
#include "base/yaml/yaml_composer.hpp"

#include <yaml.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/text_position.hpp"

namespace base::yaml_detail {
namespace {

// Pulls events from libyaml one at a time and builds a tree of shared nodes from them. Open
// collections wait on a stack; a finished node is attached to the collection on top, or becomes
// the root when the stack is empty. Anchors map names to finished nodes, and an alias attaches the
// same node again. Each node's weight and height are settled before it can be aliased, which lets
// the limits be checked without walking the expansion. Marks from libyaml count from zero,
// positions here from one.
SourcePos to_pos(const yaml_mark_t& mark) {
  return SourcePos{mark.line + 1, mark.column + 1};
}

// Owns the libyaml parser state. It is deleted only if its initialization succeeded, and copying
// is barred because two owners would free the same buffers.
class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns the contents of one libyaml event. The caller passes slot() to the parser and calls
// mark_filled() only after success, so a failed parse leaves nothing for the destructor to delete.
class Event {
 public:
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void clear() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  yaml_event_t* slot() {
    clear();
    return &event_;
  }
  void mark_filled() { filled_ = true; }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// A collection whose end event has not come yet. The anchor waits here because it is registered
// only when the collection closes.
struct Frame {
  std::shared_ptr<RawNode> node;
  std::string anchor;
};

class Composer {
 public:
  Composer(std::string_view text, const YamlOptions& options) : text_(text), options_(options) {}

  std::expected<Composed, YamlError> run() {
    if (!parser_.ok()) return std::unexpected(YamlError{"cannot start the YAML parser", {}});
    // libyaml keeps a pointer to this input instead of copying it, so the text must outlive the
    // parsing. Setting the encoding keeps libyaml from detecting one by itself, so UTF-16 input is
    // not decoded.
    yaml_parser_set_input_string(
        parser_.get(), reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);

    Composed out;
    bool document_seen = false;
    while (true) {
      Event event;
      if (yaml_parser_parse(parser_.get(), event.slot()) == 0)
        return std::unexpected(parse_error());
      event.mark_filled();
      const yaml_event_t& e = event.get();
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          // The root is still null if no document came. A lone `---` does count as a document:
          // libyaml reports an empty plain scalar for it, so the root is set.
          out.root = root_;
          out.end = to_pos(e.start_mark);
          return out;
        case YAML_DOCUMENT_START_EVENT:
          if (document_seen) {
            return std::unexpected(
                YamlError{"the text holds more than one YAML document", to_pos(e.start_mark)});
          }
          document_seen = true;
          break;
        case YAML_ALIAS_EVENT:
          BASE_TRY_VOID(on_alias(e));
          break;
        case YAML_SCALAR_EVENT:
          BASE_TRY_VOID(on_scalar(e));
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          BASE_TRY_VOID(on_start(e));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          BASE_TRY_VOID(on_end());
          break;
      }
    }
  }

 private:
  YamlError parse_error() {
    const yaml_parser_t& p = *parser_.get();
    const char* problem = p.problem != nullptr ? p.problem : "the YAML text cannot be read";
    // Reader errors come from decoding the bytes, before any token exists, so the place is given
    // by a byte offset and not by a mark.
    if (p.error == YAML_READER_ERROR) {
      std::string message = problem;
      if (message == "invalid leading UTF-8 octet" || message == "invalid trailing UTF-8 octet" ||
          message == "incomplete UTF-8 octet sequence" ||
          message == "invalid length of a UTF-8 sequence" ||
          message == "invalid Unicode character") {
        message = fmt::format("the text is not valid UTF-8 ({})", problem);
      }
      return YamlError{std::move(message), source_pos_at(text_, p.problem_offset)};
    }
    if (p.error == YAML_MEMORY_ERROR) return YamlError{"out of memory", {}};
    std::string message = problem;
    if (p.context != nullptr) message = fmt::format("{}, {}", p.context, problem);
    return YamlError{std::move(message), to_pos(p.problem_mark)};
  }

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  std::expected<void, YamlError> add(std::shared_ptr<const RawNode> node,
                                     const std::string& anchor) {
    // The anchor takes its copy of the pointer before the node is moved away below. A reused name
    // replaces the entry for later aliases, while earlier ones keep the node they already share.
    if (!anchor.empty()) anchors_[anchor] = node;
    if (stack_.empty()) {
      root_ = std::move(node);
      return {};
    }
    stack_.back().node->items.push_back(std::move(node));
    return {};
  }

  std::expected<void, YamlError> on_scalar(const yaml_event_t& e) {
    auto node = std::make_shared<RawNode>();
    node->kind = RawNode::Kind::scalar;
    // The length is passed explicitly because a scalar may contain a zero byte, for instance from
    // an escape in double quotes.
    node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    node->str_tag =
        e.data.scalar.tag != nullptr &&
        std::string_view(reinterpret_cast<const char*>(e.data.scalar.tag)) == YAML_STR_TAG;
    node->pos = to_pos(e.start_mark);
    ++total_;
    return add(std::move(node), anchor_of(e.data.scalar.anchor));
  }

  std::expected<void, YamlError> on_alias(const yaml_event_t& e) {
    const std::string name = anchor_of(e.data.alias.anchor);
    // Collections are registered when they end, so an alias inside the collection that carries its
    // anchor does not find it. This keeps the node graph free of cycles, which the recursive
    // conversion relies on.
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return std::unexpected(
          YamlError{fmt::format("unknown anchor `{}` for an alias", name), to_pos(e.start_mark)});
    }
    const auto& node = found->second;
    // The alias brings its whole subtree to the current level. With a limit of 64 and 60
    // collections open, a node of height 4 still fits and one of height 5 is refused.
    if (stack_.size() + node->height > options_.max_depth) {
      return std::unexpected(depth_error(to_pos(e.start_mark)));
    }
    // An alias counts as all the nodes it stands for. A list of 9 scalars weighs 10, and a list of
    // 9 aliases to it weighs 91, so repeated nesting reaches the limit quickly though little
    // memory is used. Nodes written out in the text add to the total, but the limit is tested only
    // here.
    total_ += node->weight;
    if (total_ > options_.max_nodes) {
      return std::unexpected(
          YamlError{fmt::format("aliases expand the document beyond {} nodes", options_.max_nodes),
                    to_pos(e.start_mark)});
    }
    return add(node, {});
  }

  YamlError depth_error(SourcePos pos) const {
    return YamlError{
        fmt::format("collections nest deeper than the limit of {} levels", options_.max_depth),
        pos};
  }

  std::expected<void, YamlError> on_start(const yaml_event_t& e) {
    // The new collection is counted before it is pushed: with a limit of 64, the 65th open level
    // is refused.
    if (stack_.size() + 1 > options_.max_depth)
      return std::unexpected(depth_error(to_pos(e.start_mark)));
    auto node = std::make_shared<RawNode>();
    std::string anchor;
    if (e.type == YAML_SEQUENCE_START_EVENT) {
      node->kind = RawNode::Kind::sequence;
      anchor = anchor_of(e.data.sequence_start.anchor);
    } else {
      node->kind = RawNode::Kind::mapping;
      anchor = anchor_of(e.data.mapping_start.anchor);
    }
    node->pos = to_pos(e.start_mark);
    ++total_;
    stack_.push_back(Frame{std::move(node), std::move(anchor)});
    return {};
  }

  std::expected<void, YamlError> on_end() {
    // The frame must leave the stack before add runs, or the node would be attached to itself
    // instead of its parent. For `[1, [2, 3]]` the inner list gets weight 3 and height 1, the
    // outer one weight 1 + 1 + 3 = 5 and height 2.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    std::size_t weight = 1;
    std::size_t height = 0;
    for (const auto& item : frame.node->items) {
      weight += item->weight;
      height = std::max(height, item->height);
    }
    frame.node->weight = weight;
    frame.node->height = height + 1;
    return add(std::move(frame.node), frame.anchor);
  }

  std::string_view text_;
  const YamlOptions& options_;
  Parser parser_;
  std::vector<Frame> stack_;
  std::map<std::string, std::shared_ptr<const RawNode>> anchors_;
  std::shared_ptr<const RawNode> root_;
  std::size_t total_ = 0;
};

}  // namespace

// A Composer serves one text only, since its anchors, node count and parser state are not reset
// after a run.
std::expected<Composed, YamlError> compose_yaml(std::string_view text, const YamlOptions& options) {
  return Composer(text, options).run();
}

}  // namespace base::yaml_detail
