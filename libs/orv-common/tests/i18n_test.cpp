/*
 * Checks the packed translation catalogues and the lookups made on them. A packed text is an entry
 * count and ';', then for each entry the key length, ',', the text length, ';' and the bytes of
 * key and text back to back. The catalogue tests read this format with a parser of their own and
 * compare the languages with each other, with the key list and with the library's unpacking. The
 * translation tests go through the current language, shared state that a scope guard puts back,
 * while the fallback and substitution tests call the inner pieces directly.
 */
#include "orv_common/i18n.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace detail = i18n::detail;

namespace {

// Reads a packed text independently of the library's own reader.
struct Entry {
  std::string_view key, text;
};
// Lengths count bytes, not characters. For "1;1,4;aA en" declared is 1, the lengths 1 and 4 give
// key "a" and text "A en", and nothing is left, so exact is true. The entries are views into the
// storage behind p, which must outlive them.
std::vector<Entry> parse_packed(std::string_view p, std::size_t& declared, bool& exact) {
  auto number = [&](char stop) {
    const auto end = p.find(stop);
    const auto n = std::stoul(std::string(p.substr(0, end)));
    p.remove_prefix(end + 1);
    return n;
  };
  declared = number(';');
  std::vector<Entry> out;
  for (std::size_t i = 0; i < declared; ++i) {
    // Declarators in one statement are initialised from left to right, so the key length is read
    // before the text length.
    const auto k = number(','), v = number(';');
    out.push_back({p.substr(0, k), p.substr(k, v)});
    p.remove_prefix(k + v);
  }
  exact = p.empty();
  return out;
}

// The keys the source catalogue lists: what both packed languages must hold.
std::size_t listed_keys() {
  // If the list cannot be opened, the loop does not run and the result is 0, which the caller's
  // demand for more than one key turns into a failure.
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/locales/keys.tsv");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

// Sets the language for one scope.
struct LocaleScope {
  // Initialised before the constructor body runs, so it holds the language from before the switch.
  std::string old = i18n::locale();
  explicit LocaleScope(std::string_view code) { i18n::set_locale(code); }
  ~LocaleScope() { i18n::set_locale(old); }
};

}  // namespace

TEST(PackedCatalogue, BothLanguagesHoldTheSameKeysInByteOrder) {
  const auto keys = listed_keys();
  ASSERT_GT(keys, 1u);
  ASSERT_TRUE(detail::kPackedEn.starts_with(std::to_string(keys) + ";"));
  ASSERT_TRUE(detail::kPackedZhCn.starts_with(std::to_string(keys) + ";"));
  std::size_t n_en = 0, n_zh = 0;
  bool exact_en = false, exact_zh = false;
  const auto en = parse_packed(detail::kPackedEn, n_en, exact_en);
  const auto zh = parse_packed(detail::kPackedZhCn, n_zh, exact_zh);
  EXPECT_TRUE(exact_en && exact_zh) << "the entries fill the packed text exactly";
  ASSERT_EQ(en.size(), keys);
  ASSERT_EQ(zh.size(), keys);
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(en[i].key, zh[i].key);
    // std::string_view compares bytes as unsigned char.
    if (i > 0) {
      // Strictly less, so a duplicate key fails just as a wrong order does.
      EXPECT_LT(en[i - 1].key, en[i].key) << "at " << en[i].key;
    }
  }
  // Upper-case and '_' sort before lower-case letters by byte value.
  EXPECT_EQ(en.front().key, "_version");
  EXPECT_EQ(en.front().text, "1");
  EXPECT_EQ(zh.front().text, "1");

  const auto map = detail::unpack(detail::kPackedZhCn);
  EXPECT_EQ(map.size(), keys);
  for (const auto& e : zh) EXPECT_EQ(map.at(e.key), e.text);
  // Views into the packed text, not copies.
  const auto text = map.at("log.ready");
  EXPECT_GE(text.data(), detail::kPackedZhCn.data());
  EXPECT_LE(text.data() + text.size(), detail::kPackedZhCn.data() + detail::kPackedZhCn.size());
}

// Whether `text` holds a CJK ideograph or CJK punctuation (U+3000–U+303F, U+4E00–U+9FFF, U+FF00–U+FFEF).
static bool has_cjk(std::string_view text) {
  // The ranges looked for take three bytes in UTF-8, so only a lead byte of the form 1110xxxx is
  // decoded and other bytes are stepped over one at a time. "就" is E5 B0 B1: 5 << 12, 0x30 << 6
  // and 0x31 join to 0x5C31, which lies within 0x4E00–0x9FFF. The bound i + 2 keeps the two
  // following bytes inside the text.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xF0) != 0xE0) continue;
    const char32_t c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                       (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  }
  return false;
}

TEST(PackedCatalogue, EveryKeyHasATextInEachLanguageAndEnglishHoldsNoChinese) {
  std::size_t n = 0;
  bool exact = false;
  const auto en = parse_packed(detail::kPackedEn, n, exact);
  const auto zh = parse_packed(detail::kPackedZhCn, n, exact);
  ASSERT_EQ(en.size(), zh.size());
  std::size_t chinese = 0;
  for (std::size_t i = 0; i < en.size(); ++i) {
    EXPECT_FALSE(en[i].text.empty()) << "en " << en[i].key;
    EXPECT_FALSE(zh[i].text.empty()) << "zh-CN " << zh[i].key;
    EXPECT_FALSE(has_cjk(en[i].text)) << "en " << en[i].key << ": " << en[i].text;
    // Counted instead of required for each entry, as a text such as a bare percentage needs no
    // Chinese. With 10 entries the bar below is 10 * 3 / 4 = 7, so at least 8 must hold some.
    chinese += has_cjk(zh[i].text);
  }
  // Most Chinese texts are written in Chinese; a catalogue copied from English would fail here.
  EXPECT_GT(chinese, zh.size() * 3 / 4);
}

