/*
 * Turns app.yml into a Config in three stages, which Load runs in order. The YAML parser's events
 * build a tree of nodes with line numbers; Decode walks that tree two levels deep and copies
 * values through the pointers of a Schema into a ConfigText; FromText then parses those texts into
 * typed settings. A Schema is only a table of section, key and target, so both programs share one
 * decoder and differ in their tables. Each stage stops at its first error, except that the errors
 * of the connection string and of the ha durations travel inside the Config.
 */
#include "model/config/config.h"

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/duration.h"
#include "base/exit_status.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/strings.h"
#include "yaml-cpp/eventhandler.h"
#include "yaml-cpp/exceptions.h"
#include "yaml-cpp/mark.h"
#include "yaml-cpp/parser.h"

namespace orderloader::config {
namespace {

// A small document tree: yaml-cpp's own Node silently keeps duplicate keys, and we must refuse
// them, so the first document is built from the parser's events.
struct YNode {
  enum Kind { kNull, kScalar, kSequence, kMap } kind = kNull;
  int line = 0;
  std::string scalar;
  std::vector<std::shared_ptr<YNode>> items;                                       // sequence
  std::vector<std::pair<std::shared_ptr<YNode>, std::shared_ptr<YNode>>> entries;  // map
};
using NodePtr = std::shared_ptr<YNode>;

// Nodes arrive in document order, and stack_ holds the sequences and mappings still open,
// innermost last. The destructor empties every node, so root can be read only while the builder
// lives.
class TreeBuilder final : public YAML::EventHandler {
 public:
  NodePtr root;
  std::optional<Error> failure;

