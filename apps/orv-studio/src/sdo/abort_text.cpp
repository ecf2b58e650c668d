/*
 * Turns an SDO abort code into one translated sentence for the user. A switch maps the code to a
 * translation key, and abort_meaning puts the translated meaning and the code in hex into a second
 * translated text.
 */
#include "sdo/abort_text.hpp"

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace sdo {

namespace {

// Matches all 32 bits, so a near miss such as 0x06090033 gets nullptr. The caller takes nullptr as
// "no known meaning", so a new code needs a case here and a text under its key.
const char* meaning_key(std::uint32_t code) {
  switch (code) {
    case 0x05030000: return "sdo_abort.toggle";
    case 0x05040000: return "sdo_abort.timeout";
    case 0x05040001: return "sdo_abort.command";
    case 0x05040005: return "sdo_abort.out_of_memory";
    case 0x06010000: return "sdo_abort.unsupported_access";
    case 0x06010001: return "sdo_abort.write_only";
    case 0x06010002: return "sdo_abort.read_only";
    case 0x06020000: return "sdo_abort.no_object";
    case 0x06040041: return "sdo_abort.not_mappable";
    case 0x06040042: return "sdo_abort.pdo_length";
    case 0x06040043: return "sdo_abort.incompatible";
    case 0x06040047: return "sdo_abort.internal_incompatible";
    case 0x06060000: return "sdo_abort.hardware";
    case 0x06070010: return "sdo_abort.length";
    case 0x06070012: return "sdo_abort.length_high";
    case 0x06070013: return "sdo_abort.length_low";
    case 0x06090011: return "sdo_abort.no_sub";
    case 0x06090030: return "sdo_abort.range";
    case 0x06090031: return "sdo_abort.too_high";
    case 0x06090032: return "sdo_abort.too_low";
    case 0x06090036: return "sdo_abort.max_below_min";
    case 0x08000000: return "sdo_abort.general";
    case 0x08000020: return "sdo_abort.cannot_store";
    case 0x08000021: return "sdo_abort.local_control";
    case 0x08000022: return "sdo_abort.device_state";
    case 0x08000023: return "sdo_abort.no_dictionary";
    default: return nullptr;
  }
}

}  // namespace

std::string abort_meaning(std::uint32_t code) {
  // Padded to eight digits: 0x05030000 reads "05030000", not "5030000".
  const auto hex = fmt::format("{:08X}", code);
  // The meaning is translated first, then placed in the surrounding sentence, which has its own
  // translation.
  if (const char* key = meaning_key(code)) return tr("sdo_abort.known", {{"meaning", tr(key)}, {"code", hex}});
  return tr("sdo_abort.unknown", {{"code", hex}});
}

}  // namespace sdo
