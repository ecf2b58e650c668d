// Node profiles: the kinds of node a commissioning engineer meets beside our own drive, as the
// gateway simulator's --nodes and the tests choose them.

#include <string>

#include "sim/drive_sim.hpp"

namespace sim::drive {

// Data sheet of the I/O node, parsed by create_profile at run time. $NODEID is replaced by the
// node number, so on node 5 RPDO1 listens on 0x205, TPDO1 sends on 0x185 and EMCY uses 0x85. A
// mapping entry packs index, sub-index and bit length: 0x62000108 is 0x6200:01 with 8 bits. When
// adding an object, keep the lists in step: SupportedObjects counts the entries below it, and
// SubNumber includes sub 0, so the four mapping slots of 0x1600 give 5.
const char* const kIoNodeEds = R"EDS([FileInfo]
FileName=IO-8.eds
EDSVersion=4.0
Description=Generic CiA 401 I/O node, 8 inputs and 8 outputs

[DeviceInfo]
VendorName=
VendorNumber=0x00000000
ProductName=IO-8
ProductNumber=0x00000000
RevisionNumber=0x00000000
NrOfRXPDO=1
NrOfTXPDO=1
LSS_Supported=0

[MandatoryObjects]
SupportedObjects=3
1=0x1000
2=0x1001
3=0x1018

[OptionalObjects]
SupportedObjects=10
1=0x1005
2=0x1008
3=0x1014
4=0x1017
5=0x1400
6=0x1600
7=0x1800
8=0x1A00
9=0x6000
10=0x6200

[ManufacturerObjects]
SupportedObjects=0

[1000]
ParameterName=Device type
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0x00030191
PDOMapping=0

[1001]
ParameterName=Error register
ObjectType=0x7
DataType=0x0005
AccessType=ro
DefaultValue=0
PDOMapping=0

[1005]
ParameterName=COB-ID SYNC
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0x00000080
PDOMapping=0

[1008]
ParameterName=Manufacturer device name
ObjectType=0x7
DataType=0x0009
AccessType=const
DefaultValue=IO-8
PDOMapping=0

[1014]
ParameterName=COB-ID EMCY
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x80
PDOMapping=0

[1017]
ParameterName=Producer heartbeat time
ObjectType=0x7
DataType=0x0006
AccessType=rw
DefaultValue=0
PDOMapping=0

[1018]
ParameterName=Identity object
ObjectType=0x9
SubNumber=5

[1018sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=const
DefaultValue=4
PDOMapping=0

[1018sub1]
ParameterName=Vendor-ID
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0
PDOMapping=0

[1018sub2]
ParameterName=Product code
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0
PDOMapping=0

[1018sub3]
ParameterName=Revision number
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0
PDOMapping=0

[1018sub4]
ParameterName=Serial number
ObjectType=0x7
DataType=0x0007
AccessType=ro
DefaultValue=0
PDOMapping=0

[1400]
ParameterName=RPDO1 communication parameter
ObjectType=0x9
SubNumber=3

[1400sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=const
DefaultValue=2
PDOMapping=0

[1400sub1]
ParameterName=COB-ID used by RPDO1
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x200
PDOMapping=0

[1400sub2]
ParameterName=Transmission type
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=255
PDOMapping=0

[1600]
ParameterName=RPDO1 mapping parameter
ObjectType=0x9
SubNumber=5

[1600sub0]
ParameterName=Number of mapped objects
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=1
PDOMapping=0

[1600sub1]
ParameterName=Mapped object 1
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0x62000108
PDOMapping=0

[1600sub2]
ParameterName=Mapped object 2
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[1600sub3]
ParameterName=Mapped object 3
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[1600sub4]
ParameterName=Mapped object 4
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[1800]
ParameterName=TPDO1 communication parameter
ObjectType=0x9
SubNumber=6

[1800sub0]
ParameterName=Highest sub-index supported
ObjectType=0x7
DataType=0x0005
AccessType=const
DefaultValue=5
PDOMapping=0

[1800sub1]
ParameterName=COB-ID used by TPDO1
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=$NODEID+0x180
PDOMapping=0

[1800sub2]
ParameterName=Transmission type
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=255
PDOMapping=0

[1800sub3]
ParameterName=Inhibit time
ObjectType=0x7
DataType=0x0006
AccessType=rw
DefaultValue=0
PDOMapping=0

[1800sub4]
ParameterName=Reserved
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=0
PDOMapping=0

[1800sub5]
ParameterName=Event timer
ObjectType=0x7
DataType=0x0006
AccessType=rw
DefaultValue=0
PDOMapping=0

[1A00]
ParameterName=TPDO1 mapping parameter
ObjectType=0x9
SubNumber=5

[1A00sub0]
ParameterName=Number of mapped objects
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=1
PDOMapping=0

[1A00sub1]
ParameterName=Mapped object 1
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0x60000108
PDOMapping=0

[1A00sub2]
ParameterName=Mapped object 2
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[1A00sub3]
ParameterName=Mapped object 3
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[1A00sub4]
ParameterName=Mapped object 4
ObjectType=0x7
DataType=0x0007
AccessType=rw
DefaultValue=0
PDOMapping=0

[6000]
ParameterName=Read input 8-bit
ObjectType=0x8
SubNumber=2

[6000sub0]
ParameterName=Number of input 8-bit
ObjectType=0x7
DataType=0x0005
AccessType=const
DefaultValue=1
PDOMapping=0

[6000sub1]
ParameterName=Read input 1h to 8h
ObjectType=0x7
DataType=0x0005
AccessType=ro
DefaultValue=0
PDOMapping=1

[6200]
ParameterName=Write output 8-bit
ObjectType=0x8
SubNumber=2

[6200sub0]
ParameterName=Number of output 8-bit
ObjectType=0x7
DataType=0x0005
AccessType=const
DefaultValue=1
PDOMapping=0

[6200sub1]
ParameterName=Write output 1h to 8h
ObjectType=0x7
DataType=0x0005
AccessType=rw
DefaultValue=0
PDOMapping=1
)EDS";

// Takes base by value and changes only what the profile is about, so the other settings, such as
// the node ID, carry over and the caller's copy stays as it was. Names match exactly; an unknown
// one gives nullopt rather than a default.
std::optional<Config> profile_config(std::string_view profile, Config base) {
  if (profile == "drive") return base;
  if (profile == "timed") {
    // A real drive's power stage: each transition takes its time, and what it cannot do now it
    // refuses instead of buffering.
    base.switch_on_delay = std::chrono::milliseconds(20);
    // Together with the switch-on delay, a master that goes through Ready to switch on, Switched
    // on and Operation enabled meets 20 + 50 = 70 ms of delay. Going straight from Ready to switch
    // on to enable meets only these 50 ms.
    base.enable_delay = std::chrono::milliseconds(50);
    // The rising edge of the reset bit starts this time; a further edge while it runs does not
    // start it again.
    base.fault_reset_delay = std::chrono::milliseconds(30);
    // Once enabled, a change to another mode then needs a velocity of exactly 0, and still needs
    // mode_change_while_enabled from base.
    base.mode_change_while_moving = false;
    // A set-point that arrives during a move without the change-immediately bit (0x20) is then
    // dropped and gets no acknowledge.
    base.buffers_setpoints = false;
    return base;
  }
  if (profile == "io") {
    // Besides turning the drive profile off, this is what create_profile tests to pick the I/O
    // data sheet.
    base.cia402 = false;
    // The identity set in base is dropped, so the node does not pass for the drive.
    base.identity = Identity{};
    // Matches subs 1 to 4 of 0x1600 and 0x1A00 in kIoNodeEds; change them together.
    base.max_pdo_entries = 4;
    base.pdo_extended_ids = false;
    base.strict_pdo = true;
    base.heartbeat_ms.reset();  // off (0x1017 = 0) until written
    base.measured_noise = false;
    // A sending period set in base for the drive is not carried over.
    base.tpdo_period_ms.reset();
    return base;
  }
  return std::nullopt;
}

// Failures come back as an error value: an unknown name, a data sheet that does not parse, or
// whatever DriveSim::create reports.
orv_common::Result<DriveSim> create_profile(std::string_view profile, const Config& base) {
  auto config = profile_config(profile, base);
  if (!config) return std::unexpected(orv_common::Error("unknown node profile '" + std::string(profile) + "'"));
  // Tests the setting, not the name: the "drive" profile with cia402 off in base also gets the I/O
  // data sheet.
  if (!config->cia402) {
    auto eds = eds::parse_eds_text(kIoNodeEds);
    if (!eds) return std::unexpected(eds.error());
    return DriveSim(*eds, *config);
  }
  // "drive" and "timed" normally end here; they differ only in the configuration passed on.
  return DriveSim::create(*config);
}

}  // namespace sim::drive
