#include "eds/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "data/text.hpp"
#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"

namespace eds {

namespace {

namespace text = data::text;

orv_common::Error read_error(std::string_view reason) { return orv_common::Error(tr("eds.err.read_file", {{"reason", std::string(reason)}})); }

enum class SectionKind { None, DeviceInfo, FileInfo, Comments, ObjectList, Object, CompactNames, Other };

struct Section {
  SectionKind kind = SectionKind::None;
  // Object sections only.
  std::string key;
  std::uint16_t index = 0;
  std::uint8_t sub_index = 0;
  bool has_sub = false;
  // The section's record once a key line has needed it (map nodes never move).
  EdsObject* record = nullptr;
  bool left_out = false;  // past the object limit, counted once
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A name that begins with a hexadecimal letter is an object's (0xA000 and above) only when its index
// is written in full, four digits, as every object section writes it: [Bad] is no object.
bool letter_index_section(std::string_view name) {
  if (name.size() < 4 || (name.front() >= '0' && name.front() <= '9') || !is_hex_digit(name.front())) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_hex_digit(name[i])) return false;
  const std::string rest = text::ascii_lower(name.substr(4));
  return rest.empty() || rest.starts_with("sub") || rest == "name";
}

Section classify(std::string_view name) {
  Section s;
  if (name == "DeviceInfo") {
    s.kind = SectionKind::DeviceInfo;
  } else if (name == "FileInfo") {
    s.kind = SectionKind::FileInfo;
  } else if (name == "Comments") {
    s.kind = SectionKind::Comments;
  } else if (name == "MandatoryObjects" || name == "OptionalObjects" || name == "ManufacturerObjects") {
    s.kind = SectionKind::ObjectList;
    s.key = name;
  } else if (!name.empty() && ((name.front() >= '0' && name.front() <= '9') || letter_index_section(name))) {
    // [xxxxName]: the element names of an object stored with CompactSubObj.
    if (name.size() > 4 && text::ascii_lower(name.substr(name.size() - 4)) == "name") {
      const auto index = text::parse_u32_digits(name.substr(0, name.size() - 4), 16);
      if (index && *index != 0 && *index <= 0xFFFF) {
        s.kind = SectionKind::CompactNames;
        s.index = static_cast<std::uint16_t>(*index);
        return s;
      }
    }
    s.kind = SectionKind::Object;
    // Only ASCII letters lower-case to "sub", so a byte search without case is the same test.
    std::size_t p = std::string::npos;
    for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
      if ((name[i] | 0x20) == 's' && (name[i + 1] | 0x20) == 'u' && (name[i + 2] | 0x20) == 'b') {
        p = i;
        break;
      }
    }
    std::string_view index_text = name;
    std::string_view sub_text;
    if (p != std::string::npos) {
      s.has_sub = true;
      index_text = name.substr(0, p);
      sub_text = name.substr(p + 3);
    }
    const auto index = text::parse_u32_digits(index_text, 16);
    s.index = index && *index <= 0xFFFF ? static_cast<std::uint16_t>(*index) : 0;
    if (s.has_sub) {
      const auto sub = text::parse_u32_digits(sub_text, 16);
      s.sub_index = sub && *sub <= 0xFF ? static_cast<std::uint8_t>(*sub) : 0;
    }
    s.key = object_key(s.index, s.sub_index);
  } else {
    s.kind = SectionKind::Other;
  }
  return s;
}

std::uint8_t access_code(std::string_view value) {
  const std::string v = text::ascii_lower(value);
  if (v == "ro") return 0;
  if (v == "wo") return 1;
  if (v == "rw") return 2;
  if (v == "rww") return 3;
  if (v == "rwr") return 4;
  return 5;
}

// Mappable only for a non-zero number ("0x0", "00" and "false" are zero like "0").
bool pdo_mapping_flag(std::string_view value) {
  const std::string v = text::ascii_lower(value);
  if (v == "true") return true;
  if (v == "false") return false;
  return parse_eds_int(value).value_or(0) != 0;
}

void apply_object_key(EdsObject& o, const Section& s, std::string_view key, std::string_view value) {
  if (key == "ParameterName") {
    o.name = value;
    if (!s.has_sub) o.object_name = std::string(value);
  } else if (key == "DefaultValue") {
    o.default_value = value;
  } else if (key == "DataType") {
    o.data_type_code = static_cast<std::uint16_t>(parse_eds_int(value).value_or(0));
  } else if (key == "AccessType") {
    o.access_code = access_code(value);
  } else if (key == "PDOMapping") {
    o.pdo_mapping = pdo_mapping_flag(value);
  } else if (key == "ObjectType") {
    o.object_type = static_cast<std::uint8_t>(parse_eds_int(value).value_or(0));
  } else if (key == "LowLimit") {
    o.low_limit = std::string(value);
  } else if (key == "HighLimit") {
    o.high_limit = std::string(value);
  } else if (key == "SubNumber") {
    const auto n = parse_eds_int(value);
    if (n) {
      o.sub_number = static_cast<std::uint8_t>(*n);
    } else {
      o.sub_number.reset();
    }
  }
}

// The CiA 301 type codes: basic (0x01..0x1B), complex (0x20..0x25), manufacturer and device
// profile types (0x40..0x25F).
bool is_type_code(std::uint32_t code) {
  return (code >= 0x01 && code <= 0x1B) || (code >= 0x20 && code <= 0x25) || (code >= 0x40 && code <= 0x25F);
}

bool is_access_text(std::string_view value) {
  const std::string v = text::ascii_lower(value);
  return v == "ro" || v == "wo" || v == "rw" || v == "rww" || v == "rwr" || v == "const";
}

std::string record_text(const EdsObject& o) {
  return o.sub_index == 0 ? fmt::format("0x{:04X}", o.index) : fmt::format("0x{:04X}:{:02X}", o.index, o.sub_index);
}

// Records whose limits or default the file gives as no value of their own type; a "$NODEID" value is
// the node's, known only at the load, and left alone.
void check_values(EdsFile& f, const std::set<std::string>& bad_type_keys) {
  auto& g = f.gaps;
  std::set<std::string> doomed = bad_type_keys;
  for (const auto& [key, o] : f.objects) {
    if (bad_type_keys.contains(key)) {
      g.bad_types.push_back(record_text(o));
      continue;
    }
    if (o.data_type_code < 0x01 || o.data_type_code > 0x07) continue;
    const auto value = [&](const std::string& t) -> std::optional<std::optional<std::int64_t>> {
      if (t.find('$') != std::string::npos) return std::nullopt;
      return parse_eds_value(t, o.data_type_code);
    };
    if (o.low_limit && o.high_limit) {
      const auto lo = value(*o.low_limit);
      const auto hi = value(*o.high_limit);
      if (lo && hi && *lo && *hi && **lo > **hi) {
        g.bad_limits.push_back(record_text(o));
        doomed.insert(key);
        continue;
      }
    }
    if (!o.default_value.empty()) {
      const auto d = value(o.default_value);
      if (d && !*d) {
        g.bad_defaults.push_back(record_text(o));
        doomed.insert(key);
      }
    }
  }
  for (const auto& key : doomed) f.objects.erase(key);
}

void put_info(std::map<std::string, std::string>& m, std::string_view key, std::string_view value) {
  auto it = m.find(std::string(key));
  if (it != m.end()) {
    it->second = value;
  } else if (m.size() < kMaxInfoKeys) {
    m.emplace(key, value);
  }
}

// Objects written with CompactSubObj=N (CiA 306): the section describes the elements, so
// sub 0 becomes the UNSIGNED8 read-only count N and elements 1..N take the section's type,
// access, mapping flag and default, named from [xxxxName] or "<name><j>".
void expand_compact(EdsFile& f, const std::map<std::uint16_t, std::uint8_t>& compact,
                    const std::map<std::uint16_t, std::map<std::uint8_t, std::string>>& names) {
  for (const auto& [index, count] : compact) {
    const auto it = f.objects.find(object_key(index, 0));
    if (it == f.objects.end()) continue;
    EdsObject& head = it->second;
    const EdsObject element = head;
    const std::string base_name = head.object_name.value_or(head.name);
    const auto own_names = names.find(index);
    for (unsigned j = 1; j <= count; ++j) {
      const auto sub = static_cast<std::uint8_t>(j);
      const std::string key = object_key(index, sub);
      if (f.objects.contains(key)) continue;  // an explicit sub-object section wins
      if (f.objects.size() >= kMaxObjects) {
        f.objects_left_out += count - j + 1;
        break;
      }
      EdsObject e = element;
      e.sub_index = sub;
      e.object_name.reset();
      e.sub_number.reset();
      e.object_type = 0x7;
      const std::string* given = nullptr;
      if (own_names != names.end()) {
        const auto n = own_names->second.find(sub);
        if (n != own_names->second.end()) given = &n->second;
      }
      e.name = given ? *given : base_name + std::to_string(j);
      f.objects.emplace(key, std::move(e));
    }
    head.name = "Number of entries";
    head.default_value = std::to_string(count);
    head.data_type_code = 0x5;
    head.access_code = 0;
    head.pdo_mapping = false;
    head.low_limit.reset();
    head.high_limit.reset();
  }
}

// One object list: the count it announces and the entry numbers it holds.
struct ObjectList {
  std::optional<std::uint32_t> supported;
  std::set<std::uint32_t> entries;
};

void find_gaps(EdsFile& f, const std::map<std::string, ObjectList>& lists, const std::set<std::uint16_t>& listed) {
  auto& g = f.gaps;
  g = {};
  for (const auto& [name, list] : lists)
    if (list.supported && *list.supported > list.entries.size()) g.list_entries += *list.supported - list.entries.size();
  std::set<std::uint16_t> present;
  for (const auto& [key, o] : f.objects) present.insert(o.index);
  for (const auto index : listed)
    if (index != 0 && !present.contains(index)) g.unlisted_objects.push_back(index);
}

// The text with every line of [Comments] that is not UTF-8 made valid (U+FFFD); none when a line
// outside it is not UTF-8. Sections are found as the reader finds them.
std::optional<std::string> mend_comment_lines(std::string_view all) {
  std::string out;
  out.reserve(all.size() + 64);
  bool in_comments = false;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t nl = all.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = all.size();
    const std::string_view raw = all.substr(pos, nl - pos);
    pos = nl + 1;
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    const bool header = line.size() >= 2 && line.front() == '[' && line.back() == ']';
    const bool valid = text::is_valid_utf8(raw);
    if (header && valid) in_comments = line.substr(1, line.size() - 2) == "Comments";
    if (valid) {
      out += raw;
    } else if (in_comments && !header) {
      out += text::utf8_lossy(raw);
    } else {
      return std::nullopt;
    }
    if (!last) out += '\n';
  }
  return out;
}

