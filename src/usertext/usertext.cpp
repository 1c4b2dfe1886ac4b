/*
 * Keeps a process-wide tree of texts by key and builds the strings shown to people from it.
 * UtMapGet creates the one UtMap on first use, and registration, lookups and scripts reach it
 * through g_map. A lookup hands out the stored text itself when it has no '%'; otherwise Expansion
 * writes into a stack buffer, and again into a pool block if the result is too long for it. A
 * script run lends the map its sinks and callback while the parser works, then puts the earlier
 * ones back.
 */
#include "usertext/usertext.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "base/owned.h"
#include "base/pool.h"
#include "base/sync.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "usertext/user_locale.h"
#include "usertext/ut_map.h"

namespace {

const char16_t kUsertextError[] = u"usertext_error";
const char16_t kMissingArg[] = u"missing_arg";

// References expanded by one lookup. Real texts use a handful; without a bound a text that names
// itself a few dozen times would expand for hours, each level multiplying the work. References
// beyond it are inserted as stored, as at the deepest level.
constexpr uint32_t kMaxReferences = 256;
// The outermost text runs at level 1, so references met at levels 1 to 5 are expanded, and those
// met at level 6 are inserted as stored.
constexpr uint32_t kMaxExpandLevel = 5;

// Null before any dynamic initialiser runs, so a UserTextDefault call in another file's static
// initialisation can already create the table.
UtMap* g_map = nullptr;

// The casts rely on the link being the first member of UtEntry, which gives link and entry the
// same address. Insertion and search must share this comparison, or the tree order breaks.
int CompareKey(const void* key, const rblink_t* link) {
  UtEntry* entry = reinterpret_cast<UtEntry*>(const_cast<rblink_t*>(link));
  return wtext_cmp_ascii_i(static_cast<const char16_t*>(key), entry->key());
}

// The text starts one unit after the key's terminator: for the key "ab" that is unit 3 of the
// characters behind the entry.
const char16_t* EntryText(UtEntry* entry) {
  char16_t* key = entry->key();
  return key + wtext_len(key) + 1;
}

// Recurses into left children only and walks the right ones in the loop. The right link is read
// before the entry is freed, because it lies inside that block.
void FreeEntries(rblink_t* link) {
  while (link != nullptr) {
    FreeEntries(link->child[0]);
    rblink_t* right = link->child[1];
    std::free(reinterpret_cast<UtEntry*>(link));
    link = right;
  }
}

// Drops one reference; the entries and the table go with the last one. A null table is accepted.
void ReleaseTable(UtTable* table) {
  if (table == nullptr || --table->references > 0) return;
  FreeEntries(table->root);
  std::free(table);
}

// ---- Expansion --------------------------------------------------------------------------------

struct Expansion {
  const UtMap* map;
  char16_t* out;
  size_t capacity;
  uint64_t length;  // everything produced, also beyond the capacity
  uint32_t level;
  // Counts over the whole expansion and never goes down, unlike level, which falls again when a
  // nested text ends.
  uint32_t references;
  size_t argc;
  const char16_t* const* argv;

  // Counts the unit even when there is no room for it, so a pass that overflows still measures the
  // full length for the next one.
  void put(char16_t c) {
    if (length < capacity) out[length] = c;
    ++length;
  }
  void put_text(const char16_t* text) {
    for (; text != nullptr && *text != 0; ++text) put(*text);
  }

