/*
 * Parses printed text and walks it together with a table of named layouts, reporting mismatches as
 * gtest failures and not through a return value. check() is the way in: it parses, hands the root
 * to check_object(), then compares the text with a fresh dump. check_object() and check_value()
 * call each other down the nested values, extending a path that the failure messages print. The
 * order check rests on ordered_json, which keeps members as they were printed where the default
 * json type would sort them.
 */
#pragma once
// Checks a JSON document or NDJSON line against the object layouts in golden/layouts.json:
// member order, types, which members may be missing, and the compact or pretty form.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <string>

namespace layout {

using Json = nlohmann::ordered_json;

// Loaded on first use and shared afterwards. If the file can't be read or parsed, parse() throws
// into the calling test.
inline const Json& layouts() {
  static const Json j = [] {
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/apps/orv-maintain-cli/tests/golden/layouts.json");
    return Json::parse(in);
  }();
  return j;
}

// Declared ahead because the two checkers are mutually recursive.
inline void check_value(const Json& v, const std::string& type, const std::string& where);

inline void check_object(const Json& obj, const std::string& name, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where << ": not an object";
  const Json& members = layouts().at(name);
  std::size_t at = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Both lists are walked once, forwards. With rows a, b, c and an object holding a, c, row b is
    // passed over at c and must not be "required". Passed rows are not revisited, so a member
    // printed too late ends as misplaced.
    while (at < members.size() && members[at][0] != it.key()) {
      EXPECT_NE(members[at][2], "required") << where << ": " << name << " lacks " << members[at][0];
      ++at;
    }
    ASSERT_LT(at, members.size()) << where << ": " << name << " has unknown or misplaced member " << it.key();
    check_value(it.value(), members[at][1], where + "." + it.key());
    ++at;
  }
  // Rows after the object's last member were not reached by the loop above.
  for (; at < members.size(); ++at)
    EXPECT_NE(members[at][2], "required") << where << ": " << name << " lacks " << members[at][0];
  // For events the permitted members also depend on the kind; at() throws for a kind the table
  // lacks.
  if (name == "NdEvent") {
    const Json& kinds = layouts().at("NdEvent.kinds").at(obj.at("event").get<std::string>());
    std::vector<std::string> seen;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (it.key() != "event") seen.push_back(it.key());
    std::vector<std::string> want, optional;
    for (const auto& k : kinds) {
      std::string s = k;
      // A trailing question mark marks an optional member: "x?" is stored as "x".
      if (s.back() == '?') optional.push_back(s.substr(0, s.size() - 1));
      else want.push_back(s);
    }
    for (const auto& w : want)
      EXPECT_NE(std::find(seen.begin(), seen.end(), w), seen.end()) << where << ": event lacks " << w;
    for (const auto& s : seen)
      EXPECT_TRUE(std::find(want.begin(), want.end(), s) != want.end() ||
                  std::find(optional.begin(), optional.end(), s) != optional.end())
          << where << ": event " << obj.at("event") << " must not carry " << s;
  }
}

inline void check_value(const Json& v, const std::string& type, const std::string& where) {
  if (type == "string") EXPECT_TRUE(v.is_string()) << where;
  else if (type == "integer") EXPECT_TRUE(v.is_number_integer()) << where;
  else if (type == "integer|null") EXPECT_TRUE(v.is_number_integer() || v.is_null()) << where;
  else if (type == "boolean") EXPECT_TRUE(v.is_boolean()) << where;
  else if (type == "float") EXPECT_TRUE(v.is_number_float()) << where;
  else if (type == "hex8") EXPECT_TRUE(v.is_string() && std::regex_match(v.get<std::string>(), std::regex("0x[0-9A-F]{8}"))) << where << " " << v;
  else if (type == "hex4") EXPECT_TRUE(v.is_string() && std::regex_match(v.get<std::string>(), std::regex("0x[0-9A-F]{4,}"))) << where << " " << v;
  else if (type.starts_with("enum:")) {
    ASSERT_TRUE(v.is_string()) << where;
    // Bars on both sides force whole-word matches: for "enum:on|off" the value "o" is searched as
    // "|o|" and not found.
    const std::string choices = "|" + type.substr(5) + "|";
    EXPECT_NE(choices.find("|" + v.get<std::string>() + "|"), std::string::npos) << where << " " << v;
  } else if (type.starts_with("array:")) {
    ASSERT_TRUE(v.is_array()) << where;
    // Dropping the six characters of "array:" leaves the element type; an empty array passes.
    for (std::size_t i = 0; i < v.size(); ++i) check_value(v[i], type.substr(6), where + "[" + std::to_string(i) + "]");
  } else {
    // Any other type string is taken as a layout name, and layouts().at() throws if there is none.
    check_object(v, type, where);
  }
}

/// One document as printed (without its line feed): parses, has the layout, and is compact
/// (or two-space pretty for ScanOutput). Returns the parsed document.
inline Json check(const std::string& text, const std::string& name) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << text;
    // The caller gets a null document here, with the failure already recorded.
    return j;
  }
  check_object(j, name, name);
  const std::string form = name == "ScanOutput" ? j.dump(2) : j.dump();
  EXPECT_EQ(text, form) << name << " is not in its " << (name == "ScanOutput" ? "pretty" : "compact") << " form";
  return j;
}

}  // namespace layout
