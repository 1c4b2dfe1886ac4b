// Set-once items of process information and the lookups built on them. The system queries are
// the platform's part (process_info_win32.cpp, process_info_posix.cpp).
#include "base/process_info.h"

#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/sync.h"
#include "base/text_codec.h"
#include "base/text_util.h"

namespace {

// A text (or array) that is set once: `value` goes from null to its final pointer by one
// compare-and-swap; `owned` is the heap block behind it, null for a default.
struct Item {
  // Null means not yet queried and sends the lookups to the system. A failed query stores the
  // default here, so it isn't repeated.
  const void* value;
  void* owned;
};

// These defaults are also recognised by address: the lookups compare ModulePath()'s result with
// kDefaultModulePath to tell a failed query from a real path.
const char16_t kDefaultModulePath[] = u"\\_";
const char16_t kDefaultBaseName[] = u"_";
const char16_t kDefaultFolder[] = u"\\";
const char16_t kDefaultComputer[] = u".";
const char16_t kDefaultUser[] = u"?";
const char16_t* const kEmptyBlock16[1] = {nullptr};
const char* const kEmptyBlock8[1] = {nullptr};

// g_own_path never gets an `owned` block, because it borrows the text held by g_module_path.
Item g_module_path, g_own_path, g_base_name, g_folder, g_start_dir, g_computer, g_user;
Item g_env16, g_env8;
int g_reset_registered = 0;

// The default is published before the block is freed, so a load made after that can't return the
// freed pointer. Exchanging `owned` with null lets only one call free the block.
void Reset(Item* item, const void* default_value) {
  __atomic_store_n(&item->value, default_value, __ATOMIC_RELEASE);
  void* owned = __atomic_exchange_n(&item->owned, nullptr, __ATOMIC_ACQ_REL);
  std::free(owned);
}

// Code that runs later during exit still finds valid texts.
void ResetItems() {
  // The own executable path shares the module path's block.
  __atomic_store_n(&g_own_path.value, static_cast<const void*>(kDefaultModulePath),
                   __ATOMIC_RELEASE);
  // This frees the block g_own_path pointed to, so g_own_path has to be switched to its default
  // first.
  Reset(&g_module_path, kDefaultModulePath);
  Reset(&g_base_name, kDefaultBaseName);
  Reset(&g_folder, kDefaultFolder);
  Reset(&g_start_dir, kDefaultFolder);
  Reset(&g_computer, kDefaultComputer);
  Reset(&g_user, kDefaultUser);
  Reset(&g_env16, kEmptyBlock16);
  Reset(&g_env8, kEmptyBlock8);
}

void RegisterReset() {
  int expected = 0;
  if (__atomic_compare_exchange_n(&g_reset_registered, &expected, 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    zr_at_exit(&ResetItems);
  }
}

// Stores `text` (a heap block, owned from now on) or, when null, `default_value`; the first value
// stored wins and a losing text is freed. Returns the item's value.
const void* SetItem(Item* item, void* text, const void* default_value) {
  RegisterReset();
  const void* candidate = text != nullptr ? text : default_value;
  const void* expected = nullptr;
  // When the exchange fails, it writes the winner's pointer into `expected`, which is what the
  // losing call returns after freeing its own text.
  if (__atomic_compare_exchange_n(&item->value, &expected, candidate, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    if (text != nullptr) __atomic_store_n(&item->owned, text, __ATOMIC_RELEASE);
    return candidate;
  }
  std::free(text);
  return expected;
}

// The acquire load pairs with the release in SetItem's exchange, so a thread that sees the pointer
// also sees the finished text behind it.
const void* Load(const Item& item) {
  return __atomic_load_n(&item.value, __ATOMIC_ACQUIRE);
}

// A heap copy of a text formed in a scratch pool (the path functions may take several blocks from
// the pool they are given); null for null.
char16_t* HeapCopy(const char16_t* text) {
  return text != nullptr ? wtext_dup_heap(text) : nullptr;
}

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// A null-terminated array of texts converted by `convert`, pointers and texts in one block from
// `pool` (a null array converts as an empty one); null when it cannot be had.
template <typename To, typename From>
To** ConvertArray(malloc_i* pool, const From* const* texts,
                  size_t (*convert)(To*, size_t, const From*, size_t)) {
  // The first pass only measures, the second fills. For UTF-16 "A=1" and "B=22" converted to UTF-8
  // with 8-byte pointers, count is 2, units is 4 + 5 = 9 and the block takes 3 * 8 + 9 = 33 bytes.
  size_t count = 0;
  uint64_t units = 0;
  for (; texts != nullptr && texts[count] != nullptr; ++count) {
    units += convert(nullptr, 0, texts[count], kUntilNul) + 1;
  }
  const uint64_t size = (uint64_t{count} + 1) * sizeof(To*) + units * sizeof(To);
  // The sum is formed in 64 bits and capped here so that the cast to the allocator's 32-bit size
  // loses nothing.
  if (size > 0x7FFFFFFF) return nullptr;
  auto** out = static_cast<To**>(pool->alloc(static_cast<uint32_t>(size)));
  if (out == nullptr) return nullptr;
  // The texts start right behind the count + 1 pointers. With the pointers first, both parts are
  // aligned without padding.
  auto* p = reinterpret_cast<To*>(out + count + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t n = convert(nullptr, 0, texts[i], kUntilNul);
    convert(p, n + 1, texts[i], kUntilNul);
    out[i] = p;
    p += n + 1;
  }
  out[count] = nullptr;
  return out;
}

// The UTF-8 twin of a UTF-16 environment array, pointers and texts in one heap block.
char** Utf8Block(const char16_t* const* block) {
  zr_heap_ma_c heap;
  return ConvertArray(&heap, block, utf16_to_utf8);
}

// The query and the conversion run outside the locks, so racing threads may each build a pair.
// Under each lock the first one is kept, and whatever wasn't handed over is freed at the end.
void EnsureEnvironment() {
  if (Load(g_env16) != nullptr && Load(g_env8) != nullptr) return;
  zr_heap_ma_c heap;
  char16_t** env16 = process_detail::QueryEnvironment(&heap);
  // The UTF-8 twin is built while this call still owns env16, before the array is handed to the
  // item.
  char** env8 = env16 != nullptr ? Utf8Block(env16) : nullptr;
  zrsync_keyed_lock(&g_env16);
  if (Load(g_env16) == nullptr) {
    SetItem(&g_env16, env16, kEmptyBlock16);
    // The item owns the block now; clearing the local pointer keeps the free at the end from
    // releasing it.
    env16 = nullptr;
  }
  zrsync_keyed_unlock(&g_env16);
  zrsync_keyed_lock(&g_env8);
  if (Load(g_env8) == nullptr) {
    SetItem(&g_env8, env8, kEmptyBlock8);
    env8 = nullptr;
  }
  zrsync_keyed_unlock(&g_env8);
  std::free(env16);
  std::free(env8);
}

}  // namespace

// ---- Derivations ------------------------------------------------------------------------------

bool IsExecutablePath(const char16_t* module_path) {
  size_t name_start = 0;
  bool rooted = false;
  // ParsePath returns true on failure, the reverse of this function's own result.
  if (ParsePath(module_path, nullptr, &rooted, &name_start, nullptr)) return false;
  return rooted && module_path[name_start] != 0;
}

char16_t* BaseNameOfPath(malloc_i* pool, const char16_t* module_path) {
  size_t name_start = 0, ext_start = 0;
  if (ParsePath(module_path, nullptr, nullptr, &name_start, &ext_start)) return nullptr;
  // For "C:\x\setup.exe" name_start is 5 and ext_start is 10, which gives the five units "setup".
  return wtext_dup_alloc(pool, module_path + name_start, ext_start - name_start);
}

char16_t* FolderOfPath(malloc_i* pool, const char16_t* module_path) {
  size_t root = 0, name_start = 0;
  if (ParsePath(module_path, &root, nullptr, &name_start, nullptr)) return nullptr;
  // For "C:\x\a.exe" name_start is 5 and the separator at 4 isn't the root's at 2, so end drops to
  // 4. For "C:\a.exe" the separator at 2 is the root's and stays. A bare "a.exe" gives an empty
  // text, which ModuleFolder replaces with its default.
  size_t end = name_start;
  // "C:\x\a.exe" lives in "C:\x", but "C:\a.exe" in "C:\", not in the drive-relative "C:".
  if (end > root && IsSep(module_path[end - 1]) && end - 1 != root) --end;
  return wtext_dup_alloc(pool, module_path, end);
}

const char16_t* FindEnvironmentValue(const char16_t* const* block, const char16_t* name) {
  if (block == nullptr || name == nullptr) return nullptr;
  const size_t n = wtext_len(name);
  if (n == 0) return nullptr;
  for (size_t i = 0; block[i] != nullptr; ++i) {
    const char16_t* entry = block[i];
    // An equals sign in the first place belongs to the name ("=C:=C:\dir").
    const char16_t* eq = entry[0] != 0 ? wtext_find(entry + 1, kUntilNul, u'=') : nullptr;
    if (eq == nullptr) continue;
    const size_t len = static_cast<size_t>(eq - entry);
    // Comparing lengths first keeps "PATH" from matching "PATHEXT=...". The first match wins, and
    // the result points into the block, so it lives only as long as the block.
    if (len == n && wtext_cmp_fold_n(entry, len, name, n) == 0) return eq + 1;
  }
  return nullptr;
}

// ---- Items ------------------------------------------------------------------------------------

const char16_t* ModulePath() {
  if (const void* v = Load(g_module_path)) return static_cast<const char16_t*>(v);
  zr_heap_ma_c heap;
  return static_cast<const char16_t*>(
      SetItem(&g_module_path, process_detail::QueryModulePath(&heap), kDefaultModulePath));
}

const char16_t* OwnExecutablePath() {
  if (const void* v = Load(g_own_path)) return static_cast<const char16_t*>(v);
  const char16_t* module = ModulePath();
  // The address test is needed because the default "\_" itself has a root and a name. A null
  // result isn't stored, so the next call checks again.
  if (module == kDefaultModulePath || !IsExecutablePath(module)) return nullptr;
  const void* expected = nullptr;
  // The outcome can be ignored: if another thread stored first, the load below returns its
  // pointer.
  __atomic_compare_exchange_n(&g_own_path.value, &expected, static_cast<const void*>(module), false,
                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return static_cast<const char16_t*>(Load(g_own_path));
}

const char16_t* ModuleBaseName() {
  if (const void* v = Load(g_base_name)) return static_cast<const char16_t*>(v);
  const char16_t* module = ModulePath();
  char16_t* name = nullptr;
  if (module != kDefaultModulePath) {
    zr_heap_ma_c heap;
    name = BaseNameOfPath(&heap, module);
  }
  return static_cast<const char16_t*>(SetItem(&g_base_name, name, kDefaultBaseName));
}

const char16_t* ModuleFolder() {
  if (const void* v = Load(g_folder)) return static_cast<const char16_t*>(v);
  const char16_t* module = ModulePath();
  char16_t* folder = nullptr;
  if (module != kDefaultModulePath) {
    zr_heap_ma_c heap;
    folder = FolderOfPath(&heap, module);
    // An empty folder counts as unknown. It is freed here because SetItem gets null instead and
    // stores the default.
    if (folder != nullptr && folder[0] == 0) {
      std::free(folder);
      folder = nullptr;
    }
  }
  return static_cast<const char16_t*>(SetItem(&g_folder, folder, kDefaultFolder));
}

const char16_t* StartDirectory() {
  if (const void* v = Load(g_start_dir)) return static_cast<const char16_t*>(v);
  zr_mp_c scratch;
  // The scratch pool releases its blocks on return, while the item needs a block it can release
  // with free().
  char16_t* dir = HeapCopy(CurrentDirectory(&scratch));
  return static_cast<const char16_t*>(SetItem(&g_start_dir, dir, kDefaultFolder));
}

const char16_t* ComputerName() {
  if (const void* v = Load(g_computer)) return static_cast<const char16_t*>(v);
  zr_heap_ma_c heap;
  return static_cast<const char16_t*>(
      SetItem(&g_computer, process_detail::QueryComputerName(&heap), kDefaultComputer));
}

// Unlike the other items, the name is asked of the system on every call; g_user only serves as the
// fallback when that fails.
char16_t* UserName(malloc_i* pool) {
  zr_heap_ma_c heap;
  char16_t* live = process_detail::QueryUserName(&heap);
  if (live != nullptr) {
    // The copy is made before `live` is handed over, since SetItem frees it when another thread
    // stored first.
    char16_t* copy = wtext_dup_alloc(pool, live);
    if (Load(g_user) == nullptr) {
      SetItem(&g_user, live, kDefaultUser);
    } else {
      std::free(live);
    }
    return copy;
  }
  // The "?" default is not stored here, so a later successful query can still fill g_user.
  const void* cached = Load(g_user);
  return wtext_dup_alloc(pool,
                         cached != nullptr ? static_cast<const char16_t*>(cached) : kDefaultUser);
}

const char16_t* const* EnvironmentBlock() {
  EnsureEnvironment();
  return static_cast<const char16_t* const*>(Load(g_env16));
}

const char* const* EnvironmentBlockUtf8() {
  EnsureEnvironment();
  return static_cast<const char* const*>(Load(g_env8));
}

const char16_t* GetEnvironmentValue(const char16_t* name) {
  return FindEnvironmentValue(EnvironmentBlock(), name);
}

char16_t* FindExecutable(malloc_i* pool, uint32_t flags, const char16_t* folder,
                         const char16_t* search_list, const char16_t* name) {
  if (wtext_is_empty(name)) return nullptr;
  zr_mp_c scratch;
  auto accept = [&](const char16_t* dir) -> char16_t* {
    char16_t* candidate = FullPath(&scratch, dir, name);
    if (candidate == nullptr) return nullptr;
    // It starts as true so that a candidate is accepted only when the query succeeds and clears
    // it.
    bool is_directory = true;
    if (QueryPathExists(candidate, &is_directory) || is_directory) return nullptr;
    return candidate;
  };

  char16_t* found = nullptr;
  if (!wtext_is_empty(folder)) found = accept(folder);
  // Only a backslash counts as a path here: under kFindInStartDirectoryIfPath "bin\tool" is tried,
  // "bin/tool" is not.
  if (found == nullptr &&
      ((flags & kFindInStartDirectory) ||
       ((flags & kFindInStartDirectoryIfPath) && wtext_find(name, kUntilNul, u'\\') != nullptr))) {
    found = accept(StartDirectory());
  }
  if (found == nullptr) {
    const char16_t* list = search_list;
    // A non-empty search list rules PATH out, even when nothing is found in the list.
    if (wtext_is_empty(list) && (flags & kFindInPathVariable)) list = GetEnvironmentValue(u"PATH");
    const char16_t* p = wtext_or_empty(list);
    // "C:\a;;D:\b" is tried as "C:\a" and "D:\b"; the empty piece between has n == 0 and is
    // skipped.
    while (found == nullptr && *p != 0) {
      const char16_t* end = wtext_find(p, kUntilNul, u';');
      const size_t n = end != nullptr ? static_cast<size_t>(end - p) : wtext_len(p);
      if (n != 0) {
        char16_t* dir = wtext_dup_alloc(&scratch, p, n);
        if (dir == nullptr) break;
        found = accept(dir);
      }
      p += n;
      // Only a ';' is stepped over, so p stops at the terminator and the loop ends.
      if (*p == u';') ++p;
    }
  }
  // `found` lives in the scratch pool, so it has to be copied before that pool is destroyed.
  char16_t* result = found != nullptr ? wtext_dup_alloc(pool, found) : nullptr;
  // This lets a caller whose pool counts failures tell a lack of memory from a file that wasn't
  // found. It also counts when a result was found after an earlier failure.
  PassFailureOn(scratch, pool);
  return result;
}

// A null `texts` gives an array holding just its null terminator, so a null result means that the
// block could not be had.
char16_t** process_detail::Utf16Array(malloc_i* pool, const char* const* texts) {
  return ConvertArray(pool, texts, utf8_to_utf16);
}