void post_process(EdsFile& f) {
  // Names of the form "Line N" refer to comment N; all replacements follow the examination.
  std::vector<std::pair<EdsObject*, const std::string*>> renames;
  for (auto& [key, o] : f.objects) {
    const std::string_view name = text::trim(o.name);
    if (!name.starts_with("Line ")) continue;
    const auto n = text::parse_u32_digits(text::first_word(name.substr(5)), 10);
    if (!n) continue;
    const auto c = f.comments.find(*n);
    if (c != f.comments.end()) renames.emplace_back(&o, &c->second);
  }
  for (auto& [o, name] : renames) o->name = *name;

  std::map<std::uint16_t, std::size_t> subs;
  for (const auto& [key, o] : f.objects) {
    if (o.sub_index != 0) ++subs[o.index];
  }
  for (const auto& [index, count] : subs) {
    const auto it = f.objects.find(object_key(index, 0));
    if (it != f.objects.end() && !it->second.sub_number) it->second.sub_number = static_cast<std::uint8_t>(count);
  }
}

}  // namespace

std::string object_key(std::uint16_t index, std::uint8_t sub_index) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key = {kHex[index >> 12], kHex[(index >> 8) & 0xF], kHex[(index >> 4) & 0xF], kHex[index & 0xF]};
  if (sub_index != 0) {
    key += "sub";
    key += kHex[sub_index >> 4];
    key += kHex[sub_index & 0xF];
  }
  return key;
}

