// The build's catalogue packer, run on edited copies of locales/.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using orv_test::read_text;
using orv_test::TempDir;
using orv_test::write_text;

namespace {

// Rewrites the line of `key` in a .tsv file; an empty result removes the line.
void edit_line(const fs::path& file, const std::string& key, const std::function<std::string(std::string)>& f) {
  const std::string text = read_text(file);
  std::string out;
  bool found = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // A last line without a newline still counts; it gains one when written back.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The tab keeps a key from matching a longer one that starts with the same letters.
    if (line.starts_with(key + "\t")) {
      found = true;
      line = f(line);
      if (line.empty()) continue;
    }
    out += line + "\n";
  }
  // A key that has left the catalogue fails here instead of letting a case run on unedited input.
  // ASSERT_TRUE returns from this helper only, so the file stays as it was but the test goes on.
  ASSERT_TRUE(found) << key << " in " << file;
  write_text(file, out);
}

// Changes the first match only; text without `from` comes back as it was.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

struct GenRun {
  int rc;
  std::string output;
};

// Runs the packer through the shell on the tables in `dir` and gathers stdout and stderr in one
// log, so a message is found whichever stream it used.
GenRun run_generator(const fs::path& dir) {
  const auto log = dir / "log.txt";
  const std::string cmd = fmt::format("'{}' --keys '{}' --en '{}' --zh '{}' --out '{}' >'{}' 2>&1", ORV_CATALOGUE_GEN,
                                      (dir / "keys.tsv").string(), (dir / "en.tsv").string(),
                                      (dir / "zh-CN.tsv").string(), (dir / "packed.cpp").string(), log.string());
  const int status = std::system(cmd.c_str());
  // -1 stands for a shell that did not exit normally, such as one ended by a signal. It is
  // non-zero like a rejection, which is why those cases also compare the message.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(log)};
}

struct GenCase {
  const char* what;
  std::function<void(const fs::path&)> edit;
  std::string message;  // "" = accepted
};

}  // namespace

// Each case edits fresh copies of the source tree's tables and packs them. The first case shows
// that the untouched tables pass, so the later failures come from the edit alone; each of those
// must exit non-zero, print its message and leave no output file.
TEST(CatalogueGen, RejectsLanguagesThatDisagreeWithTheKeyList) {
  const GenCase cases[] = {
      {"the catalogue as it is", [](const fs::path&) {}, ""},
      {"key removed from one language",
       [](const fs::path& d) { edit_line(d / "zh-CN.tsv", "log.ready", [](auto) { return ""; }); },
       "catalogue-gen: zh-CN: missing key log.ready"},
      {"placeholder renamed",
       [](const fs::path& d) {
         edit_line(d / "en.tsv", "status.updating", [](auto l) { return replaced(l, "%{percent}", "%{pct}"); });
       },
       "catalogue-gen: en: status.updating: placeholders {pct}, expected {percent}"},
      {"format suffix dropped",
       [](const fs::path& d) {
         edit_line(d / "zh-CN.tsv", "status.baud_switched_fail", [](auto l) { return replaced(l, "%{code:08X}", "%{code}"); });
       },
       "catalogue-gen: zh-CN: status.baud_switched_fail: placeholders {code}, expected {code:08X}"},
      {"placeholder added",
       [](const fs::path& d) { edit_line(d / "en.tsv", "log.ready", [](auto l) { return l + " %{node}"; }); },
       "catalogue-gen: en: log.ready: placeholders {node}, expected {}"},
      {"key outside the list",
       [](const fs::path& d) { write_text(d / "en.tsv", read_text(d / "en.tsv") + "log.extra\tExtra\n"); },
       "catalogue-gen: en: key not in the key list: log.extra"},
      {"key given twice",
       [](const fs::path& d) { write_text(d / "zh-CN.tsv", read_text(d / "zh-CN.tsv") + "log.ready\t就绪\n"); },
       "duplicate key log.ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (auto f : {"keys.tsv", "en.tsv", "zh-CN.tsv"}) fs::copy_file(fs::path(ORV_SOURCE_DIR) / "locales" / f, dir / f);
    c.edit(dir.path());
    const GenRun r = run_generator(dir.path());
    if (c.message.empty()) {
      EXPECT_EQ(r.rc, 0) << r.output;
      const std::string packed = read_text(dir / "packed.cpp");
      // The packed text of each language starts with the key count and a semicolon: 120 keys give
      // kEn[] = "120;. Empty lines and # comments are not keys.
      std::size_t keys = 0;
      std::istringstream list(read_text(dir / "keys.tsv"));
      for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#') ++keys;
      EXPECT_NE(packed.find("kEn[] = \"" + std::to_string(keys) + ";"), std::string::npos);
      EXPECT_NE(packed.find("kZh[] = \"" + std::to_string(keys) + ";"), std::string::npos);
    } else {
      EXPECT_NE(r.rc, 0);
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_FALSE(fs::exists(dir / "packed.cpp")) << "a rejected catalogue writes nothing";
    }
  }
}