  ~TreeBuilder() override {
    for (const NodePtr& n : made_) {
      n->items.clear();
      n->entries.clear();
    }
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(YNode::kNull, mark), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The parse goes on after this, and Decode reports the failure once it ends. The null node
      // stands in for the alias so that keys and values keep alternating in the enclosing mapping.
      fail(mark, "unknown anchor");
      add(make(YNode::kNull, mark), 0);
      return;
    }
    // The shared node itself is added, not a copy, so an error about an aliased value names the
    // line where the anchor was defined.
    add(it->second, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    NodePtr n = make(YNode::kScalar, mark);
    n->scalar = value;
    add(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    NodePtr n = make(YNode::kSequence, mark);
    // Attached before it is pushed: add looks at the top of stack_ for the parent, and a node
    // pushed first would become its own child. Registering the anchor now also lets an alias
    // inside the sequence find it.
    add(n, anchor);
    stack_.push_back(n);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    NodePtr n = make(YNode::kMap, mark);
    // Must come before both pushes, for the parent's pending key is the one to pair with this
    // mapping, not the new empty slot.
    add(n, anchor);
    stack_.push_back(n);
    pendingKey_.push_back(nullptr);
  }
  void OnMapEnd() override {
    stack_.pop_back();
    pendingKey_.pop_back();
  }

 private:
  NodePtr make(YNode::Kind kind, const YAML::Mark& mark) {
    auto n = std::make_shared<YNode>();
    made_.push_back(n);
    n->kind = kind;
    // yaml-cpp counts lines from 0, the messages from 1.
    n->line = mark.line + 1;
    return n;
  }
  void fail(const YAML::Mark& mark, std::string_view what) {
    // Only the first failure is kept; later ones may merely follow from it.
    if (!failure) failure = Error(StrCat("yaml: line ", mark.line + 1, ": ", what));
  }
  void add(const NodePtr& n, YAML::anchor_t anchor) {
    // Anchor 0 is yaml-cpp's mark for a node without an anchor. An anchor name used again gets a
    // new number, so earlier aliases keep their node.
    if (anchor != 0) anchors_[anchor] = n;
    if (stack_.empty()) {
      root = n;
      return;
    }
    YNode& parent = *stack_.back();
    if (parent.kind == YNode::kSequence) {
      parent.items.push_back(n);
      return;
    }
    // In a mapping, nodes come as key, value, key, value. An empty slot means this node is a key,
    // a filled one that it is the value. For "path: in", "path" fills the slot, then "in" makes
    // the entry and empties it again.
    NodePtr& key = pendingKey_.back();
    if (!key) {
      key = n;
      return;
    }
    parent.entries.emplace_back(key, n);
    key = nullptr;
  }

  std::vector<NodePtr> stack_;
  // One slot for each open mapping, none for sequences, so it grows and shrinks with the mappings
  // of stack_ only.
  std::vector<NodePtr> pendingKey_;
  std::map<YAML::anchor_t, NodePtr> anchors_;
  // Every node, so that the tree can be taken apart: an alias may point back at a node that
  // holds it ("a: &x {b: *x}"), and such a cycle of shared owners would never be freed.
  std::vector<NodePtr> made_;
};

std::string_view kindName(YNode::Kind k) {
  switch (k) {
    case YNode::kNull:
      return "null";
    case YNode::kScalar:
      return "scalar";
    case YNode::kSequence:
      return "sequence";
    case YNode::kMap:
      return "mapping";
  }
  return "node";
}

Error kindError(const YNode& n, std::string_view wanted, std::string_view where) {
  return Error(absl::StrFormat("yaml: line %d: cannot decode a %s into %s %s", n.line,
                               kindName(n.kind), wanted, where));
}

// Refuses a key that stands twice in one mapping; keys are compared as written.
Error checkDuplicates(const YNode& map) {
  std::map<std::string, int> seen;
  for (const auto& [k, v] : map.entries) {
    if (k->kind != YNode::kScalar) continue;
    auto [it, inserted] = seen.emplace(k->scalar, k->line);
    if (!inserted) {
      return Error(absl::StrFormat("yaml: line %d: mapping key %s already defined at line %d",
                                   k->line, Quote(k->scalar), it->second));
    }
  }
  return {};
}

// Copies one section into its targets. Targets written before an error keep their new values, so a
// caller must drop the record when this fails. The walk has a fixed depth, so a cycle made by
// aliases cannot trap it.
Error decodeSection(const std::string& section, const YNode& node, const Schema& schema) {
  // A section header with nothing under it is allowed and leaves its targets as they were.
  if (node.kind == YNode::kNull) return {};
  if (node.kind != YNode::kMap) return kindError(node, "section", Quote(section));
  if (Error e = checkDuplicates(node); !e.ok()) return e;
  for (const auto& [k, v] : node.entries) {
    if (k->kind != YNode::kScalar) continue;
    bool known = false;
    for (const TextKey& t : schema.texts)
      known = known || (t.section == section && t.key == k->scalar);
    for (const ListKey& l : schema.lists)
      known = known || (l.section == section && l.key == k->scalar);
    // An unknown key is noted at most, never refused. It then matches nothing in the two loops
    // below, so its value may be of any kind.
    if (!known && schema.unknown != nullptr) {
      schema.unknown->push_back({StrCat(section, ".", k->scalar), k->line});
    }
    for (const TextKey& t : schema.texts) {
      if (t.section != section || t.key != k->scalar) continue;
      if (v->kind == YNode::kNull) {
        t.target->clear();
      } else if (v->kind == YNode::kScalar) {
        *t.target = v->scalar;
      } else {
        return kindError(*v, "text", Quote(StrCat(section, ".", k->scalar)));
      }
    }
    for (const ListKey& l : schema.lists) {
      if (l.section != section || l.key != k->scalar) continue;
      l.target->clear();
      // A null list stays empty, but a lone scalar is refused: "to: x" fails where "to: [x]" gives
      // one element.
      if (v->kind == YNode::kNull) continue;
      if (v->kind != YNode::kSequence) {
        return kindError(*v, "list", Quote(StrCat(section, ".", k->scalar)));
      }
      for (const NodePtr& item : v->items) {
        if (item->kind == YNode::kScalar) {
          l.target->push_back(item->scalar);
        } else if (item->kind == YNode::kNull) {
          // A null item becomes an empty text instead of being dropped, so the list keeps its
          // length: [a, ~, b] gives three elements.
          l.target->emplace_back();
        } else {
          return kindError(*item, "text", Quote(StrCat(section, ".", k->scalar, "[]")));
        }
      }
    }
  }
  return {};
}

}  // namespace

Error Decode(std::string_view yaml, const Schema& schema) {
  // Declared outside the try block because the tree is read after the parser and its stream are
  // gone.
  TreeBuilder builder;
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return Error("EOF");
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  // Looked at before the root, since a tree with a failed alias holds a null in its place.
  if (builder.failure) return *builder.failure;
  const NodePtr& root = builder.root;
  if (!root) return Error("EOF");
  if (root->kind == YNode::kNull) {
    if (schema.nullRootIsEmpty) return {};
    return Error("yaml: the document is null: app.yml holds no settings");
  }
  if (root->kind != YNode::kMap) return kindError(*root, "the", "configuration record");
  if (Error e = checkDuplicates(*root); !e.ok()) return e;
  for (const auto& [k, v] : root->entries) {
    if (k->kind != YNode::kScalar) continue;
    bool known = false;
    for (const TextKey& t : schema.texts) known = known || t.section == k->scalar;
    for (const ListKey& l : schema.lists) known = known || l.section == k->scalar;
    if (!known) {
      if (schema.unknown != nullptr) schema.unknown->push_back({k->scalar, k->line});
      // The whole section is skipped: its inner keys are not listed one by one, nor checked for
      // duplicates.
      continue;
    }
    if (Error e = decodeSection(k->scalar, *v, schema); !e.ok()) return e;
  }
  return {};
}

// The targets point into *cfg, which must outlive the Schema. Section and key are matched with
// case, so "Dsn" needs its capital, and the section names differ from the field names in places:
// smtp fills EmailConfig.
Schema ConfigSchema(ConfigText* cfg) {
  Schema s;
  s.texts = {
      {"database", "Dsn", &cfg->Database.Dsn},
      {"database", "bulk", &cfg->Database.Bulk},
      {"scheduler", "cronExpr", &cfg->Scheduler.CronExpr},
      {"scheduler", "cronExprMailer", &cfg->Scheduler.CronExprMailer},
      {"fileparams", "path", &cfg->FileParams.Path},
      {"fileparams", "archive", &cfg->FileParams.Archive},
      {"fileparams", "fileExp", &cfg->FileParams.FileExp},
      {"fileparams", "fileLogExp", &cfg->FileParams.FileLogExp},
      {"fileparams", "changingLimit", &cfg->FileParams.ChangingLimit},
      {"fileparams", "rejectedOrders", &cfg->FileParams.RejectedOrders},
      {"smtp", "username", &cfg->EmailConfig.Username},
      {"smtp", "password", &cfg->EmailConfig.Password},
      {"smtp", "host", &cfg->EmailConfig.SmtpHost},
      {"smtp", "port", &cfg->EmailConfig.SmtpPort},
      {"ha", "lease", &cfg->Ha.Lease},
      {"ha", "life", &cfg->Ha.Life},
      {"ha", "renew", &cfg->Ha.Renew},
      {"ha", "deadline", &cfg->Ha.Deadline},
  };
  s.texts.push_back({"metrics", "textfile", &cfg->Metrics.Textfile});
  s.lists = {{"emailAddress", "to", &cfg->EmailAddress.To}};
  return s;
}

// Sections missing here, such as smtp and ha, count as unknown, so a file written for the larger
// schema still decodes.
Schema BasicSchema(ConfigText* cfg) {
  Schema s;
  s.texts = {
      {"database", "Dsn", &cfg->Database.Dsn},
      {"database", "bulk", &cfg->Database.Bulk},
      {"scheduler", "cronExpr", &cfg->Scheduler.CronExpr},
      {"fileparams", "path", &cfg->FileParams.Path},
      {"fileparams", "archive", &cfg->FileParams.Archive},
      {"fileparams", "fileExp", &cfg->FileParams.FileExp},
      {"fileparams", "changingLimit", &cfg->FileParams.ChangingLimit},
      {"fileparams", "rejectedOrders", &cfg->FileParams.RejectedOrders},
      {"metrics", "textfile", &cfg->Metrics.Textfile},
  };
  s.nullRootIsEmpty = true;
  return s;
}

namespace {

// "true" or "false" in any case; empty is false.
Error parseBool(std::string_view key, const std::string& v, bool* out) {
  *out = false;
  if (v.empty() || absl::EqualsIgnoreCase(v, "false")) return {};
  if (absl::EqualsIgnoreCase(v, "true")) {
    *out = true;
    return {};
  }
  return Error(StrCat(key, " must be true or false, not \"", v, "\""));
}

// An empty text keeps the default (no value); otherwise the one duration format of the file.
Error parseOptionalDuration(std::string_view key, const std::string& v,
                            std::optional<absl::Duration>* out) {
  // Reset first, so empty or unreadable text leaves no value: "15s" gives 15 seconds, "" gives
  // nothing and no error.
  out->reset();
  if (v.empty()) return {};
  absl::Duration d;
  if (!ReadDuration(v, &d).ok()) {
    return Error(StrCat(key, ": ", Quote(v), " is no duration (write it as 15s, 500ms)"));
  }
  *out = d;
  return {};
}

}  // namespace

Error FromText(const ConfigText& text, Config* cfg) {
  // Everything is gathered in a local record and moved out at the end, so an early return leaves
  // *cfg untouched.
  Config c;
  if (Error e = parseBool("database.bulk", text.Database.Bulk, &c.Database.Bulk); !e.ok()) return e;
  // A parse error does not stop the load; it stays in the parsed record. DsnGiven tells an absent
  // or empty key from a faulty one.
  c.Database.Dsn = database::ParseDsn(text.Database.Dsn);
  c.Database.DsnGiven = !text.Database.Dsn.empty();
  c.Scheduler = {text.Scheduler.CronExpr, text.Scheduler.CronExprMailer};
  c.FileParams.Path = text.FileParams.Path;
  c.FileParams.Archive = text.FileParams.Archive;
  c.FileParams.FileExp = text.FileParams.FileExp;
  c.FileParams.FileLogExp = text.FileParams.FileLogExp;
  c.FileParams.RejectedOrders = text.FileParams.RejectedOrders;
  std::optional<absl::Duration> limit;
  if (Error e =
          parseOptionalDuration("fileparams.changingLimit", text.FileParams.ChangingLimit, &limit);
      !e.ok()) {
    return e;
  }
  // Zero and negative durations parse well, so they are refused here: "0s" fails, while an empty
  // text skips both tests and keeps the default of 60 seconds.
  if (limit.has_value() && *limit <= absl::ZeroDuration()) {
    return Error(StrCat("fileparams.changingLimit: ", Quote(text.FileParams.ChangingLimit),
                        " must be longer than 0"));
  }
  if (limit.has_value()) c.FileParams.ChangingLimit = *limit;
  c.EmailConfig = {text.EmailConfig.Username, text.EmailConfig.Password, text.EmailConfig.SmtpHost,
                   text.EmailConfig.SmtpPort};
  c.EmailAddress.To = text.EmailAddress.To;
  c.Metrics.Textfile = text.Metrics.Textfile;
  c.Ha.Lease = text.Ha.Lease;
  // Each row refers into text and into c, so the loop has to run before c is moved from.
  const struct {
    std::string_view key;
    const std::string& text;
    std::optional<absl::Duration>* target;
  } kDurations[] = {{"ha.life", text.Ha.Life, &c.Ha.Life},
                    {"ha.renew", text.Ha.Renew, &c.Ha.Renew},
                    {"ha.deadline", text.Ha.Deadline, &c.Ha.Deadline}};
  for (const auto& d : kDurations) {
    Error e = parseOptionalDuration(d.key, d.text, d.target);
    // The first error is kept and the loop goes on: with life "abc" and renew "5s", Invalid names
    // ha.life and Renew is still 5 seconds.
    if (!e.ok() && c.Ha.Invalid.ok()) c.Ha.Invalid = e;
  }
  *cfg = std::move(c);
  return {};
}

Error Load(FileSystem& fs, const std::string& path, SchemaFor schema, Config* cfg, bool* opened) {
  std::string content;
  *opened = false;
  // A file over the size limit fails here, while *opened is still false, and so counts as not
  // opened.
  if (Error e = fs.ReadSmallFile(path, kMaxConfigBytes, &content); !e.ok()) return e;
  *opened = true;
  ConfigText decoded;
  // The schema points into decoded, a local record, so a half-filled one is thrown away on
  // failure.
  if (Error e = Decode(content, schema(&decoded)); !e.ok()) return e;
  return FromText(decoded, cfg);
}

// Text keys come first, then list keys, whatever their sections.
std::vector<std::string> KeyNames(const Schema& schema) {
  std::vector<std::string> names;
  for (const TextKey& t : schema.texts) names.push_back(StrCat(t.section, ".", t.key));
  for (const ListKey& l : schema.lists) names.push_back(StrCat(l.section, ".", l.key));
  return names;
}

Config New(FileSystem& fs, SchemaFor schema, const std::string& path) {
  Config cfg;
  bool opened = false;
  // opened is set on every path through Load, so it can choose the message below.
  Error err = Load(fs, path, schema, &cfg, &opened);
  if (!err.ok()) {
    FatalText(StrCat(opened ? "Error decoding config file: " : "Error opening config file: ",
                     err.message()),
              kExitConfig);
  }
  return cfg;
}

}  // namespace orderloader::config
