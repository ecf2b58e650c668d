#pragma once
// A dictionary entry for the sidebar's tests, with its category taken from the index.

#include <cstdint>
#include <string>

#include "data/od.hpp"

inline data::OdEntry od_entry(std::uint16_t index, std::uint8_t sub, std::string name = "Row",
                              data::AccessType access = data::AccessType::Rw,
                              data::DataType type = data::DataType::UNSIGNED16, std::string value = "0") {
  data::OdEntry e;
  e.index = index;
  e.sub_index = sub;
  e.name = std::move(name);
  e.access = access;
  e.data_type = type;
  e.default_value = std::move(value);
  e.category = data::category_of(index);
  return e;
}