orv_common::Result<EdsFile> parse_eds_text(std::string_view all) {
  if (all.size() > kMaxFileBytes) return std::unexpected(read_error(tr("eds.err.too_large")));
  std::optional<std::string> mended;
  if (!text::is_valid_utf8(all)) {
    mended = mend_comment_lines(all);
    if (!mended) return std::unexpected(read_error(tr("eds.err.not_utf8")));
    all = *mended;
  }
  // A NUL byte is no part of a text file; the lines around it would be read as something else.
  if (all.find('\0') != std::string_view::npos) return std::unexpected(read_error(tr("eds.err.nul_bytes")));
  // A byte-order mark would hide the first section header.
  if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);

  EdsFile f;
  Section section;
  std::map<std::uint16_t, std::uint8_t> compact;
  std::set<std::uint16_t> unreadable;
  std::set<std::string> bad_type_keys;  // records with a DataType or AccessType that names none
  std::map<std::uint16_t, std::map<std::uint8_t, std::string>> compact_names;
  std::map<std::string, ObjectList> lists;
  std::set<std::uint16_t> listed;
  std::size_t pos = 0;
  std::optional<std::string> cut_in;
  while (pos <= all.size()) {
    std::size_t nl = all.find('\n', pos);
    const bool unterminated = nl == std::string_view::npos;
    if (unterminated) nl = all.size();
    std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (unterminated && section.kind == SectionKind::Object && line.front() != '[') {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || text::trim(line.substr(eq + 1)).empty()) cut_in = section.key;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = classify(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    const std::string_view value = text::trim(line.substr(eq + 1));

    switch (section.kind) {
      case SectionKind::DeviceInfo:
        put_info(f.device_info, key, value);
        break;
      case SectionKind::FileInfo:
        put_info(f.file_info, key, value);
        break;
      case SectionKind::Comments: {
        const auto n = text::parse_u32_digits(key, 10);
        if (!n) break;
        auto it = f.comments.find(*n);
        if (it != f.comments.end()) {
          it->second = value;
        } else if (f.comments.size() < kMaxComments) {
          f.comments.emplace(*n, value);
        }
        break;
      }
      case SectionKind::ObjectList: {
        auto& list = lists[section.key];
        if (key == "SupportedObjects") {
          list.supported = parse_eds_int(value);
          break;
        }
        const auto n = text::parse_u32_digits(key, 10);
        const auto index = parse_eds_int(value);
        if (!n || !index || *index > 0xFFFF || list.entries.size() >= kMaxObjects) break;
        list.entries.insert(*n);
        listed.insert(static_cast<std::uint16_t>(*index));
        break;
      }
      case SectionKind::CompactNames: {
        const auto sub = text::parse_u32_digits(key, 10);
        if (!sub || *sub == 0 || *sub > 0xFF) break;
        auto& names = compact_names[section.index];
        if (names.size() < 0xFF || names.contains(static_cast<std::uint8_t>(*sub))) {
          names[static_cast<std::uint8_t>(*sub)] = value;
        }
        break;
      }
      case SectionKind::Object: {
        if (key == "CompactSubObj" && !section.has_sub && section.index != 0) {
          // 1..254 elements, 0 none; anything else says nothing readable of the object, which
          // is left out and said rather than taken modulo 256.
          const auto n = parse_eds_int(value);
          if (n && *n >= 1 && *n <= 254) {
            compact[section.index] = static_cast<std::uint8_t>(*n);
          } else {
            compact.erase(section.index);
            if (!n || *n != 0) unreadable.insert(section.index);
          }
        }
        if (!section.record) {
          auto it = f.objects.find(section.key);
          if (it == f.objects.end()) {
            if (f.objects.size() >= kMaxObjects) {
              if (!std::exchange(section.left_out, true)) ++f.objects_left_out;
              break;
            }
            EdsObject o;
            o.index = section.index;
            o.sub_index = section.sub_index;
            it = f.objects.emplace(section.key, std::move(o)).first;
          }
          section.record = &it->second;
        }
        apply_object_key(*section.record, section, key, value);
        // An empty value says nothing, as if the key were not there.
        if (!value.empty() && ((key == "DataType" && !(parse_eds_int(value) && is_type_code(*parse_eds_int(value)))) ||
                               (key == "AccessType" && !is_access_text(value))))
          bad_type_keys.insert(section.key);
        break;
      }
      case SectionKind::None:
      case SectionKind::Other:
        break;
    }
  }
  for (const auto index : unreadable)
    std::erase_if(f.objects, [index](const auto& o) { return o.second.index == index; });
  // A compact object's elements take its type: one whose type names none has none of them.
  for (const auto& key : bad_type_keys)
    if (const auto it = f.objects.find(key); it != f.objects.end() && it->second.sub_index == 0) compact.erase(it->second.index);
  expand_compact(f, compact, compact_names);
  find_gaps(f, lists, listed);
  check_values(f, bad_type_keys);
  // Said once, as unreadable, not also as listed without a section.
  std::erase_if(f.gaps.unlisted_objects, [&](std::uint16_t i) { return unreadable.contains(i); });
  f.gaps.unreadable_objects.assign(unreadable.begin(), unreadable.end());
  f.gaps.cut_in = std::move(cut_in);
  post_process(f);
  return f;
}

