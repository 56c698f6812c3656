#pragma once
// The BlueZ radio's own peripheral and the life of its link. Internal to the radio.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/BluezCommon.h"
#include "platform/BluezRadio.h"
#include "platform/DispatchQueue.h"

// A peripheral of BlueZ: the device it stands for, and the state of its link.
//
// The link, as the platform's state and the connect stage:
//
//   Disconnected, None     idle
//     Connect()          -> Connecting, Waiting
//   Connecting, Waiting    for the adapter to list the device, for no other program to hold
//                          its link, and for BlueZ to be done with the device (no Connect of
//                          ours under way, no Disconnect of ours, no failed attempt still being
//                          torn down, the pause after a failure over)
//     TryConnect()       -> Connecting, Sent
//   Connecting, Sent       Connect on the bus
//     its success        -> Connected, None                         (didConnect)
//     its failure        -> Disconnected, None, once BlueZ shows the device disconnected or
//                           connectSettleMs has passed               (didFailToConnect)
//   Connected, None        usable: services, notifications, writes
//   any but idle           -> Disconnected, None by one of the ends below
//
// The link generation changes at each connect and at each end, so that replies, writes and
// notification requests of an earlier link find themselves stale.
//
// What ends a link (all under the radio's lock; DropLinkLocked is the one way down):
//
//   function                    called by                          event          Disconnect  writes answered
//   DropLinkLocked              the others below                   didDisconnect* no          yes
//   EndLinkLocked               the three callers below            as Drop        yes**       yes
//     CancelConnection          the application (a close)          didDisconnect  yes**       yes, then flushed
//     Unregister                a central going                    none           yes**       yes, then flushed
//     LinkFailedLocked          a refused write without response   didDisconnect  yes**       yes, with its error
//   LinkLostLocked              BlueZ: Connected turned false      didDisconnect  no          yes
//   DeviceRemovedLocked         BlueZ: the device went             didDisconnect  no          yes (a connect
//                                                                                             still waiting stays)
//   DropAllLinksLocked          the adapter went, changed or was   didDisconnect  no          yes
//                               powered off; the bus went
//   ReportConnectFailureLocked  a failed Connect (attempt only)    didFailToConnect no        none pending
//   EndLinksAtExit              the process's end                  none           yes         no
//
//   *  none while the central is going.
//   ** when the Connect had reached BlueZ, and no other central of ours uses the device.
//   Flushed: the caller returns once the StopNotify and Disconnect calls are written to the bus,
//   a StopNotify that waits for an unanswered notify call of ours included, within linkEndFlushMs.
//   A characteristic or device that goes answers its waiting notification requests with an error.
class BluezRadio::Peripheral : public CBPeripheral {
public:
    Peripheral(Radio& radio, CBCentralManager& central, std::string leafName, std::string devicePath,
               std::optional<std::string> name, std::shared_ptr<DispatchStrand> strand)
        : CBPeripheral(radio, central.weak_from_this(), std::move(name), std::move(strand)),
          owner(&central),
          leaf(std::move(leafName)),
          path(std::move(devicePath)) {}

    // Its central, only ever compared with the registered ones: a reference taken from the
    // weak one under the radio's lock could be the last, and the central's end takes that lock.
    const CBCentralManager* const owner;
    const std::string leaf;  // "dev_AA_BB_CC_DD_EE_FF": the device on any adapter
    // Guarded by the radio's lock.
    std::string path;  // the device object it was last seen as, or is linked through
    enum class ConnectStage { None, Waiting, Sent };
    ConnectStage connectStage = ConnectStage::None;
    uint64_t linkGeneration = 0;
    bool servicesWanted = false;
    std::map<std::string, std::shared_ptr<CBService>> servicesByPath;
    std::map<std::string, std::shared_ptr<CBCharacteristic>> characteristicsByPath;
    std::set<std::string> notifyHeld;                                // sessions it holds a part of
    std::map<std::string, std::vector<std::vector<uint8_t>>> early;  // values before notification was on
    int commandsPending = 0;        // writes without response queued or on the bus
    std::string mtuCharacteristic;  // the characteristic last written without response
};
