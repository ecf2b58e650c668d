#pragma once
// The part of the serial link that the shell uses, behind a small interface so that update-loop
// tests run with a fake. The serial link manager's handle stands behind it in the program.

#include <cstdint>
#include <memory>

class BusLink {
 public:
  virtual ~BusLink() = default;
  /// Takes the client out of its slot and asks its I/O task to close; nothing without a client.
  virtual void close() = 0;
  /// Writes a gateway object (frame 0x30); the answer comes back as a bus event.
  virtual void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) = 0;
};

/// A link that never opens: every call does nothing.
class ClosedLink final : public BusLink {
 public:
  void close() override {}
  void gateway_od_write(std::uint16_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
};

#include "serial/serial_link.hpp"

/// The serial link manager's handle behind BusLink.
class SerialBusLink final : public BusLink {
 public:
  explicit SerialBusLink(serial::SerialLink link) : link_(std::move(link)) {}
  void close() override { link_.close(); }
  void gateway_od_write(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint32_t value) override {
    link_.gateway_od_write(index, sub, size, value);
  }
  serial::SerialLink& handle() { return link_; }

 private:
  serial::SerialLink link_;
};