  // Copies the text and replaces its placeholders, calling itself for %(key) so that nested output
  // lands in the same buffer and count. With the argument "disk", "100%% of %1" gives "100% of
  // disk".
  void expand(const char16_t* text) {
    ++level;
    for (size_t i = 0; text[i] != 0; ++i) {
      if (text[i] != u'%') {
        put(text[i]);
        continue;
      }
      const char16_t c = text[++i];
      if (c == 0) break;  // a lone '%' at the end is dropped
      if (c >= u'1' && c <= u'9') {
        const size_t n = c - u'0';
        // Arguments count from 1 and the array from 0. A number beyond argc becomes null here, as
        // does a null array, and both then take the missing_arg text.
        const char16_t* arg = n <= argc && argv != nullptr ? argv[n - 1] : nullptr;
        // put_text inserts without expanding, so a '%' inside an argument or the missing_arg text
        // appears literally.
        put_text(arg != nullptr ? arg : map->lookup(kMissingArg));
        continue;
      }
      if (c != u'(') {
        put(c);
        continue;
      }
      const size_t start = i + 1;
      size_t end = start;
      while (text[end] != 0 && text[end] != u')') ++end;
      // lookup needs a terminated key, and the name is only a slice of the text, hence the copy.
      char16_t* name = wtext_dup_heap(text + start, end - start);
      // Continue after the ')', or at the terminator when there is none.
      i = text[end] != 0 ? end : end - 1;
      if (name == nullptr) {
        put_text(map->lookup(kMissingArg));
        continue;
      }
      const char16_t* named = map->lookup(name);
      // A text k stored as "x%(k)" puts out one x at each of levels 1 to 6, then its stored form,
      // and ends as "xxxxxxx%(k)".
      if (level <= kMaxExpandLevel && references < kMaxReferences) {
        ++references;
        expand(named);
      } else {
        put_text(named);
      }
      // Freed only after the output is written: for an unknown key, lookup returns this very
      // string as the text.
      std::free(name);
    }
    --level;
  }
};

// Expands `text` into the buffer and terminates it at the produced length, or at the buffer's
// last position when it is full. Returns the full length.
uint64_t ExpandInto(const UtMap* map, const char16_t* text, char16_t* out, size_t capacity,
                    size_t argc, const char16_t* const* argv) {
  Expansion x{map, out, capacity, 0, 0, 0, argc, argv};
  x.expand(text);
  // The capacity must be at least 1, since a full buffer gives up its last unit to the terminator.
  out[x.length < capacity ? x.length : capacity - 1] = 0;
  return x.length;
}

// ---- The "text" command -----------------------------------------------------------------------

char16_t* JoinWords(scf_parser_i* parser, size_t first) {
  // Joins the arguments from `first` on with single spaces; the caller frees the result. The size
  // allows one separator per word, one more than needed: "a" and "bc" reserve 6 units and use 5.
  const size_t count = parser->arg_count();
  size_t total = 0;
  for (size_t i = first; i < count; ++i) total += parser->arg_len(i) + 1;
  char16_t* text = wtext_buffer_heap(total + 1);
  if (text == nullptr) return nullptr;
  size_t pos = 0;
  for (size_t i = first; i < count; ++i) {
    if (i > first) text[pos++] = u' ';
    const size_t length = parser->arg_len(i);
    std::memcpy(text + pos, parser->arg_data(i), length * sizeof(char16_t));
    pos += length;
  }
  text[pos] = 0;
  return text;
}

}  // namespace

// ---- The table --------------------------------------------------------------------------------

UtMap* UtMapGet() {
  // g_map is set only once the map is complete, so a failed creation leaves it null and the next
  // call tries again.
  if (g_map != nullptr) return g_map;
  void* memory = std::malloc(sizeof(UtMap));
  if (memory == nullptr) return nullptr;
  UtMap* map = new (memory) UtMap();
  map->table = static_cast<UtTable*>(std::calloc(1, sizeof(UtTable)));
  if (map->table == nullptr) {
    map->~UtMap();
    std::free(memory);
    return nullptr;
  }
  map->table->references = 1;
  char16_t* mode = UtQueryEnvironment(u"KORVO_USERTEXTTESTMODE");
  if (mode != nullptr) {
    map->test_mode = static_cast<uint32_t>(static_cast<uint64_t>(wtext_to_number(mode, kUntilNul)));
    std::free(mode);
  }
  g_map = map;
  // A table created after a release registers the function again; a call that finds no map returns
  // at once.
  zr_at_exit(&UserTextRelease);
  return map;
}

void UserTextRelease() {
  UtMap* map = g_map;
  if (map == nullptr) return;
  // Cleared before anything is freed, so g_map never points at a destroyed map.
  g_map = nullptr;
  ReleaseTable(map->table);
  map->~UtMap();
  std::free(map);
}

// Builds the new entry completely before touching the old one, so a failed allocation changes
// nothing, and key or text may even point into the entry being replaced.
void UtMap::set(const char16_t* key, const char16_t* text) {
  if (key == nullptr || table == nullptr) return;
  text = wtext_or_empty(text);
  zr_heap_ma_c heap;
  char16_t* marked = nullptr;
  if (test_mode != 0) {
    marked = wtext_format_alloc(&heap, u"(%s) %s", key, text);
    if (marked == nullptr) return;
    text = marked;
  }
  const size_t key_length = wtext_len(key);
  const size_t text_length = wtext_len(text);
  const size_t units = key_length + 1 + text_length + 1;
  UtEntry* entry = nullptr;
  // Keeps the byte count below from wrapping around; a text that large is handled like a failed
  // allocation.
  if (units < (SIZE_MAX - sizeof(UtEntry)) / sizeof(char16_t)) {
    entry = static_cast<UtEntry*>(std::malloc(sizeof(UtEntry) + units * sizeof(char16_t)));
  }
  if (entry != nullptr) {
    std::memset(&entry->link, 0, sizeof(entry->link));
    char16_t* k = entry->key();
    std::memcpy(k, key, (key_length + 1) * sizeof(char16_t));
    std::memcpy(k + key_length + 1, text, (text_length + 1) * sizeof(char16_t));
    // Searched before the insertion, while the old entry is the only one that can match the key.
    rblink_t* old = rb_find(table->root, &CompareKey, key);
    // Inserted before the equal entry, then the old one goes: the latest definition wins.
    rb_insert_after(&table->root, rb_lower(table->root, &CompareKey, key), &entry->link);
    if (old != nullptr) {
      rb_erase(&table->root, old);
      // Pointers that lookup returned for the old text end with this block.
      std::free(reinterpret_cast<UtEntry*>(old));
    }
  }
  std::free(marked);
}

