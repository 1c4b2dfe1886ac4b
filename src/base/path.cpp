#include "base/path.h"

#include "base/error.h"
#include "base/pool.h"
#include "base/text_util.h"

namespace {

constexpr size_t kStackUnits = 100;

inline bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

// The units of a name made only of dots, or 0 for any other name.
size_t DotRun(const char16_t* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (name[i] != u'.') return 0;
  }
  return n;
}

// A terminated text of `units` units from `pool`; a size beyond the allocator's 32-bit range is
// asked for as the size that always fails, so that the pool counts the failure.
char16_t* AllocText(malloc_i* pool, size_t units) {
  if (pool == nullptr) return nullptr;
  uint32_t request = kAllocFailSize;
  if (units < kAllocFailSize / sizeof(char16_t)) {
    request = static_cast<uint32_t>((units + 1) * sizeof(char16_t));
  }
  auto* text = static_cast<char16_t*>(pool->alloc(request));
  if (text != nullptr) text[units] = 0;
  return text;
}

// The names of path[from, len) from right to left, for the canonical form: a dot run cancels
// names to its left, so walking backwards with a count of pending removals decides every name's
// fate when it is met, without remembering earlier names.
class ReverseNames {
 public:
  ReverseNames(const char16_t* path, size_t from, size_t len) : path_(path), from_(from), i_(len) {}

  // The next kept name to the left as [*start, *start + *n); false when none is left.
  bool Next(size_t* start, size_t* n) {
    for (;;) {
      while (i_ > from_ && IsSep(path_[i_ - 1])) --i_;
      if (i_ == from_) return false;
      const size_t end = i_;
      while (i_ > from_ && !IsSep(path_[i_ - 1])) --i_;
      const size_t dots = DotRun(path_ + i_, end - i_);
      if (dots > 0) {
        pending_ += dots - 1;
      } else if (pending_ > 0) {
        --pending_;
      } else {
        *start = i_;
        *n = end - i_;
        return true;
      }
    }
  }

  // Removals left over once every name has been met.
  size_t pending() const { return pending_; }

 private:
  const char16_t* path_;
  size_t from_;
  size_t i_;
  size_t pending_ = 0;
};

// Writes into a bounded buffer at absolute positions, keeping the last unit free for the
// terminator.
struct BoundedOut {
  char16_t* buf;
  size_t capacity;
  void Put(size_t pos, char16_t c) const {
    if (buf != nullptr && pos + 1 < capacity) buf[pos] = c;
  }
};

// first[0, na) + '\' + second[0, nb) with one trailing separator of the first and one leading
// separator of the second dropped.
char16_t* JoinCounted(malloc_i* pool, const char16_t* first, size_t na, const char16_t* second,
                      size_t nb) {
  if (na > 0 && IsSep(first[na - 1])) --na;
  if (nb > 0 && IsSep(second[0])) {
    ++second;
    --nb;
  }
  if (na > SIZE_MAX / 2 || nb > SIZE_MAX / 2) return AllocText(pool, SIZE_MAX);
  char16_t* out = AllocText(pool, na + 1 + nb);
  if (out == nullptr) return nullptr;
  wtext_move(out, first, na);
  out[na] = u'\\';
  wtext_move(out + na + 1, second, nb);
  return out;
}

// Hands the scratch pool's failures on to the caller's allocator on every way out of a function.
class FailurePassOn {
 public:
  FailurePassOn(const zr_mp_c& scratch, malloc_i* caller) : scratch_(scratch), caller_(caller) {}
  ~FailurePassOn() { PassFailureOn(scratch_, caller_); }
  FailurePassOn(const FailurePassOn&) = delete;
  FailurePassOn& operator=(const FailurePassOn&) = delete;

 private:
  const zr_mp_c& scratch_;
  malloc_i* caller_;
};

}  // namespace

Status ParsePath(const char16_t* path, size_t* root_length, bool* rooted, size_t* name_start,
                 size_t* ext_start) {
  if (wtext_is_empty(path)) return kErrorInvalidName;
  const size_t len = wtext_len(path);
  size_t root = 0;
  bool is_rooted = false;
  if (IsSep(path[0])) {
    is_rooted = true;
    if (len > 1 && IsSep(path[1])) {
      size_t i = 2;
      const size_t server = i;
      while (i < len && !IsSep(path[i])) ++i;
      if (i == server || i == len) return kErrorInvalidName;
      const size_t share = ++i;
      while (i < len && !IsSep(path[i])) ++i;
      if (i == share) return kErrorInvalidName;
      root = i;
    }
  } else if (len >= 2 && is_ascii_alpha(path[0]) && path[1] == u':') {
    root = 2;
    is_rooted = len > 2 && IsSep(path[2]);
  }

  size_t name = root;
  size_t dot = len;
  for (size_t i = root; i < len; ++i) {
    if (IsSep(path[i])) {
      name = i + 1;
      dot = len;
    } else if (path[i] == u'.') {
      dot = i;
    }
  }
  if (dot == name) dot = len;

  if (root_length != nullptr) *root_length = root;
  if (rooted != nullptr) *rooted = is_rooted;
  if (name_start != nullptr) *name_start = name;
  if (ext_start != nullptr) *ext_start = dot;
  return Status::Ok();
}

