// korvo text: runs a user-text script the way the launcher does, shows its output and error lines
// and then the texts it defines, so that a localiser can check a script before it goes into a
// package.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "usertext/usertext.h"

namespace cli {

namespace {

const char kCommand[] = "text";

// A text in double quotes, with line ends, tabs, quotes and other control characters escaped, so
// that a text ending in a line feed shows it.
std::string Quoted(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The script's lines, in UTF-8 on the tool's own streams.
class StreamSink : public UtOut {
 public:
  explicit StreamSink(Stream stream) : stream_(stream) {}
  void write(const char16_t* text, bool newline) override {
    const std::string line = Narrow(text);
    Write(stream_, line + (newline ? "\n" : ""));
    if (newline || !line.empty()) open_line_ = !newline;
  }
  // Ends a line that the script left open, so that what follows starts on a line of its own.
  void finish() {
    if (open_line_) Write(stream_, "\n");
    open_line_ = false;
  }

 private:
  Stream stream_;
  bool open_line_ = false;
};

// The keys the script defined, each once, in the order of their first definition.
void NoteKey(void* context, const char16_t* key) {
  auto* keys = static_cast<std::vector<std::u16string>*>(context);
  for (const std::u16string& known : *keys) {
    if (wtext_cmp_ascii_i(known.c_str(), key) == 0) return;
  }
  keys->push_back(key);
}

bool ReadWholeFile(const std::string& path, std::string* data, uint32_t* error) {
  FileHandle handle = kInvalidFile;
  *error = OpenFileByPath(Wide(path).c_str(), kOpenProbe, &handle);
  if (*error != 0) return false;
  uint64_t length = 0;
  *error = GetFileLength(handle, &length);
  if (*error == 0 && length > (uint64_t{1} << 30)) *error = kErrorNotEnoughMemory;
  if (*error == 0) *error = SetFilePosition(handle, 0, nullptr);
  if (*error == 0) {
    data->resize(static_cast<size_t>(length));
    size_t read = 0;
    *error = ReadFileBytes(handle, &(*data)[0], data->size(), &read);
    data->resize(read);
  }
  CloseFileHandle(handle);
  return *error == 0;
}

}  // namespace

int RunText(const Args& args) {
  std::string script;
  std::string language;
  bool have_language = false;
  std::vector<std::u16string> keys;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--lang") {
      if (i + 1 >= args.size()) return UsageError("--lang needs a language code", kCommand);
      language = args[++i];
      have_language = true;
    } else if (a.compare(0, 7, "--lang=") == 0) {
      language = a.substr(7);
      have_language = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'", kCommand);
    } else if (script.empty()) {
      script = a;
    } else {
      keys.push_back(Wide(a));
    }
  }
  if (script.empty()) return UsageError("no script given", kCommand);

  std::string data;
  uint32_t error = 0;
  if (!ReadWholeFile(script, &data, &error)) return Fail("cannot read '" + script + "'", error);

  const std::u16string code = have_language ? Wide(language) : std::u16string(UserLanguageCode());
  StreamSink out(Stream::kOut);
  StreamSink err(Stream::kErr);
  std::vector<std::u16string> defined;
  UtScriptOptions options{};
  options.on_text = &NoteKey;
  options.context = &defined;
  options.error_sink = &err;
  const uint32_t errors = UserTextAddDataEx(&out, code.c_str(), data.data(), data.size(), options);

  out.finish();
  err.finish();
  // The texts, as the launcher would show them (placeholders without arguments).
  if (keys.empty()) keys = defined;
  UtPool pool;
  std::string listing;
  for (const std::u16string& key : keys) {
    listing += Narrow(key.c_str()) + " = " + Quoted(Narrow(UserTextGet(&pool, key.c_str()))) + "\n";
  }
  Write(Stream::kOut, listing);
  if (errors != 0) {
    Write(Stream::kErr, "korvo: " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") +
                            " in '" + script + "'\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace cli
