// The per-node dictionary model: target switches with parked states, EDS loads, default modes.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eds/reader.hpp"
#include "support/app_fixture.hpp"

namespace {

using data::OperationMode;

// A minimal EDS with two placeholders, which write_eds fills in. It describes no PDO, so the "8
// PDOs" that the load messages report for files made from it do not come from sections in the
// text.
constexpr const char* kEds =
    "[DeviceInfo]\nVendorNumber=0x1\nProductNumber=0x{product}\n"
    "[MandatoryObjects]\nSupportedObjects=2\n1=0x1000\n2=0x6060\n"
    "[1000]\nParameterName=Device type\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x20192\n"
    "[6060]\nParameterName=Modes of operation\nDataType=0x0002\nAccessType=rw\nDefaultValue={mode}\n";

// The fixture keeps one app_ per test, along with the captured log_ and err_ text and the
// directory root_, so a test can go through several loads and target switches and then look at the
// state left behind.
class NodeModelTest : public AppFixture {
 protected:
  // product goes in after a literal 0x, so "402" gives ProductNumber=0x402 and "0" gives a product
  // number of zero. mode is inserted as it stands.
  std::filesystem::path write_eds(const std::string& name, const std::string& product, const std::string& mode) {
    std::string text = kEds;
    // The lengths 9 and 6 are those of "{product}" and "{mode}" with their braces. They must
    // change with the placeholder names, or part of a placeholder stays in the file.
    text.replace(text.find("{product}"), 9, product);
    text.replace(text.find("{mode}"), 6, mode);
    const auto path = root_ / name;
    // The stream is a temporary, so it is closed at the end of this statement and the text is on
    // disk before the caller loads the path.
    std::ofstream(path) << text;
    return path;
  }
};

// Changes entries, PDOs and drive panel on node 3, goes to node 5 to see defaults there, then
// returns to see every change again. Each field is given a value that differs from the reset one,
// so a field left out of parking shows up as a failure.
TEST_F(NodeModelTest, SwitchingAwayAndBackRestoresTheNode) {
  connect_with_target(0);
  app_.pdo_bus.auto_synced = {3, 5};  // their PDO setup is decided: the switch's own texts come last
  app_.load_eds_file(write_eds("drive.eds", "402", "1"));
  app_.select_target(NodeTarget::known(3));
  // Stops the test here if the load failed, since the lines below index the first entry directly.
  ASSERT_EQ(app_.dict.od_entries.size(), 2u);
  // The same number as the file's default, 0x20192 = 131474, but written in decimal. The
  // comparison is on text, so it still tells a restored entry from a reset one.
  app_.dict.od_entries[0].default_value = "131474";
  app_.dict.pdo_configs.at(0).enabled = !app_.dict.pdo_configs.at(0).enabled;
  app_.drive_panel.selected_mode = OperationMode::CSP;
  app_.drive_panel.mode_picker_dirty = true;
  app_.dict.supported_modes = 0x85;
  // Copied after the enabled flag was flipped, so the later comparison covers that edit and the
  // rest of the PDO table.
  const auto pdos = app_.dict.pdo_configs;

  app_.select_target(NodeTarget::known(5));
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "0x20192") << "node 5 starts from the defaults";
  // The template was written with mode 1, which is profile position, so the picker follows the
  // file again and drops node 3's CSP.
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PP);
  EXPECT_FALSE(app_.dict.supported_modes);
  EXPECT_EQ(log_.back(), "[INFO] Target node switched → #5 (node state reset)");

  app_.select_target(NodeTarget::known(3));
  EXPECT_EQ(app_.dict.od_entries[0].default_value, "131474");
  EXPECT_EQ(app_.dict.pdo_configs, pdos);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::CSP);
  EXPECT_TRUE(app_.drive_panel.mode_picker_dirty);
  EXPECT_EQ(app_.dict.supported_modes, 0x85u);
  EXPECT_EQ(log_.back(), "[INFO] Target node switched → #3 (node state restored)");
  EXPECT_EQ(app_.shell.status_text, "Target node switched: #3 (node state refreshed)");
  // Leaving node 5 parks it too, although nothing was edited there.
  EXPECT_TRUE(app_.dict.parked_states.contains(5));
}

