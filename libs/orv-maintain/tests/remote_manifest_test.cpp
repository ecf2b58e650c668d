#include <gtest/gtest.h>

#include "orv_maintain/remote.hpp"

using namespace orv_maintain::remote;

namespace {
const std::string kSha(64, 'a');

std::string entry(const std::string& fields) { return R"({"firmwares":[{)" + fields + "}]}"; }
}  // namespace

TEST(RemoteManifest, ReadsEntriesAsWrittenAndIgnoresOtherKeys) {
  const std::string text = R"({
    "version": 7,
    "softwares": [{"version": "x", "version": "y"}],
    "extra": {"firmwares": 1},
    "firmwares": [
      {"product": " 0x12 ", "version": " 1.2 ", "url": " http://h/a.zip ", "sha256": ")" +
                           std::string(64, 'F') + R"(", "date": "2026-01-01", "changelog": null, "more": [1]},
      {"product": "34", "version": "2.0", "url": "https://h/b.zip", "sha256": null}
    ]})";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, 7u);
  ASSERT_EQ(m->firmwares.size(), 2u);
  EXPECT_EQ(m->firmwares[0], (RemoteFirmware{" 0x12 ", " 1.2 ", " http://h/a.zip ", std::string(64, 'F'),
                                             "2026-01-01", std::nullopt}));
  EXPECT_EQ(m->firmwares[1], (RemoteFirmware{"34", "2.0", "https://h/b.zip", std::nullopt, std::nullopt, std::nullopt}));

  EXPECT_TRUE(parse_manifest(R"({"version": -0, "firmwares": []})")) << "a signed zero is still zero";
  // Without its list a catalogue is none: refused, rather than fetched as "downloaded 0, failed 0".
  auto unlisted = parse_manifest(R"({"softwares": []})");
  ASSERT_FALSE(unlisted);
  EXPECT_NE(unlisted.error().to_string().find("\"firmwares\""), std::string::npos) << unlisted.error().to_string();
  auto listed_empty = parse_manifest(R"({"version": 0, "firmwares": []})");
  ASSERT_TRUE(listed_empty);
  EXPECT_TRUE(listed_empty->firmwares.empty());
}

TEST(RemoteManifest, RejectsDocumentsOfTheWrongShape) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      "null",
      R"({"version": "1"})",
      R"({"version": null})",
      R"({"version": -1})",
      R"({"version": 1.5})",
      R"({"version": 4294967296})",
      R"({"firmwares": null})",
      R"({"firmwares": {}})",
      R"({"firmwares": [1]})",
      R"({"version": 1, "version": 2})",
      R"({"firmwares": [], "firmwares": []})",
      entry(R"("product": 18, "version": "1", "url": "u")"),
      entry(R"("version": "1", "url": "u")"),
      entry(R"("product": "1", "url": "u")"),
      entry(R"("product": "1", "version": "1")"),
      entry(R"("product": "1", "version": 1, "url": "u")"),
      entry(R"("product": "1", "version": "1", "url": "u", "sha256": 5)"),
      entry(R"("product": "1", "version": "1", "url": "u", "date": 5)"),
      entry(R"("product": "1", "version": "1", "url": "u", "changelog": [])"),
      entry(R"("product": "1", "product": "2", "version": "1", "url": "u")"),
      entry(R"("product": "1", "version": "1", "url": "u", "url": "v")"),
      R"({"firmwares": [)",
      "{\"firmwares\": [{\"product\": \"\xC3\x28\"}]}",
  };
  for (const auto& text : bad) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().chain().front(), "Manifest JSON unreadable") << text;
    EXPECT_GE(m.error().chain().size(), 2u) << "the reader's reason is kept";
  }
  // Duplicates outside the manifest's own tables are someone else's business.
  EXPECT_TRUE(parse_manifest(entry(R"("product": "1", "version": "1", "url": "u", "x": 1, "x": 2)")));
}

