// An EDS text through the studio's own load (the picker's message): the reader, the dictionary
// model, the default PDOs, the library entry and the status line; then a TPDO frame of each default
// PDO through the receiving path. A partial load never reads "[OK]", the rows are in order once.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "app.hpp"
#include "eds/model.hpp"
#include "fuzz_studio.hpp"
#include "orv_common/i18n.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    i18n::set_locale("en");
    return "/tmp/fuzz-eds-studio-" + std::to_string(::getpid()) + ".eds";
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  fuzz::Studio studio;
  auto& app = studio.app;
  auto& now = studio.now;
  app.update(Message::LoadEdsFile{path});

  const auto parsed = eds::parse_eds_text(text);
  if (parsed && eds::has_objects(*parsed) && eds::describe_gaps(*parsed) && app.shell.status_text.starts_with("[OK]"))
    std::abort();
  const auto& rows = app.dict.od_entries;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (std::pair(rows[i - 1].index, rows[i - 1].sub_index) >= std::pair(rows[i].index, rows[i].sub_index)) std::abort();

  // The loaded file's own TPDOs, as its node sends them.
  app.conn.port = PortState::connected("/dev/fuzz");
  data::NodeInfo node;
  node.node_id = 1;
  node.state = data::NodeState::Operational;
  app.dict.nodes.push_back(node);
  app.update(Message::SelectNode{NodeTarget::known(1)});
  std::vector<canopen_gateway_sdk_codec::RawCanFrame> frames;
  for (const auto& p : app.dict.pdo_configs) {
    if (p.kind != data::PdoKind::TPDO) continue;
    canopen_gateway_sdk_codec::RawCanFrame f;
    f.id = p.cob_id & 0x7FF;
    f.len = static_cast<std::uint8_t>(size % 9);
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = i < size ? data[i] : 0;
    frames.push_back(f);
  }
  app.on_received_frames(frames, 0, std::nullopt);
  now += std::chrono::seconds(1);
  app.update(Message::Tick{});
  return 0;
}
