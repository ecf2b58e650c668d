// The door itself may call the link (never compiled: the check's fixture).
void App::send_sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) {
  conn.link->sdo_write(node, index, sub, size, value);
}
