/*
 * Builds the JSON objects for command results and for the event lines. Each output struct is plain
 * data whose `to_json` adds its members one by one, and because `Json` is an ordered type, the
 * order of these assignments is the order in the output. Optional values follow two conventions:
 * some are written as null so that the key is always there, others are left out. `compact` or
 * `pretty` then turns the object into text.
 */
#include "json.hpp"

#include <fmt/format.h>

#include "orv_maintain/model/actions.hpp"

namespace orv_maintain_cli::json {

namespace {

using orv_maintain::model::DeviceStatus;

// Four digits are a minimum, not a limit: 0x1A becomes "0x001A" and 0x12345 stays "0x12345".
std::string product_text(std::uint32_t product) { return fmt::format("0x{:04X}", product); }

// For members whose key has to appear even without a value.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Json InterfacesOutput::to_json() const {
  Json j = Json::object();
  // Set before the loop so that an empty list gives [] and not a missing key; the other lists here
  // do the same.
  j["interfaces"] = Json::array();
  for (const auto& name : interfaces) j["interfaces"].push_back(name);
  return j;
}

Json FirmwareJson::to_json() const {
  Json j = Json::object();
  j["product"] = product_text(product);
  j["version"] = version;
  j["size"] = size;
  j["path"] = path;
  return j;
}

Json FirmwareListOutput::to_json() const {
  Json j = Json::object();
  j["firmware_dir"] = firmware_dir;
  j["firmwares"] = Json::array();
  for (const auto& f : firmwares) j["firmwares"].push_back(f.to_json());
  return j;
}

Json FirmwareFetchOutput::to_json() const {
  Json j = Json::object();
  j["manifest_url"] = manifest_url;
  j["downloaded"] = downloaded;
  j["skipped"] = skipped;
  j["failed"] = Json::array();
  for (const auto& f : failed) j["failed"].push_back(f);
  return j;
}

const char* status_name(const DeviceStatus& status) {
  // Indexed by the variant's tag, so the order has to follow the alternatives of `DeviceStatus`:
  // tag 2 is "updatable", tag 3 "up_to_date". A tag past the end reads as "online".
  static constexpr const char* kNames[] = {"connecting", "online",    "updatable", "up_to_date", "updating",
                                           "verifying",  "upgrading", "completed", "failed"};
  const auto tag = status.tag();
  return tag < std::size(kNames) ? kNames[tag] : "online";
}

const char* state_name(std::uint8_t state) {
  // The position is the upgrade state number: 4 gives "writing", and 9, the first past the end,
  // gives "unknown".
  static constexpr const char* kNames[] = {"disconnected", "discovering", "connecting", "idle",  "writing",
                                           "verifying",    "upgrading",   "completed",  "error"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

DeviceJson DeviceJson::from_ui(const orv_maintain::model::DeviceUi& row) {
  DeviceJson d;
  d.uuid = row.uuid;
  d.node_id = row.node_id;
  d.product_id = row.product_id;
  d.version = row.version_text;
  d.can_id = row.can_id;
  d.can_baudrate = row.can_baudrate;
  d.control_protocol = row.protocol;
  // Copied only when the row has a firmware to offer; otherwise the member stays empty and
  // `to_json` drops the key.
  if (row.available_firmware) {
    d.available_firmware =
        FirmwareJson{row.available_firmware->product, row.available_firmware->version, row.available_firmware->size, ""};
  }
  d.status = status_name(row.status);
  return d;
}

Json DeviceJson::to_json() const {
  Json j = Json::object();
  j["uuid"] = orv_maintain::model::uuid_text(uuid);
  // Null, not a missing key, stands for a device without a node id, as for the three settings
  // below.
  j["node_id"] = node_id ? Json(static_cast<unsigned>(*node_id)) : Json(nullptr);
  j["product_id"] = product_text(product_id);
  j["version"] = version;
  j["can_id"] = or_null(can_id);
  j["can_baudrate"] = or_null(can_baudrate);
  j["control_protocol"] = or_null(control_protocol);
  if (available_firmware) j["available_firmware"] = available_firmware->to_json();
  j["status"] = status;
  return j;
}

Json ScanOutput::to_json() const {
  Json j = Json::object();
  j["interface"] = interface;
  j["firmware_dir"] = firmware_dir;
  j["firmware_count"] = firmware_count;
  j["devices"] = Json::array();
  for (const auto& d : devices) j["devices"].push_back(d.to_json());
  return j;
}

// Shared by several kinds of result, hence the optional members. An empty `written` list still
// prints as [], while an absent one leaves no key.
Json ResultOutput::to_json() const {
  Json j = Json::object();
  if (uuid) j["uuid"] = orv_maintain::model::uuid_text(*uuid);
  j["ok"] = ok;
  if (written) {
    j["written"] = Json::array();
    for (const auto& w : *written) j["written"].push_back(w);
  }
  if (error) j["error"] = *error;
  return j;
}

Json SettingsOutput::to_json() const {
  Json j = Json::object();
  j["uuid"] = orv_maintain::model::uuid_text(uuid);
  j["can_id"] = or_null(can_id);
  j["can_baudrate"] = or_null(can_baudrate);
  j["control_protocol"] = or_null(control_protocol);
  return j;
}

Json UpdateSummary::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["updated"] = updated;
  j["failed"] = failed;
  // The counts are written in either case, so a failed run still tells how many devices were
  // updated.
  if (error) j["error"] = *error;
  return j;
}

Json ErrorOutput::to_json() const {
  Json j = Json::object();
  j["error"] = error;
  return j;
}

// The factories set only the members that belong to their event; whatever they leave empty does
// not show up in the line.
NdEvent NdEvent::log(std::string message) {
  NdEvent e;
  e.event = "log";
  e.message = std::move(message);
  return e;
}

NdEvent NdEvent::device_added(std::uint32_t uuid) {
  NdEvent e;
  e.event = "device_added";
  e.uuid = uuid;
  return e;
}

NdEvent NdEvent::device_updated(std::uint32_t uuid) {
  NdEvent e;
  e.event = "device_updated";
  e.uuid = uuid;
  return e;
}

NdEvent NdEvent::device_removed(std::uint32_t uuid, std::string reason) {
  NdEvent e;
  e.event = "device_removed";
  e.uuid = uuid;
  // The reason goes out under "message", not "error", so a removal does not read as a failure.
  e.message = std::move(reason);
  return e;
}

NdEvent NdEvent::progress(std::uint32_t uuid, std::uint8_t state, double percent, std::optional<std::string> error) {
  NdEvent e;
  e.event = "progress";
  e.uuid = uuid;
  // The state number is replaced by its name here, so the event already holds the text that is
  // printed.
  e.state = state_name(state);
  e.percent = percent;
  e.error = std::move(error);
  return e;
}

NdEvent NdEvent::update_done(std::uint32_t uuid, bool ok, std::optional<std::string> error) {
  NdEvent e;
  e.event = "update_done";
  e.uuid = uuid;
  e.ok = ok;
  e.error = std::move(error);
  return e;
}

// The tests ask whether a value is present, not what it is, so `ok` = false and `percent` = 0 are
// still written.
Json NdEvent::to_json() const {
  Json j = Json::object();
  j["event"] = event;
  if (uuid) j["uuid"] = orv_maintain::model::uuid_text(*uuid);
  if (state) j["state"] = *state;
  if (percent) j["percent"] = *percent;
  if (ok) j["ok"] = *ok;
  if (error) j["error"] = *error;
  if (message) j["message"] = *message;
  return j;
}

}  // namespace orv_maintain_cli::json
