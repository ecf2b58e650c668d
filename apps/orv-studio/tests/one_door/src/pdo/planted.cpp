// A send planted beside the door (never compiled: the check's fixture).
void App::planted(std::uint8_t node) {
  send_sdo_write(node, 0x1400, 1, 4, 0x80000201);
  conn.link->send_can_batch(std::span(&frame, 1));
}
