/*
 * Turns CLI11's exceptions into exit statuses and supplies a range check for numeric options.
 */
#include "options.hpp"

#include <fmt/format.h>

#include "gateway/port_link.hpp"

namespace sim::cli {

std::optional<int> parse_options(CLI::App& app, const char* name, int argc, char** argv) {
  app.get_formatter()->column_width(26);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first.
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(name, e.what());
  }
  return std::nullopt;
}

CLI::Validator whole_number(int base, long min, long max) {
  // Limits above 9 read as hexadecimal in base 0: 0 and 127 give "0 to 0x7F", in base 10 "0 to
  // 127".
  const auto shown = [base](long v) { return base == 0 && v > 9 ? fmt::format("0x{:X}", v) : std::to_string(v); };
  const std::string range = fmt::format("{} to {}", shown(min), shown(max));
  return CLI::Validator(
      [base, min, max, range](std::string& text) -> std::string {
        const long v = option_number(text.c_str(), base);
        if (!text.empty() && v >= min && v <= max) return {};
        return fmt::format("takes {}, not '{}'", range, text);
      },
      "", "N");
}

}  // namespace sim::cli