// A parked state carries the name of the EDS it was made under. When that name no longer matches
// the loaded file, the state must not be restored, since its entries may not fit the present
// dictionary.
TEST_F(NodeModelTest, AStaleParkedStateIsDiscarded) {
  app_.load_eds_file(write_eds("drive.eds", "402", "1"));
  app_.select_target(NodeTarget::known(3));
  app_.select_target(NodeTarget::known(5));
  // Renaming the parked copy stands in for a file change between the two visits to node 3, while
  // the loaded EDS stays drive.eds.
  app_.dict.parked_states.at(3).eds_name = "old.eds";
  app_.select_target(NodeTarget::known(3));
  EXPECT_EQ(log_with("[INFO] Node #3 state from old.eds discarded (structure changed) — reset to drive.eds defaults").size(), 1u);
  // The mismatched state is removed, not left for a later switch to find. The switch then ends
  // with the ordinary reset text.
  EXPECT_FALSE(app_.dict.parked_states.contains(3));
  EXPECT_EQ(log_.back(), "[INFO] Target node switched → #3 (node state reset)");
}

TEST_F(NodeModelTest, SelectingTheSameNodeOnlyChangesTheLabel) {
  app_.select_target(NodeTarget::known(3));
  // A single handmade entry acts as a marker: a reset or a restore would replace the list, so its
  // size shows that neither ran.
  app_.dict.od_entries = {row(0x1000, 0, data::DataType::UNSIGNED32)};
  // known(3) and online(3) are different targets with the same node number. The number decides
  // whether state is parked, so this changes the target and the status text and parks nothing.
  app_.select_target(NodeTarget::online(3));
  EXPECT_EQ(app_.dict.target, NodeTarget::online(3));
  EXPECT_EQ(app_.shell.status_text, "NMT target: 💡 #3");
  EXPECT_TRUE(app_.dict.parked_states.empty());
  EXPECT_EQ(app_.dict.od_entries.size(), 1u);
}

TEST_F(NodeModelTest, LoadingTheSameFileTwiceEntersTheLibraryOnce) {
  const auto path = write_eds("drive.eds", "402", "1");
  app_.load_eds_file(path);
  app_.load_eds_file(path);
  EXPECT_EQ(app_.dict.eds_library.entries.size(), 1u);
  EXPECT_EQ(app_.shell.status_text, "[OK] EDS loaded: drive.eds · 2 objects, 8 PDOs");
  // A product number of zero keeps the file out of the library, with a warning on the error
  // stream, but the file still becomes the loaded dictionary, as the eds_name check at the end
  // shows.
  app_.load_eds_file(write_eds("noid.eds", "0", "1"));
  EXPECT_EQ(app_.dict.eds_library.entries.size(), 1u) << "no product code: not a library entry";
  EXPECT_NE(err_.str().find("[WARN] EDS library skips noid.eds"), std::string::npos);

  app_.load_eds_file(root_ / "missing.eds");
  EXPECT_TRUE(app_.shell.status_text.starts_with("[ERR] EDS parse failed: ")) << app_.shell.status_text;
  EXPECT_EQ(app_.dict.eds_name, "noid.eds") << "a failed load changes nothing";
}

