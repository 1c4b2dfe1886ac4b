// korvo text: runs a user-text script the way the launcher does, shows its output and error lines
// and then the texts it defines, so that a localiser can check a script before it goes into a
// package.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/pool.h"
#include "base/text_util.h"
#include "cli/cli.h"
#include "cli/cli_text.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/read_file.h"
#include "usertext/usertext.h"

namespace cli {

namespace {

const char kCommand[] = "text";
constexpr uint64_t kMaxScriptBytes = uint64_t{1} << 30;

const Option kOptions[] = {
    {"lang", 0, "CODE", "the language to run the script for (default: the user's)", false,
     "a language code"},
};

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

// Every text as the launcher would show it (placeholders without arguments), one line each.
std::string Listing(const std::vector<std::u16string>& keys) {
  UtPool pool;
  std::string listing;
  for (const std::u16string& key : keys) {
    listing += Narrow(key.c_str()) + " = " + Quoted(Narrow(UserTextGet(&pool, key.c_str()))) + "\n";
  }
  return listing;
}

int RunText(const Arguments& args) {
  const std::vector<std::string>& operands = args.operands();
  if (operands.empty() || operands[0].empty()) return UsageError("no script given", kCommand);
  const std::string& script = operands[0];
  std::vector<std::u16string> keys;
  for (size_t i = 1; i < operands.size(); ++i) keys.push_back(Wide(operands[i]));
  std::string language;
  const bool haveLanguage = args.Get("lang", &language);

  std::string data;
  if (Status s = ReadWholeFile(script, kMaxScriptBytes, &data)) {
    return Fail(script, "cannot read the script", s);
  }

  const std::u16string code = haveLanguage ? Wide(language) : std::u16string(UserLanguageCode());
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
  Write(Stream::kOut, Listing(keys.empty() ? defined : keys));
  if (errors != 0) {
    Write(Stream::kErr, "korvo: " + std::to_string(errors) + " error" + (errors == 1 ? "" : "s") +
                            " in '" + script + "'\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

const Command kTextCommand = {kCommand,
                              "text SCRIPT [--lang CODE] [KEY]...",
                              "runs a user-text script as the launcher would and shows the texts "
                              "it defines",
                              {kOptions, std::size(kOptions)},
                              RunText};

}  // namespace cli