// The result belongs to the table entry or, for an unknown key, is the caller's own pointer, so it
// lives no longer than that key does.
const char16_t* UtMap::lookup(const char16_t* key) const {
  key = wtext_or_empty(key);
  if (table == nullptr) return key;
  rblink_t* link = rb_find(table->root, &CompareKey, key);
  return link != nullptr ? EntryText(reinterpret_cast<UtEntry*>(link)) : key;
}

void UtMap::output(const char16_t* text) {
  UserTextWriteLines(sink, text);
}

void UtMap::error(const char16_t* text) {
  ++error_count;
  UserTextWriteLines(error_sink != nullptr ? error_sink : sink, text);
}

void UtMap::ScfTextKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, kScfNoMaximum)) return;
  const char16_t* key = parser->arg(1);
  if (key == nullptr) return;
  const size_t count = parser->arg_count();
  // Two arguments define an empty text, three use the third as it is, and more are joined with
  // spaces. With no memory for the join, the old text stays and the callback is not told.
  if (count <= 3) {
    map->set(key, count == 3 ? parser->arg(2) : u"");
  } else {
    char16_t* text = JoinWords(parser, 2);
    if (text == nullptr) return;
    map->set(key, text);
    std::free(text);
  }
  if (map->on_text != nullptr) map->on_text(map->on_text_context, key);
}

// ---- Registration and lookups -----------------------------------------------------------------

const char16_t* UserTextDefault(const char16_t* key, const char* default_text) {
  char16_t local[50];
  const size_t needed = utf8_to_utf16(local, 50, default_text, kUntilNul);
  // The returned length excludes the terminator, so up to 49 units fit the local buffer; longer
  // texts are converted a second time into a heap block of the exact size.
  if (needed < 50) {
    UserTextSet(key, local);
    return key;
  }
  char16_t* wide = wtext_buffer_heap(needed + 1);
  if (wide != nullptr) {
    utf8_to_utf16(wide, needed + 1, default_text, kUntilNul);
    UserTextSet(key, wide);
    std::free(wide);
  }
  // The key comes back even when nothing could be stored; lookups then show the key as the text.
  return key;
}

void UserTextSet(const char16_t* key, const char16_t* text) {
  UtMap* map = UtMapGet();
  if (map != nullptr) map->set(key, text);
}

const char16_t* UserTextGetN(malloc_i* pool, const char16_t* key, size_t count,
                             const char16_t* const* args) {
  UtMap* map = UtMapGet();
  if (map == nullptr) return kUsertextError;
  const char16_t* stored = map->lookup(key);
  // An unknown key reaches this point as its own text, so placeholders inside it are expanded as
  // well.
  if (wtext_find(stored, kUntilNul, u'%') == nullptr) return stored;
  char16_t local[100];
  const uint64_t length = ExpandInto(map, stored, local, 100, count, args);
  // Below 100 the terminator fitted too. For "-%1" with "5" the length is 2, and 6 bytes go to the
  // pool.
  if (length < 100) {
    // It fitted the local buffer, so its size is a small size_t on every target.
    const size_t bytes = (static_cast<size_t>(length) + 1) * sizeof(char16_t);
    auto* copy = static_cast<char16_t*>(pool != nullptr ? pool->alloc(static_cast<uint32_t>(bytes))
                                                        : nullptr);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, local, bytes);
    return copy;
  }
  // The sum is done in 64 bits, so it cannot wrap before the check that it fits the pool's 32-bit
  // size.
  if (pool == nullptr || (length + 1) * sizeof(char16_t) > 0xFFFFFFF0u) return kUsertextError;
  auto* block =
      static_cast<char16_t*>(pool->alloc(static_cast<uint32_t>((length + 1) * sizeof(char16_t))));
  if (block == nullptr) return kUsertextError;
  // Nothing changed since the first pass, so the same text and arguments give the same length and
  // fill the block exactly.
  ExpandInto(map, stored, block, static_cast<size_t>(length + 1), count, args);
  return block;
}

const char16_t* UserTextGet(malloc_i* pool, const char16_t* key) {
  return UserTextGetN(pool, key, 0, nullptr);
}

const char16_t* UserTextGet1(malloc_i* pool, const char16_t* key, const char16_t* arg1) {
  const char16_t* args[1] = {arg1};
  return UserTextGetN(pool, key, 1, args);
}