TEST(RemoteManifest, EntryRules) {
  struct Case {
    std::string fields;
    std::string message;  // empty: accepted
    std::string cause = {};
  };
  const std::vector<Case> cases = {
      {R"("product": "  ", "version": "1", "url": "u")", "Manifest entry field invalid: product=", "product is empty"},
      {R"("product": " 0xZZ ", "version": "1", "url": "u")", "Manifest entry field invalid: product=0xZZ", "Invalid product: 0xZZ"},
      {R"("product": "0x12", "version": " ", "url": "u")", "Manifest entry has no version: product=0x12"},
      {R"("product": "0x12", "version": "\u3000\u00a0", "url": "u")", "Manifest entry has no version: product=0x12"},
      {R"("product": " 0x12", "version": "1", "url": "\t")", "Manifest entry has no url: product=0x12"},
      {R"("product": "0x12", "version": "1", "url": "u", "sha256": "")", "Manifest entry sha256 invalid: product=0x12"},
      {R"("product": "0x12", "version": "1", "url": "u", "sha256": ")" + std::string(63, 'a') + "\"",
       "Manifest entry sha256 invalid: product=0x12"},
      {R"("product": "0x12", "version": "1", "url": "u", "sha256": ")" + std::string(63, 'a') + "g\"",
       "Manifest entry sha256 invalid: product=0x12"},
      {R"("product": "0x12", "version": "1", "url": "u", "sha256": " )" + kSha + " \"", ""},
      {R"("product": "0x12", "version": "1", "url": "u", "sha256": null)", ""},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(entry(c.fields));
    if (c.message.empty()) {
      EXPECT_TRUE(m) << c.fields << ": " << m.error().to_string();
      continue;
    }
    ASSERT_FALSE(m) << c.fields;
    EXPECT_EQ(m.error().chain().front(), c.message);
    if (!c.cause.empty()) {
      ASSERT_GE(m.error().chain().size(), 2u) << m.error().to_string();
      EXPECT_EQ(m.error().chain()[1], c.cause);
    }
  }
  // The first bad entry fails the whole manifest.
  auto m = parse_manifest(R"({"firmwares":[{"product":"1","version":"1","url":"u"},{"product":"2","version":"","url":"u"}]})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "Manifest entry has no version: product=2");
}

TEST(RemoteManifest, ProductTexts) {
  const std::vector<std::pair<std::string, std::uint32_t>> good = {
      {"0x12", 0x12}, {" 0X1a2B\t", 0x1A2B}, {"6699", 6699}, {"+5", 5}, {"0x+5", 5}, {"4294967295", 0xFFFFFFFF},
      {"\xE3\x80\x80" "0x12" "\xC2\xA0\xE2\x80\x89", 0x12}};
  for (const auto& [text, value] : good) {
    auto v = product_to_u32(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, value);
  }
  for (const std::string text : {"0x", "-1", "0x1G", "1 2", "4294967296", "+"}) {
    auto v = product_to_u32(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().chain().front(), "Invalid product: " + text);
  }
  EXPECT_EQ(product_to_u32(" \t").error().to_string(), "product is empty");
}

TEST(RemoteManifest, NormalizedNames) {
  const std::vector<std::tuple<std::uint32_t, std::string, std::string>> cases = {
      {0x12, "1.2", "0x0012_v1.2.zip"},
      {0x12, "1.2 beta", "0x0012_v1.2_beta.zip"},
      {0xABCDE, "2.0-rc_1", "0xABCDE_v2.0-rc_1.zip"},
      {0, "../../etc/x", "0x0000_v.._.._etc_x.zip"},
      {0x12, "1.2版本", "0x0012_v1.2__.zip"},
      {0x12, "v\xFF" "1", "0x0012_vv_1.zip"},
      {0x12, "", "0x0012_v.zip"},
  };
  for (const auto& [product, version, name] : cases) EXPECT_EQ(normalized_name(product, version), name) << version;
}

TEST(RemoteManifest, RedactedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@host:8443/a/b.zip?token=1#frag", "https://host:8443/a/b.zip"},
      {"http://host/a?x=1", "http://host/a"},
      {"http://u@h", "http://h"},
      {"http://h/p@th/x", "http://h/p@th/x"},
      {"http://a@b@h/x#y", "http://h/x"},
      {"no-scheme?q", "no-scheme"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out);
}