// A file past the reader's object limit was loaded in part and reported "[OK] EDS loaded".
TEST_F(NodeModelTest, AFileReadInPartIsSaidToBeSo) {
  std::string text = "[DeviceInfo]\nVendorNumber=0x1\nProductNumber=0x402\n";
  // Gives every object its own index and subindex. Subindexes run from 1 to 0xFF, then the index
  // goes up: i=254 is 2000subFF, i=255 is 2001sub1. With the limit at 65536 there are 65539
  // sections, the last being 2101sub4, and exactly three are too many.
  for (std::size_t i = 0; i < eds::kMaxObjects + 3; ++i)
    text += fmt::format("[{:X}sub{:X}]\nParameterName=x\nDataType=0x0007\n", 0x2000 + i / 255, 1 + i % 255);
  const auto path = root_ / "big.eds";
  std::ofstream(path) << text;
  app_.load_eds_file(path);
  EXPECT_EQ(app_.shell.status_text,
            fmt::format("[WARN] EDS loaded in part: big.eds · {} objects, 8 PDOs; 3 objects past the limit of 65536 "
                        "were left out",
                        app_.dict.od_entries.size()));
  // The partial load must be logged once as a warning and must not also log the success line.
  EXPECT_EQ(log_with("[WARN] EDS loaded in part: big.eds").size(), 1u);
  EXPECT_TRUE(log_with("[OK] EDS loaded").empty());
}

// Loads that were not whole read "[OK]": a file cut to half its bytes ("87 objects" of 190), and an
// empty file or an XML description picked with "All files" ("0 objects", the dictionary emptied).
TEST_F(NodeModelTest, ALoadThatIsNotWholeIsNeverOk) {
  std::ostringstream resource;
  // Read in binary so the text has the file's exact bytes. The half file below is cut by byte
  // count from this string.
  resource << std::ifstream(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds", std::ios::binary).rdbuf();
  const std::string whole = resource.str();
  const auto write = [&](const char* name, std::string_view text) {
    const auto path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  };

  app_.update(Message::LoadEdsFile{write("CiA402.eds", whole)});
  EXPECT_TRUE(app_.shell.status_text.starts_with("[OK] EDS loaded: CiA402.eds · ")) << app_.shell.status_text;
  // Kept for two comparisons: the cut file must give fewer entries, and the refused files must
  // leave exactly these.
  const auto full = app_.dict.od_entries;

  // The first half still holds lists naming objects whose sections were cut off. That mismatch is
  // how the reader can tell that something is missing and name the indexes.
  app_.update(Message::LoadEdsFile{write("half.eds", whole.substr(0, whole.size() / 2))});
  EXPECT_TRUE(app_.shell.status_text.starts_with(fmt::format(
      "[WARN] EDS loaded in part: half.eds · {} objects, 8 PDOs; missing from the file: ", app_.dict.od_entries.size())))
      << app_.shell.status_text;
  EXPECT_NE(app_.shell.status_text.find(" listed objects (0x"), std::string::npos) << app_.shell.status_text;
  EXPECT_LT(app_.dict.od_entries.size(), full.size());
  EXPECT_TRUE(app_.shell.status_held);
  EXPECT_TRUE(log_with("[OK] EDS loaded: half.eds").empty());

  // Loads the whole file again, because the half file replaced the dictionary and the refused
  // loads are compared with the full one.
  app_.update(Message::LoadEdsFile{write("CiA402.eds", whole)});
  // Three ways to have no object section: no text at all, XML instead of sections, and a
  // well-formed sectioned file with a [DeviceInfo] but no object. All must end in the same error.
  const std::pair<const char*, std::string> refused[] = {
      {"empty.eds", ""},
      {"drive.xdd",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ISO15745ProfileContainer>\n<ProfileBody>\n"
       "<CANopenObjectList><CANopenObject index=\"1000\" name=\"Device type\"/></CANopenObjectList>\n"
       "</ProfileBody>\n</ISO15745ProfileContainer>\n"},
      {"notes.txt", "[FileInfo]\nFileName=notes\n[DeviceInfo]\nVendorName=x\n"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    app_.update(Message::LoadEdsFile{write(name, text)});
    EXPECT_EQ(app_.shell.status_text, "[ERR] EDS parse failed: no object sections found (not an EDS file?)");
    EXPECT_EQ(app_.dict.eds_name, "CiA402.eds") << "the dictionary is kept";
    EXPECT_EQ(app_.dict.od_entries, full);
  }
}

// Records whose values are none of their kind loaded silently as "[OK]": they are left out, and the
// load says which and why, as it does for a cut file.
TEST_F(NodeModelTest, ALoadLeavesOutRecordsWithValuesOfNoKindAndSaysWhich) {
  std::ostringstream resource;
  resource << std::ifstream(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds", std::ios::binary).rdbuf();
  const auto path = root_ / "odd.eds";
  // Appends four objects to a good file, three with one fault each. 0x0006 is UNSIGNED16, so 70000
  // is over its maximum of 65535; 0x4242 is no data type; a low limit of 100 is above a high limit
  // of 10. 2F03 has no fault and shows that its neighbours do not take it down with them.
  std::ofstream(path, std::ios::binary)
      << resource.str() << "\n[2F00]\nParameterName=Limits\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\n"
                           "LowLimit=100\nHighLimit=10\nDefaultValue=50\n"
                           "[2F01]\nParameterName=Wide\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\nDefaultValue=70000\n"
                           "[2F02]\nParameterName=Typeless\nObjectType=0x7\nDataType=0x4242\nAccessType=rw\nDefaultValue=0\n"
                           "[2F03]\nParameterName=Fine\nObjectType=0x7\nDataType=0x0006\nAccessType=rw\nDefaultValue=7\n";
  app_.update(Message::LoadEdsFile{path.string()});
  // The whole text is compared, so it also shows that the sample file itself adds no omission. The
  // reasons come grouped by kind of fault, not in file order.
  EXPECT_EQ(app_.shell.status_text,
            fmt::format("[WARN] EDS loaded in part: odd.eds · {} objects, 8 PDOs; missing from the file: 1 objects whose "
                        "DataType or AccessType names none (0x2F02); 1 objects whose LowLimit is above their HighLimit "
                        "(0x2F00); 1 objects whose DefaultValue is no value of their type (0x2F01)",
                        app_.dict.od_entries.size()));
  EXPECT_TRUE(app_.shell.status_held);
  for (const std::uint16_t index : {0x2F00, 0x2F01, 0x2F02})
    EXPECT_FALSE(data::find_entry(app_.dict.od_entries, index, 0)) << std::hex << index;
  EXPECT_TRUE(data::find_entry(app_.dict.od_entries, 0x2F03, 0));
  EXPECT_TRUE(log_with("[OK] EDS loaded: odd.eds").empty());
}

TEST_F(NodeModelTest, NodesHeardAreListedInOrderOnce) {
  // Node 12 is added before 9 is heard, so 9 has to be inserted between 3 and 12; appending it
  // would break the order.
  connect_with_target(3);
  data::NodeInfo twelve;
  twelve.node_id = 12;
  app_.dict.nodes.push_back(twelve);
  app_.on_node_seen(9);
  // Node 0 is the broadcast address in CANopen and not a device, so it must not enter the list.
  app_.on_node_seen(0);
  app_.on_node_seen(9);
  std::vector<std::uint8_t> ids;
  for (const auto& n : app_.dict.nodes) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{3, 9, 12}));
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "[EVT] Heartbeat found node #9 → added to target list"), 1);
}

