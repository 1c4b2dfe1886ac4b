/*
 * Exercises the file layer of base/files.h: path conversion, transfers, queries, renames, deletion
 * and directory listing. Most tests work on real files in a temporary folder that FilesTest makes
 * and removes. They prepare and inspect that folder mainly through std::filesystem and standard
 * streams, so the functions under test are seldom their own witness. Where exact answers from the
 * system matter, ScriptedIo and ListingSpy swap entries of the global table g_file_io and put the
 * saved table back on destruction, so only one such object may be alive at a time. Tests that need
 * links first probe for them and skip the link part when none can be made.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "support/test_env.h"

#ifdef _WIN32
#include "base/win32_support.h"
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// A native path (UTF-8) as a path of this system: UTF-16 with backslashes.
std::u16string P(const std::string& native) {
  // The first call has no buffer and only measures. One unit more leaves room for a terminator,
  // and the resize to the second call's result cuts the string back to the text itself.
  std::u16string out(utf8_to_utf16(nullptr, 0, native.c_str(), kUntilNul) + 1, u'\0');
  out.resize(utf8_to_utf16(&out[0], out.size(), native.c_str(), kUntilNul));
  // The conversion leaves separators alone, so they are turned here: "a/b" becomes "a\b". A name
  // without a slash passes through unchanged, which lets tests use P for bare names too.
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
  }
  return out;
}

// Measures, fills and trims as P does, but leaves separators as they are. Tests use it for failure
// messages and for map keys that compare with plain literals.
std::string Utf8(const char16_t* text) {
  std::string out(utf16_to_utf8(nullptr, 0, text, kUntilNul) + 1, '\0');
  out.resize(utf16_to_utf8(&out[0], out.size(), text, kUntilNul));
  return out;
}

// Replaces any existing contents. Binary mode keeps Windows from widening newlines, and the stream
// closes on return, so the bytes are in the file before the caller opens it by other means.
void WriteNative(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Makes `link` a symbolic link to the directory `target`. False when this system cannot make one
// that opens as a link: wine 8 cannot (CreateSymbolicLinkW reports success and makes nothing,
// FSCTL_SET_REPARSE_POINT is not supported, and a Unix link made from outside lists as a reparse
// point without a tag and opens as its target even when the link itself is asked for).
bool MakeDirectoryLink(const fs::path& target, const fs::path& link) {
  // The overload with an error code reports a refusal instead of throwing, so a system without
  // links leads to a skipped test and not to a failed one.
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  if (ec) return false;
  // Success of the call above is not proof enough. The path is queried with false, which asks
  // about the link itself, and only an answer that says is_link counts.
  file_info_t info;
  const std::u16string p = P(link.string());
  return QueryFileInfo(p.c_str(), false, &info).ok() && info.is_link;
}

// Shared skip reason, so that the link tests all give the same explanation in the test log.
constexpr const char* kNoLinks =
    "no directory link that opens as a link can be made here (under wine 8 none can)";

// Gives each test a directory of its own, so that names such as "f" or "e" can be reused between
// tests without meeting leftovers.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testenv::NewTempDir("files"); }
  // Owner rights are added back to the directory first, because remove_all needs them to list it
  // and to unlink entries. Errors go into ec and are dropped: a failed clean-up does not fail the
  // test.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Native and Path name the same file in two forms: Native for std::filesystem and the streams,
  // Path for the functions under test.
  fs::path Native(const std::string& rel) const { return fs::path(dir_) / fs::path(rel); }
  std::u16string Path(const std::string& rel) const { return P(Native(rel).string()); }

  std::string dir_;
};

// ---- Native path forms ------------------------------------------------------------------------

TEST(ToNtPathTest, Forms) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\x\\y", u"\\??\\C:\\x\\y"},
      {u"c:/a/../b/", u"\\??\\c:\\b\\"},
      {u"C:\\", u"\\??\\C:\\"},
      {u"\\\\srv\\share\\x", u"\\??\\UNC\\srv\\share\\x"},
      {u"\\\\?\\C:\\x", u"\\??\\C:\\x"},
      {u"\\\\.\\pipe\\x", u"\\??\\pipe\\x"},
      {u"\\\\=\\Device\\Null", u"\\Device\\Null"},
  };
  for (const Case& c : cases) {
    // The pool is declared inside the loop and outlives the comparison, so the converted name can
    // still be read there whatever memory the pool holds for it.
    zr_mp_c pool;
    char16_t* nt = nullptr;
    ASSERT_EQ(ToNtPath(&pool, c.in, &nt), 0u) << Utf8(c.in);
    EXPECT_EQ(std::u16string(nt), std::u16string(c.out)) << Utf8(c.in);
  }
}

TEST(ToNtPathTest, RefusesWhatHasNoNativeName) {
  zr_mp_c pool;
  // Starts as a non-null pointer that is never followed, so the null seen after a refusal must
  // have been written by the call.
  char16_t* nt = reinterpret_cast<char16_t*>(&pool);
  // The native name's length in bytes must fit 16 bits: 4 + 3 + 32761 units is one too many.
  std::u16string longest = u"C:\\" + std::u16string(32760, u'a');
  // 4 units of prefix, 3 of "C:\" and 32760 letters make 32767 units or 65534 bytes, just within
  // the 65535 that 16 bits hold. The next letter makes 65536.
  EXPECT_EQ(ToNtPath(&pool, longest.c_str(), &nt), 0u);
  longest += u'a';
  EXPECT_EQ(ToNtPath(&pool, longest.c_str(), &nt), kErrorInvalidName);
  EXPECT_EQ(nt, nullptr);
  // A server name without a share is not a complete network path and is refused as an invalid
  // name.
  EXPECT_EQ(ToNtPath(&pool, u"\\\\srv", &nt), kErrorInvalidName);
}

TEST(ToPosixPathTest, Forms) {
  struct Case {
    const char16_t* in;
    // Zero marks a row that converts. Such rows run only on POSIX systems, while the refused rows
    // run everywhere.
    uint32_t error;
    const char* out;
  } cases[] = {
      // Without a drive, only on POSIX systems: Windows puts the current drive in front.
      {u"\\tmp\\a\\..\\b", 0, "/tmp/b"},
      {u"/tmp//x/", 0, "/tmp/x/"},
      {u"\\caf\u00e9", 0, "/caf\xc3\xa9"},
      {u"C:\\x", kErrorInvalidName, nullptr},
      {u"\\\\srv\\share\\x", kErrorInvalidName, nullptr},
      {u"\\\\?\\C:\\x", kErrorInvalidName, nullptr},
  };
  for (const Case& c : cases) {
    if (c.error == 0 && testenv::IsWindows()) continue;
    zr_mp_c pool;
    char* native = nullptr;
    EXPECT_EQ(ToPosixPath(&pool, c.in, &native), c.error) << Utf8(c.in);
    // Refused rows have no expected text, so the output pointer is not looked at for them.
    if (c.out != nullptr) {
      EXPECT_STREQ(native, c.out);
    }
  }
  zr_mp_c pool;
  // The way back only turns the separators, and unlike the converting rows above it is checked on
  // Windows as well.
  EXPECT_EQ(std::u16string(FromPosixPath(&pool, "/usr/bin/x")), u"\\usr\\bin\\x");
}

// ---- Transfers --------------------------------------------------------------------------------

// Replaces the single transfer calls with a script of answers for one test.
class ScriptedIo {
 public:
  // One scripted reply to a transfer call: the status to return and the number of bytes to claim
  // as moved.
  struct Answer {
    uint32_t error;
    uint32_t done;  // kWhole: the whole piece asked for
  };
  // Larger than any piece the transfer code asks for, so it cannot be mistaken for a real byte
  // count.
  static constexpr uint32_t kWhole = 0xFFFFFFFF;

  // Saves the whole table before changing two entries. current_ is set before the functions are
  // installed, because they reach the script only through it.
  explicit ScriptedIo(std::vector<Answer> script) : saved_(g_file_io), script_(std::move(script)) {
    current_ = this;
    g_file_io.read = &Read;
    g_file_io.write = &Write;
  }
  // The real functions go back before current_ is cleared, so at no moment can an installed
  // function find a null current_.
  ~ScriptedIo() {
    g_file_io = saved_;
    current_ = nullptr;
  }
  // The lengths requested so far, in call order; its size is the number of transfer calls made.
  const std::vector<uint32_t>& asked() const { return asked_; }

 private:
  // Records the request first, so the count of requests also picks the answer: the first call
  // makes the size 1 and takes script_[0]. Beyond the end of the script the answer is success with
  // nothing moved, which lets a transfer stop while the extra call still shows in asked().
  static Status Next(uint32_t length, uint32_t* done) {
    ScriptedIo* s = current_;
    s->asked_.push_back(length);
    const Answer a =
        s->asked_.size() <= s->script_.size() ? s->script_[s->asked_.size() - 1] : Answer{0, 0};
    *done = a.done == kWhole ? length : a.done;
    return a.error;
  }
  // The handle and buffer are ignored. No system call is made and the buffer is left untouched, so
  // tests can pass an arbitrary handle number.
  static Status Read(FileHandle, void*, uint32_t length, uint32_t* done) {
    return Next(length, done);
  }
  static Status Write(FileHandle, const void*, uint32_t length, uint32_t* done) {
    return Next(length, done);
  }

  // Static because the table holds plain functions, which have no object of their own to work on.
  static ScriptedIo* current_;
  file_io_t saved_;
  std::vector<Answer> script_;
  std::vector<uint32_t> asked_;
};
ScriptedIo* ScriptedIo::current_ = nullptr;

TEST(TransferTest, PiecesAndEndConditions) {
  // The largest length a single call may be asked for, 16777216 bytes. Cases of kPiece + 10
  // therefore need two calls, one for the whole piece and one for the remaining 10.
  constexpr uint32_t kPiece = 16u * 1024 * 1024;
  constexpr uint32_t W = ScriptedIo::kWhole;
  // What an end or a failure means can depend on the bytes already moved. Disk full (112) on a
  // write is an error at 0 bytes, but after one whole piece the same answer gives success with
  // kPiece moved, leaving the caller to notice the short count. Error 5 after a whole piece of a
  // read is still returned as 5, with the count kPiece beside it.
  struct Case {
    const char* what;
    bool write;
    size_t length;
    std::vector<ScriptedIo::Answer> script;
    uint32_t error;
    size_t moved;
    // The number of calls shows where a transfer stopped: a short piece of 40 out of 100 must not
    // be followed by a second request.
    size_t calls;
  } cases[] = {
      {"read: one short piece ends the call", false, 100, {{0, 40}}, 0, 40, 1},
      {"read: whole pieces continue", false, kPiece + 10, {{0, W}, {0, W}}, 0, kPiece + 10, 2},
      {"read: end of file after a whole piece",
       false,
       kPiece + 10,
       {{0, W}, {38, 0}},
       0,
       kPiece,
       2},
      {"read: a closed pipe is an end", false, 10, {{109, 0}}, 0, 0, 1},
      {"read: other errors are errors", false, kPiece + 10, {{0, W}, {5, 0}}, 5, kPiece, 2},
      {"read: nothing moved ends", false, 10, {{0, 0}}, 0, 0, 1},
      {"write: disk full before any byte", true, 10, {{112, 0}}, 112, 0, 1},
      {"write: disk full after a whole piece", true, kPiece + 10, {{0, W}, {112, 0}}, 0, kPiece, 2},
      {"write: closures before any byte report 109", true, 10, {{232, 0}}, 109, 0, 1},
      {"write: network closure after bytes", true, kPiece + 1, {{0, W}, {64, 0}}, 0, kPiece, 2},
      {"write: other errors are errors", true, 10, {{5, 0}}, 5, 0, 1},
  };
  // Made once for all the cases and large enough for the longest, kPiece + 10. Its contents do not
  // matter, as the scripted functions never touch them.
  std::vector<unsigned char> buffer(kPiece + 16);
  for (const Case& c : cases) {
    // Lives for one case only, so the real table is restored before the next script is installed.
    ScriptedIo io(c.script);
    // No case expects this value, so a call that forgot to set the count, on failure too, would be
    // noticed.
    size_t moved = 12345;
    const Status e = c.write ? WriteFileBytes(7, buffer.data(), c.length, &moved)
                             : ReadFileBytes(7, buffer.data(), c.length, &moved);
    EXPECT_EQ(e, c.error) << c.what;
    EXPECT_EQ(moved, c.moved) << c.what;
    EXPECT_EQ(io.asked().size(), c.calls) << c.what;
    // The limit is checked on the first request, which is the one that would be too long if a
    // transfer of kPiece + 10 were not split.
    if (!io.asked().empty()) {
      EXPECT_LE(io.asked()[0], kPiece) << c.what;
    }
  }
}

TEST_F(FilesTest, WriteReadPositionAndLength) {
  const std::u16string path = Path("data.bin");
  FileHandle h = kInvalidFile;
  // kOpenExtract creates the file here; at the end of the test the same flags are used to show
  // that they also empty an existing one.
  ASSERT_EQ(OpenFileByPath(path.c_str(), kOpenExtract, &h), 0u);
  size_t written = 0;
  ASSERT_EQ(WriteFileBytes(h, "hello world", 11, &written), 0u);
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(CloseFileHandle(h), 0u);

  ASSERT_EQ(OpenFileByPath(path.c_str(), kOpenProbe, &h), 0u);
  uint64_t length = 0;
  ASSERT_EQ(GetFileLength(h, &length), 0u);
  EXPECT_EQ(length, 11u);
  char buf[32] = {};
  // A start value other than 0, so that the 0 expected from the read at the end must come from the
  // call.
  size_t read = 99;
  // GetFileLength left the position at the end: a read there is the end of the file.
  EXPECT_EQ(ReadFileBytes(h, buf, sizeof(buf), &read), 0u);
  EXPECT_EQ(read, 0u);
  uint64_t pos = 0;
  // Skips the 6 bytes of "hello ", so the next read returns the 5 that remain, although the buffer
  // has room for 32.
  ASSERT_EQ(SetFilePosition(h, 6, &pos), 0u);
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(ReadFileBytes(h, buf, sizeof(buf), &read), 0u);
  EXPECT_EQ(std::string(buf, read), "world");
  // Reading again at the end is success with a count of 0. Callers tell the end by the count and
  // not by an error.
  EXPECT_EQ(ReadFileBytes(h, buf, sizeof(buf), &read), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(CloseFileHandle(h), 0u);

  // Create-or-truncate empties an existing file.
  ASSERT_EQ(OpenFileByPath(path.c_str(), kOpenExtract, &h), 0u);
  // Nothing was written through this handle, so the length of 0 checked next comes from the
  // opening alone.
  EXPECT_EQ(CloseFileHandle(h), 0u);
  EXPECT_EQ(fs::file_size(Native("data.bin")), 0u);
}

// Reads at an offset: whatever the position, several at once on one handle; past the end they
// give what is there, then nothing.
TEST_F(FilesTest, PositionalReads) {
  const std::u16string path = Path("at.bin");
  std::string data;
  // A pattern that repeats every 23 bytes, so data read from a nearby wrong offset does not match
  // by chance.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 23);
  WriteNative(Native("at.bin"), data);
  FileHandle h = kInvalidFile;
  ASSERT_EQ(OpenFileByPath(path.c_str(), kOpenImage, &h), 0u);
  // With 5000 bytes of data, 10 bytes at 4995 give 5, and 10 bytes at 5000 give 0. An offset far
  // past the end is also success with 0 bytes.
  const struct {
    uint64_t offset;
    size_t length;
    size_t got;
  } cases[] = {{0, 10, 10}, {4990, 10, 10}, {4995, 10, 5}, {5000, 10, 0}, {1u << 20, 4, 0}};
  for (const auto& c : cases) {
    std::string buf(c.length, '\0');
    size_t read = 99;
    ASSERT_EQ(ReadFileBytesAt(h, c.offset, &buf[0], c.length, &read), 0u) << c.offset;
    ASSERT_EQ(read, c.got) << c.offset;
    // The offset is clamped because substr throws when it starts past the end of the string. For 1
    // << 20 it becomes 5000, which yields the empty string that is expected.
    EXPECT_EQ(buf.substr(0, read), data.substr(std::min<size_t>(c.offset, data.size()), c.got));
  }
  // Four threads, each its own offsets, on the one handle.
  std::vector<std::thread> readers;
  // One counter for each thread, so no lock is needed; the results are judged on the main thread
  // after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays alive until the joins below.
    readers.emplace_back([&, t] {
      char buf[97];
      for (int i = 0; i < 200; ++i) {
        // The largest offset is 4899, and 4899 + 97 is 4996, still inside the 5000 bytes. A full
        // buffer is therefore due on every read, and a short count is an error.
        const uint64_t at = static_cast<uint64_t>((t * 1009 + i * 37) % 4900);
        size_t read = 0;
        // A Status converts to true when it holds a failure, so the condition reads: failed, or
        // short, or wrong bytes.
        if (ReadFileBytesAt(h, at, buf, sizeof(buf), &read) || read != sizeof(buf) ||
            std::memcmp(buf, data.data() + at, sizeof(buf)) != 0) {
          ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  // All threads must be done before their counters are read and before the handle they share is
  // closed.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(CloseFileHandle(h), 0u);
}

TEST_F(FilesTest, OpenFailures) {
  // Starts as something other than kInvalidFile, so the check after the first failure proves that
  // the call resets it.
  FileHandle h = 5;
  // A null path gets the out-of-memory code and an empty one the invalid-name code, so neither can
  // be taken for a missing file.
  EXPECT_EQ(OpenFileByPath(nullptr, kOpenProbe, &h), kErrorOutOfMemory);
  EXPECT_EQ(h, kInvalidFile);
  EXPECT_EQ(OpenFileByPath(u"", kOpenProbe, &h), kErrorInvalidName);
  // The two codes separate a missing last name from a missing folder above it; callers can tell
  // which part of the path is absent.
  EXPECT_EQ(OpenFileByPath(Path("missing").c_str(), kOpenProbe, &h), kErrorFileNotFound);
  EXPECT_EQ(OpenFileByPath(Path("missing/x").c_str(), kOpenProbe, &h), kErrorPathNotFound);
  // Truncating alone needs an existing file.
  EXPECT_EQ(OpenFileByPath(Path("missing").c_str(), kOpenWriteData | kOpenTruncate, &h),
            kErrorFileNotFound);
  EXPECT_EQ(h, kInvalidFile);
}

#ifndef _WIN32
// A failure carries errno's own words as the system's words, so that a user can tell a missing
// file from a refused one beside the nearest Windows number; what was being done is for the
// caller to say in front of them.
TEST_F(FilesTest, PosixFailuresCarryErrnosWords) {
  // Prepares what the failing operations below need: a folder that is not empty and a name that is
  // already taken.
  fs::create_directories(Native("full/inner"));
  WriteNative(Native("file"), "f");
  FileHandle h = kInvalidFile;
  // The operations run while the table is being initialised, in row order, and the loop afterwards
  // only compares the results. The first two rows share ENOENT but expect different numbers: the
  // words come from errno, while the number also depends on which part of the path is missing.
  struct Case {
    const char* what;
    Status status;
    uint32_t code;
    int e;
  } cases[] = {
      {"open of a missing file", OpenFileByPath(Path("missing").c_str(), kOpenProbe, &h),
       kErrorFileNotFound, ENOENT},
      {"open below a missing folder", OpenFileByPath(Path("gone/x").c_str(), kOpenProbe, &h),
       kErrorPathNotFound, ENOENT},
      {"new file over an existing one", OpenFileByPath(Path("file").c_str(), kOpenExtractNew, &h),
       kErrorFileExists, EEXIST},
      {"deleting a folder with entries", DeleteFileByPath(Path("full").c_str()), kErrorDirNotEmpty,
       ENOTEMPTY},
      {"a folder below a file", CreateDirectoryPath(Path("file/sub").c_str()), kErrorPathNotFound,
       ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.code) << c.what;
    EXPECT_EQ(c.status.words(), std::strerror(c.e)) << c.what;
    EXPECT_TRUE(c.status.hasOnlySystemWords()) << c.what;
    // Describe puts the caller's words in front, then a colon and the system's words. It is
    // checked on the stored status, which already passed the words() check.
    EXPECT_EQ(c.status.Describe("cannot open the image"),
              std::string("cannot open the image: ") + std::strerror(c.e))
        << c.what;
  }
  EXPECT_EQ(h, kInvalidFile);

  // A transfer's failure carries the words of the piece that failed.
  ASSERT_EQ(OpenFileByPath(Path("file").c_str(), kOpenExtract, &h), 0u);
  char buf[4];
  size_t read = 7;
  // The handle was opened with kOpenExtract, which gives no right to read, so the system answers
  // EBADF. The count, 7 before the call, must come back as 0.
  const Status s = ReadFileBytes(h, buf, sizeof(buf), &read);
  EXPECT_EQ(s, kErrorInvalidHandle);
  EXPECT_EQ(s.words(), std::strerror(EBADF));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(CloseFileHandle(h), 0u);
}
#endif

TEST_F(FilesTest, NoHandleAndDuplicates) {
  uint64_t pos;
  // Both 0 and kInvalidFile stand for no handle. Operations on them are refused, but closing them
  // succeeds, so clean-up code may close without testing first.
  for (FileHandle none : {FileHandle{0}, kInvalidFile}) {
    EXPECT_EQ(SetFilePosition(none, 0, &pos), kErrorInvalidHandle);
    EXPECT_EQ(SetFileWriteTime(none, 1), kErrorInvalidHandle);
    EXPECT_EQ(SetFileCreationTime(none, 1), kErrorInvalidHandle);
    EXPECT_EQ(CloseFileHandle(none), 0u);
  }
  FileHandle dup = 5;
  // A failed duplication also writes kInvalidFile to its output, replacing the 5 set above.
  EXPECT_EQ(DuplicateFileHandle(kInvalidFile, &dup), kErrorInvalidHandle);
  EXPECT_EQ(dup, kInvalidFile);

  WriteNative(Native("f"), "abc");
  FileHandle h;
  ASSERT_EQ(OpenFileByPath(Path("f").c_str(), kOpenImage, &h), 0u);
  ASSERT_EQ(DuplicateFileHandle(h, &dup), 0u);
  // The original is closed before the duplicate is used, which shows that the duplicate keeps the
  // file open by itself and needs its own close.
  EXPECT_EQ(CloseFileHandle(h), 0u);
  char buf[4];
  size_t read = 0;
  EXPECT_EQ(ReadFileBytes(dup, buf, 4, &read), 0u);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(CloseFileHandle(dup), 0u);

  FileHandle null_device;
  // The null device reports written bytes as fully accepted and is at its end on the first read.
  ASSERT_EQ(OpenNullDevice(&null_device), 0u);
  size_t written = 0;
  EXPECT_EQ(WriteFileBytes(null_device, "abc", 3, &written), 0u);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(ReadFileBytes(null_device, buf, 4, &read), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(CloseFileHandle(null_device), 0u);
}

TEST_F(FilesTest, WriteTime) {
  WriteNative(Native("f"), "abc");
  FileHandle h;
  // The right to write attributes is asked for explicitly, since the times are set through this
  // handle without opening the data for writing.
  ASSERT_EQ(OpenFileByPath(Path("f").c_str(), kOpenWriteAttributes | kOpenReadData, &h), 0u);
  // 2001-02-03 04:05:06.5 UTC.
  const uint64_t t = 126253431065000000ull;
  EXPECT_EQ(SetFileWriteTime(h, t), 0u);
  // Only the success of setting the creation time is checked; it is not read back below.
  EXPECT_EQ(SetFileCreationTime(h, t), 0u);
  EXPECT_EQ(CloseFileHandle(h), 0u);
  file_info_t info;
  // Queried by path after the handle is closed, so the time must have reached the file itself. It
  // has to match exactly, without rounding.
  ASSERT_EQ(QueryFileInfo(Path("f").c_str(), true, &info), 0u);
  EXPECT_EQ(info.write_time, t);
  EXPECT_EQ(info.size, 3u);
}

// ---- Queries, deletion and directories --------------------------------------------------------

TEST_F(FilesTest, QueryPathExistsAndInfo) {
  WriteNative(Native("f"), "12345");
  fs::create_directory(Native("d"));
  // Starts as the opposite of the first expected answer, so that the call must write it.
  bool is_dir = true;
  EXPECT_EQ(QueryPathExists(Path("f").c_str(), &is_dir), 0u);
  EXPECT_FALSE(is_dir);
  EXPECT_EQ(QueryPathExists(Path("d").c_str(), &is_dir), 0u);
  EXPECT_TRUE(is_dir);
  // The output may be null when the caller only wants to know whether the path exists.
  EXPECT_EQ(QueryPathExists(Path("nope").c_str(), nullptr), kErrorFileNotFound);
  EXPECT_EQ(QueryPathExists(Path("nope/x").c_str(), nullptr), kErrorPathNotFound);

  file_info_t info;
  ASSERT_EQ(QueryFileInfo(Path("f").c_str(), false, &info), 0u);
  EXPECT_EQ(info.size, 5u);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_link);
  EXPECT_NE(info.write_time, 0u);
  ASSERT_EQ(QueryFileInfo(Path("d").c_str(), false, &info), 0u);
  EXPECT_TRUE(info.is_directory);
  EXPECT_TRUE(info.attributes & kFileAttributeDirectory);
  // A directory reports size 0, whatever its system says of the space its entries take.
  EXPECT_EQ(info.size, 0u);
}

// Names of one file share an identity; another file with the same bytes does not.
TEST_F(FilesTest, FileIdentityFollowsNamesNotContent) {
  WriteNative(Native("f"), "same");
  WriteNative(Native("copy"), "same");
  fs::create_directory(Native("d"));
  std::error_code ec;
  fs::create_hard_link(Native("f"), Native("hard"), ec);
  // The checks on the hard link mean nothing without one, so the test stops here if it could not
  // be made.
  ASSERT_FALSE(ec) << ec.message();

  file_identity_t f{}, other{};
  ASSERT_EQ(QueryFileIdentity(Path("f").c_str(), true, &f), 0u);
  ASSERT_EQ(QueryFileIdentity(Path("hard").c_str(), true, &other), 0u);
  EXPECT_TRUE(SameFile(f, other)) << "a hard link";
  ASSERT_EQ(QueryFileIdentity(Path("./d/../f").c_str(), true, &other), 0u);
  EXPECT_TRUE(SameFile(f, other)) << "another spelling of the path";
  ASSERT_EQ(QueryFileIdentity(Path("copy").c_str(), true, &other), 0u);
  EXPECT_FALSE(SameFile(f, other)) << "a copy";
  ASSERT_EQ(QueryFileIdentity(Path("d").c_str(), true, &other), 0u);
  EXPECT_FALSE(SameFile(f, other)) << "a directory";
  EXPECT_EQ(QueryFileIdentity(Path("nope").c_str(), true, &other), kErrorFileNotFound);
  EXPECT_EQ(QueryFileIdentity(Path("nope/x").c_str(), true, &other), kErrorPathNotFound);

  // The link comes last, so that everything above has been checked even on systems where the test
  // ends in a skip.
  fs::create_symlink(Native("f"), Native("soft"), ec);
  file_info_t info{};
  if (ec || QueryFileInfo(Path("soft").c_str(), false, &info) || !info.is_link) {
    GTEST_SKIP() << kNoLinks;
  }
  ASSERT_EQ(QueryFileIdentity(Path("soft").c_str(), true, &other), 0u);
  EXPECT_TRUE(SameFile(f, other)) << "a symbolic link followed";
  // With false the link is not followed, and it has an identity of its own, different from the
  // file it names. With true, just above, the target's identity is returned.
  ASSERT_EQ(QueryFileIdentity(Path("soft").c_str(), false, &other), 0u);
  EXPECT_FALSE(SameFile(f, other)) << "a symbolic link itself";
}

// A rename replaces what has the new name in one step, a link itself and never its target.
TEST_F(FilesTest, RenameFileReplacing) {
  // Reads through a standard stream instead of the functions under test. A file that cannot be
  // opened gives an empty string, which matches none of the expected contents.
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  WriteNative(Native("new"), "new bytes");
  WriteNative(Native("old"), "old");
  FileHandle h = kInvalidFile;
  // Opened for writing without truncation, so the contents written above survive the flush and can
  // be recognised after the rename.
  ASSERT_EQ(OpenFileByPath(Path("new").c_str(), kOpenWriteData, &h), 0u);
  EXPECT_EQ(FlushFileToDisk(h), 0u);
  EXPECT_EQ(CloseFileHandle(h), 0u);
  EXPECT_EQ(FlushFileToDisk(kInvalidFile), kErrorInvalidHandle);

  ASSERT_EQ(RenameFileReplacing(Path("new").c_str(), Path("old").c_str()), 0u);
  EXPECT_EQ(read(Native("old")), "new bytes");
  EXPECT_FALSE(fs::exists(Native("new")));
  // The source is gone after the first rename. The failed second attempt must leave the
  // destination as it was, which the next line checks.
  EXPECT_EQ(RenameFileReplacing(Path("new").c_str(), Path("old").c_str()), kErrorFileNotFound);
  EXPECT_EQ(read(Native("old")), "new bytes");
  ASSERT_EQ(RenameFileReplacing(Path("old").c_str(), Path("fresh").c_str()), 0u);
  EXPECT_EQ(read(Native("fresh")), "new bytes");

  WriteNative(Native("target"), "keep");
  WriteNative(Native("moved"), "moved");
  std::error_code ec;
  // The ordinary renames are finished by now, so a skip below leaves out only the part about
  // links.
  fs::create_symlink(Native("target"), Native("link"), ec);
  file_info_t info{};
  if (ec || QueryFileInfo(Path("link").c_str(), false, &info) || !info.is_link) {
    GTEST_SKIP() << kNoLinks;
  }
  ASSERT_EQ(RenameFileReplacing(Path("moved").c_str(), Path("link").c_str()), 0u);
  EXPECT_FALSE(fs::is_symlink(Native("link")));
  EXPECT_EQ(read(Native("link")), "moved");
  // Had the rename followed the link, "moved" would have landed in the target, or the target would
  // have been replaced.
  EXPECT_EQ(read(Native("target")), "keep");
}

// A rename that must not replace refuses every name that is taken, a link and a folder too,
// and leaves both as they were; one that may replace takes a file's or a link's place (the link
// itself, never its target).
TEST_F(FilesTest, RenameFileToReplacesOnlyWhenAsked) {
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  WriteNative(Native("target"), "keep");
  std::error_code ec;
  fs::create_symlink(Native("target"), Native("link"), ec);
  file_info_t info{};
  // Finds out once whether links work here. The rows about links are then left out one by one, so
  // the others still run.
  const bool links = !ec && QueryFileInfo(Path("link").c_str(), false, &info).ok() && info.is_link;
  // The trial link must go, or its name would already be taken in the rows that follow.
  fs::remove(Native("link"), ec);
  // Each row says what holds the new name, whether replacing is allowed and whether the rename
  // should succeed. Replacing a folder has no row, so this test settles nothing about it.
  const struct {
    const char* what;  // "" for a free name
    bool replace;
    bool renamed;
  } kCases[] = {
      {"", false, true}, {"file", false, false}, {"link", false, false}, {"folder", false, false},
      {"", true, true},  {"file", true, true},   {"link", true, true},
  };
  for (const auto& c : kCases) {
    const std::string what = c.what;
    if (what == "link" && !links) continue;
    SCOPED_TRACE(what + (c.replace ? " replacing" : ""));
    const std::string to = what.empty() ? "free" : what == "folder" ? "folder" : what;
    // Whatever should hold the new name is made afresh for the row, because an earlier row may
    // have replaced or removed it.
    if (what == "file") WriteNative(Native("file"), "old");
    if (what == "folder") fs::create_directories(Native("folder"));
    if (what == "link") fs::create_symlink(Native("target"), Native("link"));
    WriteNative(Native("from"), "new");
    const Status s = RenameFileTo(Path("from").c_str(), Path(to).c_str(), c.replace);
    if (c.renamed) {
      EXPECT_EQ(s, 0u);
      EXPECT_FALSE(fs::exists(Native("from")));
      EXPECT_FALSE(fs::is_symlink(Native(to)));
      EXPECT_EQ(read(Native(to)), "new");
    } else {
      // A file, a link and a folder in the way all give the same code, so the caller need not know
      // what holds the name. The source must still have its contents.
      EXPECT_EQ(s, kErrorFileExists);
      EXPECT_EQ(read(Native("from")), "new");
      EXPECT_TRUE(what == "file"   ? read(Native("file")) == "old"
                  : what == "link" ? fs::is_symlink(Native("link"))
                                   : fs::is_directory(Native("folder")));
    }
    // Checked after every row, though it matters most for the links, whose target this file is.
    EXPECT_EQ(read(Native("target")), "keep");
    // Clears both names for the next row. After a successful rename the source no longer exists,
    // and fs::remove accepts that without an error.
    fs::remove(Native("from"));
    fs::remove(Native(to));
  }
}

// Files, folders and block devices are read at any offset; pipes and character devices are not.
TEST_F(FilesTest, QueryPathSeekable) {
  WriteNative(Native("f"), "data");
  fs::create_directory(Native("d"));
  bool seekable = false;
  ASSERT_EQ(QueryPathSeekable(Path("f").c_str(), &seekable), 0u);
  EXPECT_TRUE(seekable);
  ASSERT_EQ(QueryPathSeekable(Path("d").c_str(), &seekable), 0u);
  EXPECT_TRUE(seekable);
  EXPECT_EQ(QueryPathSeekable(Path("nope").c_str(), &seekable), kErrorFileNotFound);
  // The variable was true after the folder was queried, so a failed query must itself have set it
  // to false.
  EXPECT_FALSE(seekable);
#ifdef _WIN32
  ASSERT_EQ(QueryPathSeekable(u"\\\\.\\NUL", &seekable), 0u);
  EXPECT_FALSE(seekable) << "the null device";
#else
  ASSERT_EQ(mkfifo(Native("fifo").c_str(), 0600), 0);
  // Set to true again so that the false expected below comes from this query and not from the one
  // before.
  seekable = true;
  ASSERT_EQ(QueryPathSeekable(Path("fifo").c_str(), &seekable), 0u);
  EXPECT_FALSE(seekable) << "a FIFO, found without waiting for a writer";
  seekable = true;
  ASSERT_EQ(QueryPathSeekable(u"/dev/null", &seekable), 0u);
  EXPECT_FALSE(seekable) << "a character device";
#endif
}

TEST_F(FilesTest, DeleteFileByPath) {
  WriteNative(Native("ro"), "x");
  // On Windows a read-only file refuses ordinary deletion, so the call has to get past that
  // attribute. On POSIX systems the rights of the folder decide.
  fs::permissions(Native("ro"), fs::perms::owner_read);
  EXPECT_EQ(DeleteFileByPath(Path("ro").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Native("ro")));

  fs::create_directories(Native("full/inner"));
  // The function also removes directories, but only empty ones. The inner folder has to go first,
  // and then the same call on the outer one succeeds.
  EXPECT_EQ(DeleteFileByPath(Path("full").c_str()), kErrorDirNotEmpty);
  EXPECT_EQ(DeleteFileByPath(Path("full/inner").c_str()), 0u);
  EXPECT_EQ(DeleteFileByPath(Path("full").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Native("full")));

  // A missing file is an error here, unlike in DeleteTree, which counts it as success.
  EXPECT_EQ(DeleteFileByPath(Path("gone").c_str()), kErrorFileNotFound);
  EXPECT_EQ(DeleteFileByPath(nullptr), kErrorOutOfMemory);
  EXPECT_EQ(DeleteFileByPath(u""), kErrorInvalidName);
}

TEST_F(FilesTest, DeleteFileByPathRemovesLinkNotTarget) {
  fs::create_directory(Native("target"));
  WriteNative(Native("target/keep"), "k");
  if (!MakeDirectoryLink(Native("target"), Native("link"))) {
    GTEST_SKIP() << kNoLinks;
  }
  EXPECT_EQ(DeleteFileByPath(Path("link").c_str()), 0u);
  // symlink_status looks at the name itself, so even a link that points nowhere would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Native("link"))));
  EXPECT_TRUE(fs::exists(Native("target/keep")));
}

TEST_F(FilesTest, CreateDirectoryPath) {
  fs::create_directory(Native("base"));
  // Three levels are missing, and one call makes all of them. Repeating it below succeeds too,
  // since an existing directory is an accepted result.
  EXPECT_EQ(CreateDirectoryPath(Path("base/a/b/c").c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(Native("base/a/b/c")));
  EXPECT_EQ(CreateDirectoryPath(Path("base/a/b/c").c_str()), 0u);
  EXPECT_EQ(CreateDirectoryPath(Path("base/a/x/").c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(Native("base/a/x")));

  WriteNative(Native("base/file"), "f");
  // A file that holds the last name is reported as existing; it is not accepted in place of a
  // directory.
  EXPECT_EQ(CreateDirectoryPath(Path("base/file").c_str()), kErrorFileExists);
  // Below a file nothing can be created; the error is the system's.
  EXPECT_NE(CreateDirectoryPath(Path("base/file/sub").c_str()), 0u);
}

// Only a directory that was not there is made: whatever holds the name already, the answer is 80
// and it is left as it was.
TEST_F(FilesTest, CreateNewDirectory) {
  fs::create_directory(Native("base"));
  EXPECT_EQ(CreateNewDirectory(Path("base/new").c_str()), 0u);
  EXPECT_TRUE(fs::is_directory(Native("base/new")));
  // A marker inside the directory: if a refused call had removed the directory and made it again,
  // this file would be lost.
  WriteNative(Native("base/new/keep"), "k");
  WriteNative(Native("base/file"), "f");
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a directory", "base/new"},
      {"a directory, written with a separator after it", "base/new/"},
      {"a file", "base/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CreateNewDirectory(Path(c.path).c_str()), kErrorFileExists);
  }
  EXPECT_EQ(testenv::ReadAll(Native("base/new/keep")), "k");
  EXPECT_EQ(testenv::ReadAll(Native("base/file")), "f");
  // The parent is not made on the way.
  EXPECT_NE(CreateNewDirectory(Path("base/missing/sub").c_str()), 0u);
  // A failed call must not leave part of the path behind, in contrast to CreateDirectoryPath,
  // which makes missing parents.
  EXPECT_FALSE(fs::exists(Native("base/missing")));
  EXPECT_EQ(CreateNewDirectory(nullptr), kErrorOutOfMemory);
}

// ---- Enumeration ------------------------------------------------------------------------------

struct Seen {
  bool has_info;
  bool is_dir;
  bool is_link;
  uint64_t size;
};

// Lists a directory to its end and checks on the way what holds for any listing: the joined path,
// the closing error and the refusal to go on. The directory must be given without a final
// separator, since one is added for the comparison.
std::map<std::string, Seen> List(const std::u16string& dir, uint32_t flags) {
  std::map<std::string, Seen> out;
  dir_enum_t* e = nullptr;
  EXPECT_EQ(OpenDirectoryEnum(dir.c_str(), flags, &e), 0u);
  // The fatal gtest assertions need a function that returns void, so a failed open is recorded
  // above and handled here by hand.
  if (e == nullptr) return out;
  EXPECT_TRUE(DirectoryEnumInfo(e)->is_directory);
  const char16_t* full = nullptr;
  size_t name_pos = 0;
  const file_info_t* info = nullptr;
  Status r;
  // Any failure ends the loop. The check after it makes sure that the reason was the ordinary end
  // of the listing and not an error halfway.
  while ((r = NextDirectoryEntry(e, &full, &name_pos, &info)).ok()) {
    // name_pos is where the name starts within the full path. Everything before it must be the
    // directory and one separator, so full + name_pos is the bare name.
    const std::u16string f(full);
    EXPECT_EQ(f.substr(0, name_pos), dir + u"\\");
    // The info pointer may be null, depending on the flags. Such an entry is kept with has_info
    // false, so tests can tell it from an entry whose fields are merely zero.
    out[Utf8(full + name_pos)] = info != nullptr
                                     ? Seen{true, info->is_directory, info->is_link, info->size}
                                     : Seen{false, false, false, 0};
  }
  EXPECT_EQ(r, kErrorNoMoreFiles);
  // The listing has ended for good.
  EXPECT_EQ(NextDirectoryEntry(e, &full, &name_pos, &info), kErrorInvalidHandle);
  ReleaseDirectoryEnum(e);
  return out;
}

TEST_F(FilesTest, EnumerationListsEntries) {
  fs::create_directory(Native("e"));
  WriteNative(Native("e/file.txt"), "abc");
  fs::create_directory(Native("e/sub"));
  // Enough names to need more than one listing call on Windows.
  for (int i = 0; i < 600; ++i) WriteNative(Native("e/n" + std::to_string(i)), "");

  // 600 numbered files, file.txt and sub make 602. The total also shows that entries are not lost
  // where one listing call ends and the next begins.
  const auto seen = List(Path("e"), 0);
  ASSERT_EQ(seen.size(), 602u);
  EXPECT_EQ(seen.count("."), 0u);
  EXPECT_EQ(seen.count(".."), 0u);
  EXPECT_FALSE(seen.at("file.txt").is_dir);
  EXPECT_EQ(seen.at("file.txt").size, 3u);
  EXPECT_TRUE(seen.at("sub").is_dir);
  EXPECT_EQ(seen.at("sub").size, 0u);

  // An arbitrary non-null pointer that is never followed; a failed open has to replace it with
  // null.
  dir_enum_t* e = reinterpret_cast<dir_enum_t*>(this);
  EXPECT_EQ(OpenDirectoryEnum(Path("absent").c_str(), 0, &e), kErrorFileNotFound);
  EXPECT_EQ(e, nullptr);
  // A file cannot be enumerated. The test accepts whichever error the system gives, but again
  // requires a null result.
  EXPECT_NE(OpenDirectoryEnum(Path("e/file.txt").c_str(), 0, &e), 0u);
  EXPECT_EQ(e, nullptr);
}

// The full path of every entry is the directory, one separator and the name, whether or not the
// directory was given with a separator of its own and however long the name is.
TEST_F(FilesTest, EnumerationPathsJoinDirectoryAndName) {
  fs::create_directory(Native("e"));
  // One name of 200 letters beside one of a single letter, so the joined path must cope with
  // lengths that differ widely, in whatever order the entries come.
  const std::string long_name(200, 'x');
  WriteNative(Native("e/" + long_name), "");
  WriteNative(Native("e/s"), "");
  // Sets are compared because a listing promises no order.
  const std::set<std::u16string> names = {P(long_name), u"s"};
  for (const std::u16string& spelled : {Path("e"), Path("e") + u"\\"}) {
    const std::u16string dir_part = Path("e") + u"\\";
    dir_enum_t* e = nullptr;
    ASSERT_EQ(OpenDirectoryEnum(spelled.c_str(), 0, &e), kErrorSuccess);
    std::set<std::u16string> seen;
    const char16_t* full = nullptr;
    size_t name_pos = 0;
    const file_info_t* info = nullptr;
    while (NextDirectoryEntry(e, &full, &name_pos, &info).ok()) {
      // Holds for both spellings: a separator already given is not doubled, and a missing one is
      // added.
      EXPECT_EQ(std::u16string(full, name_pos), dir_part);
      seen.insert(full + name_pos);
    }
    ReleaseDirectoryEnum(e);
    EXPECT_EQ(seen, names);
  }
}

TEST_F(FilesTest, EnumerationFlagsForLinks) {
  fs::create_directory(Native("e"));
  fs::create_directory(Native("outside"));
  if (!MakeDirectoryLink(Native("outside"), Native("e/link"))) {
    GTEST_SKIP() << kNoLinks;
  }
  // Without flags an entry that is a link is described by its target, here a directory, and
  // is_link is false.
  const Seen target = List(Path("e"), 0).at("link");
  EXPECT_TRUE(target.has_info);
  EXPECT_TRUE(target.is_dir);
  EXPECT_FALSE(target.is_link);
  // With kEnumSkipLinkInfo alone the link is still listed, but without information.
  EXPECT_FALSE(List(Path("e"), kEnumSkipLinkInfo).at("link").has_info);
  // With both flags the information is back and describes the link itself. It then counts as a
  // link and not as a directory, although it points to one.
  const Seen itself = List(Path("e"), kEnumSkipLinkInfo | kEnumLinkItself).at("link");
  EXPECT_TRUE(itself.has_info);
  EXPECT_TRUE(itself.is_link);
  EXPECT_FALSE(itself.is_dir);
}

// Watches the listing calls of an enumeration; optionally refuses the extended class as an older
// system does.
class ListingSpy {
 public:
  // Must not be made where the table has no listing function: that null entry would be replaced by
  // the spy, which would then forward to null.
  explicit ListingSpy(bool refuse_extended) : saved_(g_file_io) {
    current_ = this;
    refuse_ = refuse_extended;
    g_file_io.list_directory = &List;
  }
  ~ListingSpy() {
    g_file_io = saved_;
    current_ = nullptr;
  }
  // (class, error) of every call, in order.
  std::vector<std::pair<uint32_t, uint32_t>> calls;

 private:
  static Status List(FileHandle dir, void* buffer, uint32_t length, uint32_t info_class,
                     uint32_t* filled) {
    // Real calls go through the saved table. Going through g_file_io would lead straight back to
    // this function.
    ListingSpy* s = current_;
    Status r;
    if (s->refuse_ && info_class == 60) {
      *filled = 0;
      r = kErrorInvalidParameter;
    } else {
      r = s->saved_.list_directory(dir, buffer, length, info_class, filled);
    }
    // Recorded once the outcome is known, so refusals made up by the spy and answers of the system
    // appear in the same list.
    s->calls.emplace_back(info_class, r.code());
    return r;
  }
  static ListingSpy* current_;
  static bool refuse_;
  file_io_t saved_;
};
ListingSpy* ListingSpy::current_ = nullptr;
bool ListingSpy::refuse_ = false;

TEST_F(FilesTest, EnumerationFallsBackToTheOlderListingClass) {
  // Tested before the spy is built, because afterwards the entry is no longer null.
  if (g_file_io.list_directory == nullptr) GTEST_SKIP() << "no native listing classes here";
  fs::create_directory(Native("e"));
  for (int i = 0; i < 300; ++i) WriteNative(Native("e/some-longer-name-" + std::to_string(i)), "");
  // The first round lets the system answer for itself, the second forces the refusal. Both must
  // list the same 300 files.
  for (bool refuse : {false, true}) {
    ListingSpy spy(refuse);
    EXPECT_EQ(List(Path("e"), 0).size(), 300u);
    ASSERT_GE(spy.calls.size(), 2u);
    EXPECT_EQ(spy.calls[0].first, 60u);
    // Taken from what happened and not from refuse, since a real system may turn down class 60 by
    // itself in the first round.
    const bool fell_back = spy.calls[0].second != 0;
    if (!refuse) {
      std::printf("the system %s listing class 60 (error %u)\n", fell_back ? "refused" : "answered",
                  spy.calls[0].second);
    }
    // After a refusal only the older class is asked for, up to the end of the listing.
    for (size_t i = 1; i < spy.calls.size(); ++i) {
      // Once class 60 has been refused, asking again would waste a call for each buffer, and once
      // it has been accepted, the class must not change in the middle of a listing.
      EXPECT_EQ(spy.calls[i].first, fell_back ? 38u : 60u) << i;
    }
    // The last call is the one that reports the end, so at least two calls are made even for a
    // listing that fits one buffer.
    EXPECT_EQ(spy.calls.back().second, kErrorNoMoreFiles);
  }
}

#ifdef _WIN32
TEST_F(FilesTest, WindowsOverwritesHiddenFilesAndHonoursSharing) {
  WriteNative(Native("hidden"), "old contents");
  const std::u16string path = Path("hidden");
  // Creating over a hidden file is a special case on Windows: a plain CREATE_ALWAYS through
  // CreateFile is denied when the hidden attribute is not repeated. Opening with kOpenExtract must
  // succeed all the same and empty the file.
  ASSERT_TRUE(SetFileAttributesW(W(path.c_str()), FILE_ATTRIBUTE_HIDDEN));
  FileHandle h;
  ASSERT_EQ(OpenFileByPath(path.c_str(), kOpenExtract, &h), 0u);
  uint64_t length = 99;
  EXPECT_EQ(GetFileLength(h, &length), 0u);
  EXPECT_EQ(length, 0u);

  // The writer lets others read but not write, so a reader that refuses writers cannot open.
  FileHandle reader;
  // The writer's handle h is still open here, and the sharing conflict depends on that.
  EXPECT_EQ(OpenFileByPath(path.c_str(), kOpenImage, &reader), kErrorSharingViolation);
  EXPECT_EQ(OpenFileByPath(path.c_str(), kOpenProbe, &reader), 0u);
  EXPECT_EQ(CloseFileHandle(reader), 0u);
  EXPECT_EQ(CloseFileHandle(h), 0u);
}
#endif

// ---- Tree deletion ----------------------------------------------------------------------------

TEST_F(FilesTest, DeleteTreeSimpleCases) {
  // Nothing to delete counts as done, even when the folder above is missing too.
  EXPECT_EQ(DeleteTree(Path("missing").c_str()), 0u);
  EXPECT_EQ(DeleteTree(Path("missing/below").c_str()), 0u);
  WriteNative(Native("single"), "x");
  EXPECT_EQ(DeleteTree(Path("single").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Native("single")));
}

TEST_F(FilesTest, DeleteTreeRemovesReadOnlyFilesAndNeverFollowsLinks) {
  fs::create_directories(Native("tree/a/b"));
  WriteNative(Native("tree/a/b/ro"), "r");
  fs::permissions(Native("tree/a/b/ro"), fs::perms::owner_read);
  WriteNative(Native("tree/top"), "t");
  fs::create_directories(Native("outside/deep"));
  WriteNative(Native("outside/deep/keep"), "k");
  // The outcome is kept instead of skipping at once, so the read-only part is tested on systems
  // without links as well.
  const bool linked = MakeDirectoryLink(Native("outside"), Native("tree/a/link"));

  EXPECT_EQ(DeleteTree(Path("tree").c_str()), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Native("tree"))));
  // This file is reachable from the tree only through the link, so it would be gone if the
  // deletion had gone through it.
  EXPECT_TRUE(fs::exists(Native("outside/deep/keep")));
  if (!linked) GTEST_SKIP() << "read-only part passed; link part skipped: " << kNoLinks;
}

TEST_F(FilesTest, DeleteTreeStopsBelowHundredLevels) {
  // Levels below the given path: "tree" is level 0, its subdirectory level 1, and so on. Level
  // 100 is the deepest one that is enumerated; its entries are deleted as files.
  std::string rel = "tree";
  // Builds "tree" followed by 102 times "/d", two levels deeper than the last one that is
  // enumerated.
  for (int level = 1; level <= 102; ++level) rel += "/d";
  ASSERT_EQ(CreateDirectoryPath(Path(rel).c_str()), 0u);
  WriteNative(Native("tree/f"), "f");
  WriteNative(Native(rel + "/f"), "f");

  // Level 100 is listed and its entry, level 101, is deleted as a file would be. That fails
  // because level 101 still holds level 102, and the error reaches the caller.
  EXPECT_EQ(DeleteTree(Path("tree").c_str()), kErrorDirNotEmpty);
  // Cutting the last two characters, "/d", gives the parent of the deepest directory.
  const std::string level101 = rel.substr(0, rel.size() - 2);
  EXPECT_TRUE(fs::is_directory(Native(rel)));

  // With level 101 empty, it goes as a file does, and the whole tree with it.
  ASSERT_EQ(DeleteTree(Path(rel).c_str()), 0u);
  // Levels count from the path given, so the deepest directory was level 0 of that call and could
  // be emptied and removed. Its parent stays, now empty.
  EXPECT_TRUE(fs::is_directory(Native(level101)));
  EXPECT_EQ(DeleteTree(Path("tree").c_str()), 0u);
  EXPECT_FALSE(fs::exists(Native("tree")));
}

}  // namespace
