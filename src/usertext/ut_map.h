// The process-wide user-text object behind usertext.h. Internal to this library and its tests.
#pragma once

#include <cstdint>

#include "base/rbtree.h"
#include "scf/scf_parser.h"
#include "usertext/usertext.h"

// One text entry: a single heap block holding the tree link, then the key and the text as
// NUL-terminated UTF-16, the text directly after the key's terminator.
struct UtEntry {
  rblink_t link;
  char16_t* key() { return reinterpret_cast<char16_t*>(this + 1); }
};

// The ordered tree of entries and its reference count.
struct UtTable {
  rblink_t* root;
  int32_t references;
};

class UtMap final : public scf_parser_output_i {
 public:
  // The script command "text KEY [WORDS...]".
  class ScfTextKey final : public scf_key_i {
   public:
    explicit ScfTextKey(UtMap* owner) : map(owner) {}
    void run(scf_parser_i* parser) override;
    UtMap* map;
  };

  UtMap() : table(nullptr), test_mode(0), sink(nullptr), error_count(0), text_key(this) {}

  // Script output and error messages, line by line to `sink`.
  void output(const char16_t* text) override;
  void error(const char16_t* text) override;

  // Sets a text, marked with its key in test mode. The old text stays when memory runs out.
  void set(const char16_t* key, const char16_t* text);
  // The stored text, or the key itself for an unknown key.
  const char16_t* lookup(const char16_t* key) const;

  UtTable* table;
  uint32_t test_mode;
  UtOut* sink;
  uint32_t error_count;
  ScfTextKey text_key;
  // Extras of the running script (UserTextAddDataEx): told the key of every "text" command, and
  // a sink for error messages apart from `sink`.
  void (*on_text)(void* context, const char16_t* key) = nullptr;
  void* on_text_context = nullptr;
  UtOut* error_sink = nullptr;
};

// The table, created on first use; null when it cannot be created.
UtMap* UtMapGet();