TEST_F(NodeModelTest, TheStartModelIsBuiltForTheEdsDeviceNode) {
  const auto eds = eds::parse_eds(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
  ASSERT_TRUE(eds);
  const auto [nodes, model] = App::build_node_model(*eds, "CiA402.eds");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id, 1);
  // Matched on kind as well as number, because an RPDO can have number 1 too.
  const auto tpdo1 = std::find_if(model.pdo_configs.begin(), model.pdo_configs.end(),
                                  [](const data::PdoConfig& p) { return p.kind == data::PdoKind::TPDO && p.number == 1; });
  ASSERT_NE(tpdo1, model.pdo_configs.end());
  EXPECT_EQ(tpdo1->cob_id, 0x181u) << "$NODEID is node 1";
}

TEST_F(NodeModelTest, ANewModelSetsTheScopeChannelsAtOnce) {
  const auto eds = eds::parse_eds(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
  ASSERT_TRUE(eds);
  const auto [nodes, model] = App::build_node_model(*eds, "CiA402.eds");
  app_.apply_eds_defaults(1, model);
  // The expected channels come from a separate scope synced with the same model. The test never
  // syncs app_.scope itself, so a match means apply_eds_defaults did it.
  auto want = scope::Scope::create();
  want.sync_channels(model.pdo_configs);
  // Without this, two empty channel lists would agree and the test would pass without checking
  // anything.
  ASSERT_FALSE(want.channels.empty()) << "the sample EDS maps objects into enabled TPDOs";
  ASSERT_EQ(app_.scope.channels.size(), want.channels.size());
  for (std::size_t i = 0; i < want.channels.size(); ++i) EXPECT_EQ(app_.scope.channels[i].index, want.channels[i].index);
}

// An EDS load changes the description only: the PDOs the device sent stay as it sent them (a TPDO
// the file does not describe among them); those it never confirmed follow the file.
TEST_F(NodeModelTest, AnEdsLoadKeepsThePdosTheDeviceSentAndTakesTheRestFromTheFile) {
  const auto path = std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds";
  app_.load_eds_file(path);
  app_.select_target(NodeTarget::known(1));
  // Looks the row up afresh at each call. A load can replace the PDO table, so an iterator kept
  // from before it must not be used afterwards.
  const auto row_of = [&](std::uint16_t comm) {
    return std::find_if(app_.dict.pdo_configs.begin(), app_.dict.pdo_configs.end(),
                        [&](const data::PdoConfig& p) { return p.comm_index == comm; });
  };
  ASSERT_NE(row_of(0x1800), app_.dict.pdo_configs.end());
  ASSERT_NE(row_of(0x1801), app_.dict.pdo_configs.end());
  // A copy of the file's version, taken before the timer of this row is changed below.
  const auto file_tpdo2 = *row_of(0x1801);
  // Differs from the file in COB-ID and mapping, so keeping the device's version and taking the
  // file's cannot be confused.
  auto sent = *row_of(0x1800);
  sent.cob_id = 0x1A1;
  sent.mappings = {{"Position actual value", 0x6064, 0, data::DataType::INTEGER32, 32}};
  // Communication and mapping indexes are the TPDO bases plus number minus one: 0x1800 + 8 =
  // 0x1808 and 0x1A00 + 8 = 0x1A08. It goes into the device image but not into the table, so its
  // row after the load can come only from the image.
  auto beyond = sent;  // TPDO9: in no file
  beyond.number = 9;
  beyond.comm_index = 0x1808;
  beyond.mapping_index = 0x1A08;
  auto& image = app_.device_image(1);
  image.pdo_read(sent, app_.now());
  image.pdo_read(beyond, app_.now());
  *row_of(0x1800) = sent;
  // Changed in the table without a pdo_read, so the image holds no record of it and the load puts
  // the file's row back.
  row_of(0x1801)->event_timer_ms = 77;  // never confirmed by the device
  const auto before = image.pdos();

  app_.load_eds_file(path);
  ASSERT_NE(row_of(0x1800), app_.dict.pdo_configs.end());
  EXPECT_EQ(*row_of(0x1800), sent);
  EXPECT_EQ(*row_of(0x1801), file_tpdo2);
  ASSERT_NE(row_of(0x1808), app_.dict.pdo_configs.end());
  EXPECT_EQ(*row_of(0x1808), beyond);
  EXPECT_EQ(app_.device_image_of(1)->pdos(), before) << "a description reaches no record of the device's";
}

TEST_F(NodeModelTest, DefaultModeFromTheEds) {
  // "0x8" shows that hex text is read as well as decimal. Numbers that match no offered mode, such
  // as 5, 11 and -1, and text that is no number give NONE.
  const std::pair<const char*, OperationMode> cases[] = {
      {"5", OperationMode::NONE}, {"11", OperationMode::NONE}, {"-1", OperationMode::NONE},
      {"abc", OperationMode::NONE}, {"0x8", OperationMode::CSP}, {"3", OperationMode::PV}};
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(App::default_mode_from_eds({row(0x6060, 0, data::DataType::INTEGER8, data::AccessType::Rw, text)}), mode);
  }
  // With no 0x6060 entry there is nothing to read, and the result is NONE as well.
  EXPECT_EQ(App::default_mode_from_eds({}), OperationMode::NONE);
}

}  // namespace

