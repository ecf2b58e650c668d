#include "orv_common/i18n.hpp"

#include <memory>
#include <mutex>

namespace i18n {

namespace detail {

namespace {

// Reads decimal digits up to `stop`; advances `pos` past it.
std::size_t read_number(std::string_view s, std::size_t& pos, char stop) {
  std::size_t n = 0;
  while (pos < s.size() && s[pos] != stop) n = n * 10 + static_cast<std::size_t>(s[pos++] - '0');
  ++pos;
  return n;
}

}  // namespace

Map unpack(std::string_view packed) {
  std::size_t pos = 0;
  const std::size_t count = read_number(packed, pos, ';');
  Map map;
  map.reserve(count);
  for (std::size_t i = 0; i < count && pos < packed.size(); ++i) {
    const std::size_t klen = read_number(packed, pos, ',');
    const std::size_t vlen = read_number(packed, pos, ';');
    if (pos + klen + vlen > packed.size()) break;
    map.emplace(packed.substr(pos, klen), packed.substr(pos + klen, vlen));
    pos += klen + vlen;
  }
  return map;
}

Catalogue::Catalogue(std::initializer_list<std::pair<std::string_view, std::string_view>> packed) {
  languages_.reserve(packed.size());
  for (const auto& [code, text] : packed) languages_.emplace_back(code, unpack(text));
}

const Map* Catalogue::language(std::string_view code) const {
  for (const auto& [c, map] : languages_)
    if (c == code) return &map;
  return nullptr;
}

std::string_view Catalogue::lookup(std::string_view lang, std::string_view key) const {
  auto find = [&](std::string_view code) -> const std::string_view* {
    const Map* m = language(code);
    if (m == nullptr) return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
  };
  if (auto t = find(lang)) return *t;
  // "zh-Hant-TW" tries "zh-Hant", then "zh"; a private-use "-x" left at the end goes too.
  for (auto cut = lang.rfind('-'); cut != std::string_view::npos; cut = lang.rfind('-')) {
    lang = lang.substr(0, cut);
    if (lang.ends_with("-x")) lang.remove_suffix(2);
    if (auto t = find(lang)) return *t;
  }
  if (auto t = find("en")) return *t;
  return key;
}

const Catalogue& builtin() {
  // Never freed: detached worker threads may still translate while the process exits.
  static const Catalogue* catalogue = new Catalogue{{"en", kPackedEn}, {"zh-CN", kPackedZhCn}};
  return *catalogue;
}

std::string substitute(std::string_view text, std::span<const Arg> args) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("%{", pos);
    const auto close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    const auto inner = text.substr(open + 2, close - open - 2);
    const auto name = inner.substr(0, inner.find(':'));
    const Arg* hit = nullptr;
    for (const auto& a : args)
      if (a.first == name) {
        hit = &a;
        break;
      }
    if (hit != nullptr) out += hit->second;
    else out.append(text, open, close + 1 - open);
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

}  // namespace detail

namespace {

// Replaced whole on every switch, so a reader sees the old code or the new one. A mutex rather
// than libstdc++ 12's atomic shared_ptr, whose lock bit in the pointer thread checkers cannot see.
// Never freed, like the catalogue.
struct Current {
  std::mutex m;
  std::shared_ptr<const std::string> code = std::make_shared<const std::string>("en");
};
Current& current() {
  static auto* c = new Current;
  return *c;
}
std::shared_ptr<const std::string> current_code() {
  auto& c = current();
  std::lock_guard l(c.m);
  return c.code;
}

std::string lookup(std::string_view key, std::span<const Arg> args) {
  const auto lang = current_code();
  return detail::substitute(detail::builtin().lookup(*lang, key), args);
}

}  // namespace

std::string translate(std::string_view key, std::initializer_list<Arg> args) {
  return lookup(key, std::span<const Arg>(args.begin(), args.size()));
}

std::string translate(std::string_view key, const std::vector<Arg>& args) { return lookup(key, args); }

void set_locale(std::string_view code) {
  auto next = std::make_shared<const std::string>(code);
  auto& c = current();
  std::lock_guard l(c.m);
  c.code.swap(next);  // the old code is released outside the lock, with `next`
}

std::string locale() { return *current_code(); }

}  // namespace i18n