orv_common::Result<EdsFile> parse_eds(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO under an .eds name cannot hold the start-up on open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_error(orv_common::files::errno_message(errno)));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(read_error(orv_common::files::errno_message(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        read_error(S_ISDIR(st.st_mode) ? orv_common::files::errno_message(EISDIR) : tr("eds.err.not_regular")));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return std::unexpected(read_error(tr("eds.err.too_large")));
  }
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(read_error(orv_common::files::errno_message(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Files that grow or never end (a device node) stop at the limit.
    if (data.size() > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(read_error(tr("eds.err.too_large")));
    }
  }
  ::close(fd);
  return parse_eds_text(data);
}

std::optional<std::int64_t> parse_eds_value(std::string_view input, std::uint16_t code) {
  const std::string_view s = text::trim(input);
  const bool is_signed = code >= 0x02 && code <= 0x04;
  const unsigned bits = code == 0x01 ? 1 : code == 0x02 || code == 0x05 ? 8 : code == 0x03 || code == 0x06 ? 16 : 32;
  const std::int64_t umax = (std::int64_t{1} << bits) - 1;
  const std::int64_t smax = is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : umax;
  const std::int64_t smin = is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
  if (is_signed && s.starts_with('-')) {
    const auto v = parse_eds_int(s.substr(1));
    if (!v || s.substr(1).starts_with('+') || -static_cast<std::int64_t>(*v) < smin) return std::nullopt;
    return -static_cast<std::int64_t>(*v);
  }
  const auto v = parse_eds_int(s);
  if (!v || *v > umax) return std::nullopt;
  const auto n = static_cast<std::int64_t>(*v);
  // Hexadecimal is the bit pattern; a decimal past the signed maximum is no value of the type.
  if (n > smax) {
    if (s.find_first_not_of("+0123456789") == std::string_view::npos) return std::nullopt;
    return n - (umax + 1);
  }
  return n;
}

std::optional<std::uint32_t> parse_eds_int(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  if (s.starts_with("0x") || s.starts_with("0X")) return text::parse_u32_digits(s.substr(2), 16);
  if (s.front() == '$') return std::nullopt;
  if (auto v = text::parse_u32_digits(s, 10)) return v;
  return text::parse_u32_digits(s, 16);
}

namespace {

// Length of "$NODEID" in any case at the start of `t` (U+0131, dotless i, upper-cases to "I"
// as well), or 0.
std::size_t node_id_word_at(std::string_view t) {
  static constexpr std::string_view kWord = "$NODEID";
  std::size_t i = 0;
  std::size_t matched = 0;
  while (matched < kWord.size() && i < t.size()) {
    char c = t[i];
    std::size_t len = 1;
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (t.substr(i).starts_with("\xC4\xB1")) {
      c = 'I';
      len = 2;
    }
    if (c != kWord[matched]) break;
    ++matched;
    i += len;
  }
  return matched == kWord.size() ? i : 0;
}

}  // namespace

std::uint32_t eval_node_id_expr(std::string_view input, std::uint8_t node_id) {
  const std::string_view t = text::trim(input);
  const std::uint32_t n = node_id;
  const std::size_t word = node_id_word_at(t);
  if (word == 0) {
    // Number first: "0x180+$NODEID", as several published files write it.
    const std::size_t dollar = t.rfind('$');
    if (dollar != std::string_view::npos && node_id_word_at(t.substr(dollar)) == t.size() - dollar) {
      const std::string_view left = text::trim(t.substr(0, dollar));
      if (left.size() > 1 && left.back() == '+') {
        if (const auto v = parse_eds_int(left.substr(0, left.size() - 1))) return n + *v;
      }
    }
    return parse_eds_int(t).value_or(0);
  }

  const std::string_view rest = text::trim(t.substr(word));
  if (rest.starts_with('+')) {
    const auto v = parse_eds_int(rest.substr(1));
    return v ? n + *v : n;
  }
  if (rest.starts_with('-')) {
    const auto v = parse_eds_int(rest.substr(1));
    if (!v) return n;
    return *v >= n ? 0 : n - *v;
  }
  return n;
}

}  // namespace eds
