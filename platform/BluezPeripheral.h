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
//   Connecting, Waiting    for the adapter to list the device, for its link to be ours to
//                          take (ClaimOfLocked: no other program of ours holds the printer's
//                          lock, no other client shows on the link, a silent link has passed
//                          its grace), for this process to take the printer's lock, and for
//                          BlueZ to be done with the device (no Connect of ours under way, no
//                          Disconnect of ours, no failed attempt still being torn down, no end
//                          still to be decided, the pause after a failure over)
//     TryConnect()       -> Connecting, Sent
//   Connecting, Sent       Connect on the bus
//     its success        -> Connected, None                         (didConnect)
//                           or, when another client's session came onto a link that was not
//                           ours to end, back to Connecting, Waiting (no event)
//     its failure        -> Disconnected, None, once BlueZ shows the device disconnected or
//                           connectSettleMs has passed               (didFailToConnect)
//   Connected, None        services, notifications, writes; usable once notification is on
//   any but idle           -> Disconnected, None by one of the ends below
//
// The link generation changes at each connect and at each end, so that replies, writes and
// notification requests of an earlier link find themselves stale.
//
// What ends a peripheral's link (all under the radio's lock). DropLinkLocked ends it for the
// application; the others end it through DropLinkLocked, except ReportConnectFailureLocked,
// which ends an attempt that never connected by itself:
//
//   function                    called by                          event          Disconnect  writes answered
//   DropLinkLocked              the others below but the last two  didDisconnect* no          yes
//   EndLinkLocked               the three callers below            as Drop        yes**       yes
//     CancelConnection          the application (a close)          didDisconnect  yes**       yes, then flushed
//     Unregister                a central going                    none           yes**       yes, then flushed
//     LinkFailedLocked          a refused write without response   didDisconnect  yes**       yes, with its error
//   GiveUpLinkLocked            another client's session on a      didDisconnect  no          yes
//                               link not usable yet
//   LinkLostLocked              BlueZ: Connected turned false      didDisconnect  no          yes
//                               (connected peripherals only)
//   DeviceRemovedLocked         BlueZ: the device went             didDisconnect  no          yes (a connect
//                                                                                             still waiting stays)
//   DropAllLinksLocked          the adapter went, changed or was   didDisconnect  no          yes
//                               powered off; the bus went
//   ReportConnectFailureLocked  a failed Connect (attempt only)    didFailToConnect no        none pending
//   EndLinksAtExit              the process's end                  none           yes***      no
//
//   *   none while the central is going.
//   **  when the Connect had reached BlueZ, no other central of ours uses the device, the link
//       is ours to end (our Connect brought it up, or we took it over as left behind, but not
//       one a program of ours left to another client) and no other client's session is on it.
//       That is decided once our own sessions on it are off (another client's session on a
//       characteristic we notify on shows only then), or at half of linkEndFlushMs.
//   *** as **, with what is known at that moment; our sessions, those being started or in
//       doubt included, are stopped first, and BlueZ asked after them.
//   Flushed: the caller returns once the StopNotify and Disconnect calls are written to the bus,
//   a StopNotify that waits for an unanswered notify call of ours included, within linkEndFlushMs.
//   A characteristic or device that goes answers its waiting notification requests with an error.
//
// The printer's lock (PrinterLock.h) is taken before the first Connect of ours to the device
// and let go once no link or call of ours is left on it (ReleasePrinterLocked). Its record
// tells the program that next finds it free, whenever we die, what it may do with a link
// BlueZ shows up, and is written as it changes:
//
//   linked   taken (TryConnect), before the Connect: our link, up or being made; taken over
//            at once
//   left     taken over another client's silent link after its grace (TryConnect), or left up
//            to another client (a close, exit or give-up with its session on the link, when
//            let go): by what BlueZ shows, with the grace, and never ended by the next
//   ending   our Disconnect sent (DisconnectDeviceLocked, the exit): never taken; the next
//            makes its own link once this one is down, or takes it after the grace
//   ended    let go with the link down
//
// The last is written as the lock is let go, from what BlueZ shows then: ended when the link
// is down, ending when it is up after our Disconnect, left when it is not ours to end, linked
// when it is ours and stays up.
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
    // The device object it was last seen as, or is linked through.
    std::string path QV_GUARDED_BY(BluezRadio::mutex_);
    enum class ConnectStage { None, Waiting, Sent };
    ConnectStage connectStage QV_GUARDED_BY(BluezRadio::mutex_) = ConnectStage::None;
    uint64_t linkGeneration QV_GUARDED_BY(BluezRadio::mutex_) = 0;
    bool servicesWanted QV_GUARDED_BY(BluezRadio::mutex_) = false;
    std::map<std::string, std::shared_ptr<CBService>> servicesByPath QV_GUARDED_BY(BluezRadio::mutex_);
    std::map<std::string, std::shared_ptr<CBCharacteristic>> characteristicsByPath QV_GUARDED_BY(BluezRadio::mutex_);
    // Sessions it holds a part of.
    std::set<std::string> notifyHeld QV_GUARDED_BY(BluezRadio::mutex_);
    // Values before notification was on.
    std::map<std::string, std::vector<std::vector<uint8_t>>> early QV_GUARDED_BY(BluezRadio::mutex_);
    // Notification came on for it, or it wrote, since its connect: its port is in use, and it
    // keeps its link when another client joins.
    bool usable QV_GUARDED_BY(BluezRadio::mutex_) = false;
    int commandsPending QV_GUARDED_BY(BluezRadio::mutex_) = 0;  // writes without response queued or on the bus
    // The characteristic last written without response.
    std::string mtuCharacteristic QV_GUARDED_BY(BluezRadio::mutex_);
};