struct LookupCase {
  const char* lang;
  const char* key;
  std::vector<i18n::Arg> args;
  std::string want;
};

TEST(Translate, LooksUpInTheCurrentLanguageWithFallback) {
  // "zh-TW" is not widened to "zh-CN", so it ends in English just like "fr" and the empty code. A
  // key found nowhere comes back as itself, and a placeholder without an argument stays as
  // written.
  const LookupCase cases[] = {
      {"zh-CN", "log.ready", {}, "就绪"},
      {"en", "log.ready", {}, "Ready"},
      {"fr", "log.ready", {}, "Ready"},
      {"zh-TW", "log.ready", {}, "Ready"},
      {"", "log.ready", {}, "Ready"},
      {"en", "no.such.key", {}, "no.such.key"},
      {"zh-CN", "no.such.key", {{"x", "1"}}, "no.such.key"},
      {"en", "status.updating", {{"percent", "42"}}, "42%"},
      {"zh-CN", "status.updating", {{"percent", "42"}}, "42%"},
      {"en", "about.version", {}, "Version %{version}"},
      {"zh-CN", "about.version", {{"version", "0.1.2"}}, "版本 0.1.2"},
      {"en", "sdo_log.identity_matched",
       {{"node", "5"}, {"vendor", "0000029A"}, {"product", "00000001"}, {"name", "drive.eds"}, {"od", "90"}, {"pdo", "8"}},
       "[OK] Node #5 identity 0x0000029A/0x00000001 → EDS drive.eds · 90 objects, 8 PDOs"},
      {"zh-CN", "status.baud_switched_fail", {{"code", "06090030"}}, "网关 CAN 波特率切换被拒绝（abort 0x06090030）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    LocaleScope scope(c.lang);
    // The code is kept as it was set even if no catalogue matches it; falling back is left to the
    // lookup.
    EXPECT_EQ(i18n::locale(), c.lang);
    EXPECT_EQ(i18n::translate(c.key, c.args), c.want);
  }
}

TEST(Translate, ShorthandAndTextsMadeBeforeASwitchStay) {
  LocaleScope scope("en");
  const std::string before = tr("status.updating", {{"percent", "7"}});
  i18n::set_locale("zh-CN");
  EXPECT_EQ(tr("log.ready"), "就绪");
  EXPECT_EQ(before, "7%");
}

TEST(CatalogueFallback, CutsTheCodeThenTriesEnglishThenTheKey) {
  // en: a, b; zh: a; zh-CN: c. Keys in byte order, as the generator writes them.
  const detail::Catalogue cat{{"en", "2;1,4;aA en1,4;bB en"}, {"zh", "1;1,4;aA zh"}, {"zh-CN", "1;1,7;cC zh-CN"}};
  // For "zh-CN" and "b", neither zh-CN nor zh has the key, so English gives "B en". "zh-Hans-CN"
  // is cut down to "zh" and finds "A zh". "en" and "c" give the key itself, because a text that
  // exists only in another language is not borrowed.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"zh-CN", "c", "C zh-CN"}, {"zh-CN", "a", "A zh"},   {"zh-CN", "b", "B en"},      {"zh-CN", "d", "d"},
      {"zh-x-priv", "a", "A zh"}, {"zh-Hans-CN", "a", "A zh"}, {"fr", "a", "A en"}, {"", "b", "B en"},
      {"en", "c", "c"},
  };
  for (const auto& [lang, key, want] : cases) EXPECT_EQ(cat.lookup(lang, key), want) << lang << " " << key;
}

TEST(Substitute, ReplacesOnlyNamedPlaceholders) {
  // "pct" is listed twice and gives 42, so the first argument of a name wins. A suffix such as
  // ":08X" is not part of the name looked up. In "%%{pct}" the first percent sign is plain text,
  // which leaves "%42".
  const std::vector<i18n::Arg> args{{"pct", "42"}, {"vendor", "0000029A"}, {"v", "%{pct}"}, {"pct", "dup"}};
  const std::pair<const char*, const char*> cases[] = {
      {"%{pct}%", "42%"},
      {"0x%{vendor:08X}", "0x0000029A"},
      {"%{missing} and %{missing:08X}", "%{missing} and %{missing:08X}"},
      {"%{v}", "%{pct}"},  // values are not scanned again
      {"%{pct}/%{pct}", "42/42"},
      {"100% sure, %%{pct}", "100% sure, %42"},
      {"open %{pct", "open %{pct"},
      {"%{}", "%{}"},
      {"{pct} %pct", "{pct} %pct"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::substitute(text, args), want) << text;
}

// Every text produced during a switch is wholly in one language.
TEST(Translate, ConcurrentLookupsDuringSwitchesSeeOneLanguage) {
  LocaleScope scope("en");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto s = tr("about.version", {{"version", "1"}});
        // Either language is right, depending on the moment of the call; a mixture or the bare key
        // is not.
        if (s != "Version 1" && s != "版本 1") bad.fetch_add(1);
      }
    });
  // Even rounds set English and odd ones Chinese. The last round, 1999, leaves zh-CN behind, which
  // the scope guard undoes.
  for (int i = 0; i < 2000; ++i) i18n::set_locale(i % 2 ? "zh-CN" : "en");
  stop = true;
  // Joining comes before the count is read, so no reader can still add to it, and before the
  // locals the readers hold by reference go away.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}