// A 64-bit object in a default mapping was typed UNSIGNED32: shown "(U32)", plotted and logged from
// its first four bytes with the next four OR-ed in.
TEST_F(NodeModelTest, ASixtyFourBitObjectInADefaultMappingIsNoThirtyTwoBitNumber) {
  const auto path = root_ / "wide.eds";
  // A mapping value packs index, subindex and bit length: 0x20000040 is 0x2000, subindex 0, 0x40 =
  // 64 bits, and 0x60640020 is 0x6064, subindex 0, 32 bits. TPDO1 carries the wide object and
  // TPDO2 an ordinary one for comparison.
  std::ofstream(path) << "[DeviceInfo]\nVendorNumber=0x1\nProductNumber=0x402\n"
                         "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nDefaultValue=$NODEID+0x180\n"
                         "[1A00]\nParameterName=Count\nDataType=0x0005\nDefaultValue=1\n"
                         "[1A00sub1]\nParameterName=Entry 1\nDataType=0x0007\nDefaultValue=0x20000040\n"
                         "[1801sub1]\nParameterName=COB-ID\nDataType=0x0007\nDefaultValue=$NODEID+0x280\n"
                         "[1A01]\nParameterName=Count\nDataType=0x0005\nDefaultValue=1\n"
                         "[1A01sub1]\nParameterName=Entry 1\nDataType=0x0007\nDefaultValue=0x60640020\n"
                         "[2000]\nParameterName=Energy counter\nDataType=0x001B\nAccessType=ro\nPDOMapping=1\n"
                         "[6064]\nParameterName=Position actual value\nDataType=0x0004\nAccessType=ro\nPDOMapping=1\n";
  app_.load_eds_file(path);
  const auto tpdo = [&](std::uint8_t n) -> const data::PdoConfig& {
    return *std::find_if(app_.dict.pdo_configs.begin(), app_.dict.pdo_configs.end(),
                         [n](const auto& p) { return p.kind == data::PdoKind::TPDO && p.number == n; });
  };
  ASSERT_EQ(tpdo(1).mappings.size(), 1u);
  const auto& wide = tpdo(1).mappings[0];
  EXPECT_EQ(wide.bit_length, 64);
  // The object is declared as a 64-bit integer but mapped as raw bytes, so later code does not
  // take it for a 32-bit number.
  EXPECT_EQ(wide.data_type, data::DataType::OCTET_STRING) << wide.data_type.name();
  EXPECT_EQ(tpdo(2).mappings.at(0).data_type, data::DataType::INTEGER32);

  // The scope plots only the number; the CSV log keeps the 64-bit object's bytes as they came.
  app_.scope.sync_channels(app_.dict.pdo_configs);
  // Two objects are mapped but one channel results: the byte string gets none, and the INTEGER32
  // at 0x6064 does.
  ASSERT_EQ(app_.scope.channels.size(), 1u);
  EXPECT_EQ(app_.scope.channels[0].index, 0x6064);
  const auto csv = (root_ / "wide.csv").string();
  ASSERT_TRUE(app_.tpdo_log.start(csv, app_.dict.pdo_configs));
  canopen_gateway_sdk_codec::RawCanFrame f{};
  // 0x180 plus node 1, the identifier of TPDO1, so the frame is decoded with the 64-bit mapping.
  f.id = 0x181;
  f.len = 8;
  // All eight bytes differ, so a dropped, reordered or merged byte would change the logged text.
  f.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  app_.tpdo_log.write_frame(f, app_.dict.pdo_configs);
  app_.tpdo_log.stop();
  std::ostringstream text;
  text << std::ifstream(csv).rdbuf();
  // The leading comma ties the match to the start of a CSV field, so the bytes must open the field
  // with nothing before them.
  EXPECT_NE(text.str().find(",01 02 03 04 05 06 07 88"), std::string::npos) << text.str();
}