const char16_t* UserTextGet2(malloc_i* pool, const char16_t* key, const char16_t* arg1,
                             const char16_t* arg2) {
  const char16_t* args[2] = {arg1, arg2};
  return UserTextGetN(pool, key, 2, args);
}

// ---- Scripts ----------------------------------------------------------------------------------

uint32_t UserTextAddDataEx(UtOut* sink, const char16_t* language, const void* data, size_t length,
                           const UtScriptOptions& options) {
  UtMap* map = UtMapGet();
  if (map == nullptr) return 0;
  const char* bytes = static_cast<const char*>(data);
  const size_t size = text_nlen(bytes, length);
  const size_t units = utf8_to_utf16(nullptr, 0, bytes, size);
  const HeapPtr<char16_t> text(wtext_buffer_heap(units + 1));
  if (text == nullptr) return 0;
  utf8_to_utf16(text.get(), units + 1, bytes, size);
  scf_parser_i* parser = options.limits != nullptr ? ScfParserCreateLimited(map, *options.limits)
                                                   : ScfParserCreate(map);
  if (parser == nullptr) return 0;
  // Saved after the last early return, so no failure path has to restore anything.
  UtOut* saved_sink = map->sink;
  auto* saved_on_text = map->on_text;
  void* saved_context = map->on_text_context;
  UtOut* saved_error_sink = map->error_sink;
  map->sink = sink;
  // Not among the restored fields: error() counts up from here, and the count is the return value.
  map->error_count = 0;
  map->on_text = options.on_text;
  map->on_text_context = options.context;
  map->error_sink = options.error_sink;
  parser->set_var(u"langid", language);
  parser->add_key(u"text", &map->text_key);
  parser->parse_scope(text.get(), units);
  parser->release();
  map->sink = saved_sink;
  map->on_text = saved_on_text;
  map->on_text_context = saved_context;
  map->error_sink = saved_error_sink;
  return map->error_count;
}

uint32_t UserTextAddData(UtOut* sink, const char16_t* language, const void* data, size_t length) {
  return UserTextAddDataEx(sink, language, data, length,
                           UtScriptOptions{nullptr, nullptr, nullptr, nullptr});
}

// ---- Lines to sinks ---------------------------------------------------------------------------

namespace {

// Sinks take terminated texts, but a part is a slice of a longer one, so it is copied first.
// Without memory a long part is cut to the local buffer rather than lost.
void WritePart(UtOut* sink, const char16_t* part, size_t length, bool newline) {
  char16_t local[256];
  if (length < 256) {
    std::memcpy(local, part, length * sizeof(char16_t));
    local[length] = 0;
    sink->write(local, newline);
    return;
  }
  char16_t* copy = wtext_dup_heap(part, length);
  if (copy != nullptr) {
    sink->write(copy, newline);
    std::free(copy);
  } else {
    wtext_copy(local, 256, part, length);
    sink->write(local, newline);
  }
}

}  // namespace

// "a\r\nb" arrives as "a" with a line end, then "b" without one. A final line feed adds no empty
// part after it.
void UserTextWriteLines(UtOut* sink, const char16_t* text) {
  if (sink == nullptr) return;
  if (wtext_is_empty(text)) {
    sink->write(u"", false);
    return;
  }
  const char16_t* p = text;
  while (*p != 0) {
    const char16_t* q = p;
    while (*q != 0 && *q != u'\n') ++q;
    if (*q == u'\n') {
      const char16_t* end = q > p && q[-1] == u'\r' ? q - 1 : q;
      WritePart(sink, p, static_cast<size_t>(end - p), true);
      p = q + 1;
    } else {
      WritePart(sink, p, static_cast<size_t>(q - p), false);
      p = q;
    }
  }
}

void UserTextWriteError(const char16_t* text) {
  UserTextWriteLines(g_ut_error_sink, text);
}

// ---- The locale texts -------------------------------------------------------------------------

const char16_t* const kUtLocaleDecimal = UserTextDefault(u"locale_decimal", ".");
// The %1 stands for the number without its sign, so expanding it with "5" gives "-5".
const char16_t* const kUtLocaleNegFormat = UserTextDefault(u"locale_neg_format", "-%1");
const char16_t* const kUtLocaleThousGrouping = UserTextDefault(u"locale_thous_grouping", "3;0");
const char16_t* const kUtLocaleThousSep = UserTextDefault(u"locale_thous_sep", ",");
const char16_t* const kUtLocaleTimeSep = UserTextDefault(u"locale_time_sep", ":");

namespace {
// After the defaults above, in this translation unit, so that the order is fixed.
[[maybe_unused]] const bool g_locale_imported = (UserTextApplyLocale(), true);
}  // namespace