size_t CanonicalizePath(const char16_t* path, size_t root_length, bool rooted, char16_t* buf,
                        size_t capacity) {
  path = wtext_or_empty(path);
  const size_t len = wtext_len(path);
  if (root_length > len) root_length = len;
  const BoundedOut out{buf, capacity};

  // First pass: which names survive, and how long the result is.
  size_t start = 0;
  size_t n = 0;
  size_t kept = 0;
  size_t name_units = 0;
  size_t last_name_end = 0;
  ReverseNames scan(path, root_length, len);
  while (scan.Next(&start, &n)) {
    if (kept == 0) last_name_end = start + n;
    ++kept;
    name_units += n;
  }
  const size_t ups = rooted ? 0 : scan.pending();

  // The head: root, rooted backslash, one "..\" per removal that went beyond the first name.
  size_t pos = 0;
  for (size_t i = 0; i < root_length; ++i) out.Put(pos++, IsSep(path[i]) ? u'\\' : path[i]);
  if (rooted) out.Put(pos++, u'\\');
  for (size_t i = 0; i < ups; ++i) {
    out.Put(pos++, u'.');
    out.Put(pos++, u'.');
    out.Put(pos++, u'\\');
  }

  char16_t last = 0;  // the last unit written so far, for the trailing backslash
  if (rooted || ups > 0) {
    last = u'\\';
  } else if (root_length > 0) {
    last = IsSep(path[root_length - 1]) ? u'\\' : path[root_length - 1];
  }

  // The names, written from the right at the places the first pass worked out.
  if (kept > 0) {
    size_t end = pos + name_units + (kept - 1);
    const size_t names_end = end;
    ReverseNames write(path, root_length, len);
    for (size_t k = 0; write.Next(&start, &n); ++k) {
      if (k > 0) out.Put(--end, u'\\');
      for (size_t i = n; i > 0; --i) out.Put(--end, path[start + i - 1]);
    }
    pos = names_end;
    last = path[last_name_end - 1];
  }

  if (pos == 0) {
    out.Put(pos++, u'.');
    last = u'.';
  }
  if (len > 0 && IsSep(path[len - 1]) && last != u'\\') out.Put(pos++, u'\\');

  if (buf != nullptr && capacity > 0) buf[pos < capacity ? pos : capacity - 1] = 0;
  return pos;
}

char16_t* NormalizePath(malloc_i* pool, const char16_t* path) {
  size_t root = 0;
  bool rooted = false;
  if (pool == nullptr || ParsePath(path, &root, &rooted, nullptr, nullptr)) {
    return nullptr;
  }
  char16_t local[kStackUnits];
  const size_t needed = CanonicalizePath(path, root, rooted, local, kStackUnits);
  if (needed < kStackUnits) {
    char16_t* text = AllocText(pool, needed);
    if (text != nullptr) wtext_move(text, local, needed);
    return text;
  }
  char16_t* text = AllocText(pool, needed);
  if (text != nullptr) CanonicalizePath(path, root, rooted, text, needed + 1);
  return text;
}

char16_t* JoinPath(malloc_i* pool, const char16_t* first, const char16_t* second) {
  return JoinCounted(pool, wtext_or_empty(first), wtext_len(first), wtext_or_empty(second),
                     wtext_len(second));
}

char16_t* FullPath(malloc_i* pool, const char16_t* base, const char16_t* path) {
  if (pool == nullptr) return nullptr;
  if (wtext_is_empty(path)) path = u".";
  size_t root = 0;
  bool rooted = false;
  if (ParsePath(path, &root, &rooted, nullptr, nullptr)) return nullptr;
  if (root > 0 && rooted) return NormalizePath(pool, path);

  zr_mp_c scratch;
  FailurePassOn pass_on(scratch, pool);

  // The directory to resolve against.
  const char16_t* dir = nullptr;
  bool base_rooted = false;
  if (base != nullptr && ParsePath(base, nullptr, &base_rooted, nullptr, nullptr).ok() &&
      base_rooted) {
    dir = NormalizePath(&scratch, base);
  } else {
    dir = CurrentDirectory(&scratch);
    if (dir != nullptr && !wtext_is_empty(base) && wtext_cmp(base, u".") != 0) {
      dir = JoinPath(&scratch, dir, base);
    }
  }
  size_t dir_root = 0;
  bool dir_rooted = false;
  if (dir == nullptr || ParsePath(dir, &dir_root, &dir_rooted, nullptr, nullptr) || !dir_rooted) {
    return nullptr;
  }

  const size_t len = wtext_len(path);
  const char16_t* joined = nullptr;
  if (root == 0 && rooted) {
    // "\x": on the directory's drive or share.
    joined = JoinCounted(&scratch, dir, dir_root, path + 1, len - 1);
  } else if (root == 0) {
    joined = JoinCounted(&scratch, dir, wtext_len(dir), path, len);
  } else if (dir_root == root && wtext_cmp_fold_n(dir, dir_root, path, root) == 0) {
    // "D:x" with a directory on D:.
    joined = JoinCounted(&scratch, dir, wtext_len(dir), path + root, len - root);
  } else {
    const char16_t* drive_dir = DriveCurrentDirectory(&scratch, path[0]);
    if (drive_dir != nullptr) {
      joined = JoinCounted(&scratch, drive_dir, wtext_len(drive_dir), path + root, len - root);
    } else {
      // Unknown: the drive's root directory ("D:" joined gives "D:\").
      joined = JoinCounted(&scratch, path, root, path + root, len - root);
    }
  }
  if (joined == nullptr) return nullptr;
  return NormalizePath(pool, joined);
}
