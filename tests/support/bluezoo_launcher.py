"""Runs BlueZoo (the pinned mock of BlueZ's D-Bus API) for the tests, on a private bus.

Run with the Python of the build tree's bluezoo-venv:

    python bluezoo_launcher.py --bus-address unix:path=... --adapter 0=00:AA:00:00:00:01 \
        --auto-enable --scan-interval 0.1

It mends, in memory, the places where BlueZoo 1.0.2 differs from BlueZ in ways the library
meets, starts the service as BlueZoo's own main does, and prints "ready" on stdout once
org.bluez is owned and the adapters exist. Its log goes to stderr.
"""

import argparse
import asyncio
import logging
import os
import socket
import sys

import sdbus
from bluezoo import bluezoo as zoo
from bluezoo import events
from bluezoo.adapter import Adapter
from bluezoo.device import Device
from bluezoo.exceptions import (DBusBluezFailedError, DBusBluezInProgressError, DBusBluezNotConnectedError,
                                DBusBluezNotPermittedError)
from bluezoo.gatt import (GattCharacteristicClient, GattCharacteristicClientLink, GattDescriptorClient,
                          GattDescriptorClientLink, GattServiceClient, GattServiceClientLink)
from bluezoo.interfaces.Device import DeviceInterface
from bluezoo.interfaces.LEAdvertisement import LEAdvertisementInterface
from bluezoo.log import logger
from bluezoo.utils import create_background_task
from sdbus.dbus_proxy_async_interface_base import DBUS_CLASS_TO_META
from sdbus.sd_bus_internals import SdBusInterface

CHARACTERISTIC = "org.bluez.GattCharacteristic1"

# The machine's own system bus: never ours to use.
MACHINE_BUS_SOCKETS = ("/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket")


def mend_manufacturer_data_type():
    # BlueZ keys manufacturer data by the 16-bit company id, a{qv} with the bytes as ay, both
    # in the advertisement a printer registers and in Device1 as a central reads it. BlueZoo
    # declares a{sv}, so a real advertisement never reaches Device1.
    for interface in (LEAdvertisementInterface, DeviceInterface, Device):
        vars(interface)["ManufacturerData"].property_signature = "a{qv}"


def registered_clients(adapter):
    return {id(obj) for app in adapter.gatt_apps.values() for obj in app.objects.values()}


async def forget_gatt_objects(device):
    for link in device.services.values():
        if isinstance(link, GattCharacteristicClientLink):
            link.client_props_changed_subscription.unsubscribe()
        device.peer_adapter.mock.remove_object(link)
    device.services.clear()


def export_gatt_objects(device):
    # As BlueZoo's own first connection does: the printer's application seen from the central.
    for app in device.peer_adapter.gatt_apps.values():
        links = {}
        for path, obj in sorted(app.objects.items(), key=lambda item: item[0]):
            if isinstance(obj, GattServiceClient):
                link = GattServiceClientLink(obj, device)
            elif isinstance(obj, GattCharacteristicClient):
                link = GattCharacteristicClientLink(obj, links[obj.Service.get()])
            elif isinstance(obj, GattDescriptorClient):
                link = GattDescriptorClientLink(obj, links[obj.Characteristic.get()])
            else:
                continue
            device.peer_adapter.mock.export_object(link.get_object_path(), link)
            device.services[link.get_object_path()] = link
            links[path] = link


def mend_connect(link_setup_delay):
    # BlueZ keeps a device's GATT objects after a disconnection and reuses them on the next
    # Connect; BlueZoo exports them again and fails on the paths that are still there.
    # Connect on an LE device that is already connected answers success at once (dev_connect),
    # also while its services are still being resolved; one to a device still connecting is
    # refused as in progress. BlueZoo starts another connection task either way.
    # Between Connected and ServicesResolved lies service discovery, which BlueZoo skips: the
    # delay stands for it (and for the MTU exchange), during which the link looks unused.
    async def connect(self, uuid=None):
        if self.connected:
            logger.info(f"{self} is connected already")
            return
        if not self.connecting_task.done():
            raise DBusBluezInProgressError("In Progress")
        links = {id(link.client) for link in self.services.values()}
        if links and links != registered_clients(self.peer_adapter):
            await forget_gatt_objects(self)  # the printer registered another application
        if self.connect_check_pairing_required(uuid):
            await self.pair()
        await self.peer_adapter.add_device(self.peer)

        async def task():
            logger.info(f"Connecting {self} with {self.adapter}")
            if self.connect_check_authorization_required(uuid):
                await self.peer_adapter.mock.root.agent.RequestAuthorization(self.get_object_path())
            await self.peer.Connected.set_async(True)
            await self.Connected.set_async(True)
            forget_hearing(self)
            if link_setup_delay > 0:
                await asyncio.sleep(link_setup_delay)
            if not self.services:
                export_gatt_objects(self)
            await self.peer.ServicesResolved.set_async(True)
            await self.ServicesResolved.set_async(True)

        self.connecting_task = asyncio.create_task(task())
        try:
            async with asyncio.timeout(self.CONNECTING_TIMEOUT):
                await self.connecting_task
        except asyncio.TimeoutError:
            logger.info(f"Connecting with {self} timed out")
        except asyncio.CancelledError:
            if not self.connecting_task.cancelled():
                raise
            raise DBusBluezFailedError("Connection canceled")

    Device.connect = connect


def notify_sessions(link):
    """The link's notification sessions: the client's bus name -> its watch on that name."""
    if not hasattr(link, "notify_sessions"):
        link.notify_sessions = {}
        link.notify_lock = asyncio.Lock()
    return link.notify_sessions


def announce(obj, interface, name, value):
    obj.properties_changed.emit((interface, {name: ("b", value)}, []))


def show_notifying(link, on):
    # BlueZ turns Notifying true with the first session and false with the last, and says so
    # (update_notifying in gatt-client.c); BlueZoo reads the printer's own flag and never
    # signals it, so another client cannot see the link in use.
    if getattr(link, "notifying", False) == on:
        return
    link.notifying = on
    announce(link, CHARACTERISTIC, "Notifying", on)


async def stop_printer_notifying(link):
    if not link.client.Notifying.get(False):
        return
    try:
        await link.client.StopNotify()
    except Exception as error:  # the printer's program may be gone already
        logger.warning(f"StopNotify of {link} failed: {error}")
    link.client.Notifying.cache(False)


async def end_notify_session(link):
    for watch in notify_sessions(link).values():
        watch.unsubscribe()
    link.notify_sessions.clear()
    show_notifying(link, False)
    subscription = link.client_props_changed_subscription
    if isinstance(subscription, events.Subscription) and subscription.subscriber is None:
        return
    subscription.unsubscribe()
    link.client_props_changed_subscription = events.Subscription()
    await stop_printer_notifying(link)


def mend_disconnect():
    # When a link drops, BlueZ ends the central's notification sessions (the printer's program
    # gets StopNotify), closes an acquired notification's socket, and reports ServicesResolved
    # false, then Connected false. BlueZoo leaves the printer notifying and ServicesResolved true.
    plain_disconnect = Device.disconnect

    async def disconnect(self, uuid=None):
        self.connecting_task.cancel()
        for link in list(self.services.values()):
            if isinstance(link, GattCharacteristicClientLink):
                await release_acquired_notify(link)
                await end_notify_session(link)
        if self.services_resolved:
            await self.peer.ServicesResolved.set_async(False)
            await self.ServicesResolved.set_async(False)
        await plain_disconnect(self, uuid)

    Device.disconnect = disconnect


def mend_notify_sessions():
    # BlueZ keeps a notification session per client (notify_clients in gatt-client.c): another
    # client's StartNotify joins the running notification, the same client's again is
    # InProgress, StopNotify ends the caller's session only (Failed without one), and a client
    # that leaves the bus loses its sessions. The device stops notifying with the last session.
    # While a client holds the notifications through AcquireNotify, StartNotify is NotPermitted.
    # BlueZoo keeps one session for all, which outlives its client, so the next client's
    # StartNotify fails.
    start = vars(GattCharacteristicClientLink)["StartNotify"]
    plain_start = start.original_method
    stop = vars(GattCharacteristicClientLink)["StopNotify"]
    plain_stop = stop.original_method
    vars(GattCharacteristicClientLink)["Notifying"].property_getter = lambda self: getattr(self, "notifying", False)

    def watch(link, sender):
        async def on_sender_lost():
            async with link.notify_lock:
                if link.notify_sessions.pop(sender, None) is None or link.notify_sessions:
                    return
                logger.info(f"Client {sender} left: ending notification of {link}")
                await end_notify_session(link)
        return events.subscribe(f"service:lost:{sender}", on_sender_lost, once=True)

    async def start_notify(self):
        if self.client.NotifyAcquired.get() is not None:
            return await plain_start(self)
        sender = sdbus.get_current_message().sender
        sessions = notify_sessions(self)
        async with self.notify_lock:
            if getattr(self, "acquired", None) is not None:
                raise DBusBluezNotPermittedError("Notify acquired")
            if sender in sessions:
                raise DBusBluezInProgressError("Operation already in progress")
            if not sessions:
                await plain_start(self)
            sessions[sender] = watch(self, sender)
            show_notifying(self, True)

    async def stop_notify(self):
        if self.client.NotifyAcquired.get() is not None:
            return await plain_stop(self)
        sender = sdbus.get_current_message().sender
        sessions = notify_sessions(self)
        async with self.notify_lock:
            session = sessions.pop(sender, None)
            if session is None:
                raise DBusBluezFailedError("No notify session started")
            session.unsubscribe()
            if not sessions:
                show_notifying(self, False)
                await plain_stop(self)

    start.original_method = start_notify
    stop.original_method = stop_notify


class AcquiredNotify:
    """One client's AcquireNotify: our end of its socket, the printer's values, its bus name."""

    def __init__(self, sock, values, watch):
        self.sock = sock
        self.values = values
        self.watch = watch


async def release_acquired_notify(link):
    acquired = getattr(link, "acquired", None)
    if acquired is None:
        return
    link.acquired = None
    asyncio.get_running_loop().remove_reader(acquired.sock.fileno())
    acquired.sock.close()
    acquired.values.unsubscribe()
    acquired.watch.unsubscribe()
    announce(link, CHARACTERISTIC, "NotifyAcquired", False)
    if not notify_sessions(link):
        await stop_printer_notifying(link)


def mend_acquire_notify():
    # BlueZ hands an AcquireNotify client a socket that carries the notifications (the Value
    # property stays as it was), shows NotifyAcquired true until the client closes its end,
    # leaves the bus or the link drops, and does not set Notifying for it. It is refused while
    # another client has it acquired (NotPermitted) or has a StartNotify session. BlueZoo only
    # forwards the call to the printer's program, which need not offer it.
    acquire = vars(GattCharacteristicClientLink)["AcquireNotify"]
    plain_acquire = acquire.original_method
    vars(GattCharacteristicClientLink)["NotifyAcquired"].property_getter = \
        lambda self: getattr(self, "acquired", None) is not None

    async def release(link):
        async with link.notify_lock:
            await release_acquired_notify(link)

    async def acquire_notify(self, options):
        if self.client.NotifyAcquired.get() is not None:
            return await plain_acquire(self, options)
        sender = sdbus.get_current_message().sender
        sessions = notify_sessions(self)
        async with self.notify_lock:
            if getattr(self, "acquired", None) is not None:
                raise DBusBluezNotPermittedError("Notify acquired")
            if sessions:
                raise DBusBluezInProgressError("In Progress")
            if not self.service.device.connected:
                raise DBusBluezNotConnectedError("Not connected")
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            ours.setblocking(False)

            async def on_properties_changed(properties):
                if "Value" not in properties:
                    return
                try:
                    ours.send(bytes(properties["Value"]))
                except OSError as error:  # a reader that does not keep up loses values
                    logger.warning(f"Acquired notification of {self} dropped: {error}")

            def on_readable():
                try:
                    if ours.recv(512):
                        return
                except BlockingIOError:
                    return
                except OSError:
                    pass
                logger.info(f"Client {sender} closed the acquired notification of {self}")
                create_background_task(release(self))

            async def on_sender_lost():
                logger.info(f"Client {sender} left: releasing the acquired notification of {self}")
                await release(self)

            values = events.subscribe(f"properties:changed:{id(self.client)}", on_properties_changed)
            if not self.client.Notifying.get(False):
                try:
                    await self.client.StartNotify()
                except Exception:
                    values.unsubscribe()
                    ours.close()
                    theirs.close()
                    raise
                self.client.Notifying.cache(True)
            self.acquired = AcquiredNotify(ours, values,
                                           events.subscribe(f"service:lost:{sender}", on_sender_lost, once=True))
            asyncio.get_running_loop().add_reader(ours.fileno(), on_readable)
            announce(self, CHARACTERISTIC, "NotifyAcquired", True)
        # The reply takes a copy of the descriptor as it is sent, right after this returns.
        asyncio.get_running_loop().call_soon(theirs.close)
        return theirs.fileno(), self.mtu

    acquire.original_method = acquire_notify


def linked(adapter):
    return any(device.connected for device in adapter.devices.values())


def announce_rssi(device, changed, invalidated):
    device.properties_changed.emit(("org.bluez.Device1", changed, invalidated))


def hear(device, heard, announce=True):
    # BlueZ lists RSSI among the device's properties (listings and GetAll) while it is valid,
    # and announces it as it comes and goes. sd-bus lists every property of a vtable, so RSSI
    # lies in a vtable of its own on the device's path, exported only while it is valid.
    if getattr(device, "heard", False) == heard:
        return
    device.heard = heard
    if heard:
        listing = SdBusInterface()
        listing.add_property("RSSI", "n", lambda message: message.append_data("n", device.rssi), None, 0)
        sdbus.get_default_bus().add_interface(listing, device.get_object_path(), "org.bluez.Device1")
        device.rssi_listing = listing
        announce_rssi(device, {"RSSI": ("n", device.rssi)}, [])
        return
    device.rssi_listing._stop_export()
    device.rssi_listing = None
    if announce:
        announce_rssi(device, {}, ["RSSI"])


def forget_hearing(device):
    # A linked printer stops advertising, and a connected device that does not advertise has no
    # RSSI in BlueZ: a scan that hears it again once the link is gone shows the RSSI anew.
    hear(device, False)


def mend_hearing():
    # BlueZ shows a device's RSSI only while discovery hears it: a device heard anew announces
    # it, and when discovery stops BlueZ invalidates it on the devices discovery found
    # (invalidate_rssi_and_tx_power in adapter.c), so a program that lists the devices later
    # sees none for them, and one that lists them while they are heard sees it. BlueZoo keeps
    # the first RSSI for ever, lists it always and never announces it. RSSI leaves the device's
    # own vtable here, so that it is listed only while heard (see hear).
    # A printer takes one link at a time and stops advertising while it has it; BlueZoo goes on
    # reporting it to every scan.
    meta = DBUS_CLASS_TO_META[DeviceInterface]
    del meta.python_attr_to_dbus_member[meta.dbus_member_to_python_attr.pop("RSSI")]

    plain_add = Adapter.add_device

    async def add_device(self, device):
        heard = device.is_le or device.is_br_edr  # else the peer that a connection adds
        if heard and device.is_le and linked(device.peer_adapter):
            return
        await plain_add(self, device)
        listed = self.devices.get(device.get_object_path())
        if heard and listed is not None:
            hear(listed, True)

    Adapter.add_device = add_device

    plain_del = Adapter.del_device

    async def del_device(self, device):
        hear(device, False, announce=False)  # its path must not go on listing RSSI once it is gone
        await plain_del(self, device)

    Adapter.del_device = del_device

    plain_stop = Adapter._Adapter__stop_discovering

    async def stop_discovering(self):
        await plain_stop(self)
        for device in self.devices.values():
            hear(device, False)

    Adapter._Adapter__stop_discovering = stop_discovering


def mend_discovery():
    # BlueZ runs one scan per adapter for all discovery sessions and gives each client one
    # session: a second StartDiscovery of the same client fails with InProgress, and
    # StopDiscovery releases the caller's session only (Failed without one); the scan stops
    # with the last session. BlueZoo starts another scan task on every call and leaves the
    # earlier one running for ever, and one client's StopDiscovery ends every client's scan.
    start = vars(Adapter)["StartDiscovery"]
    plain_start = start.original_method
    stop = vars(Adapter)["StopDiscovery"]
    plain_stop = stop.original_method

    async def start_discovery(self):
        if sdbus.get_current_message().sender in self.scan_subscribers:
            raise DBusBluezInProgressError("Operation already in progress")
        await plain_start(self)

    async def stop_discovery(self):
        sender = sdbus.get_current_message().sender
        if sender not in self.scan_subscribers:
            raise DBusBluezFailedError("No discovery started")
        if len(self.scan_subscribers) > 1:
            self.scan_subscribers.pop(sender).unsubscribe()
            return
        await plain_stop(self)

    start.original_method = start_discovery
    stop.original_method = stop_discovery

    plain_task = zoo.BluezMockService.create_discovering_task

    def create_discovering_task(self, adapter_id):
        self.adapters[adapter_id].discovering_task.cancel()
        return plain_task(self, adapter_id)

    zoo.BluezMockService.create_discovering_task = create_discovering_task


def adapter_option(text):
    number, sep, address = text.partition("=")
    if not sep or not number.isdigit() or int(number) > 255:
        raise argparse.ArgumentTypeError("expected ID=ADDRESS, e.g. 0=00:AA:00:00:00:01")
    try:
        return int(number), zoo.BluetoothAddress(address)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus-address", required=True,
                        help="the private bus to serve org.bluez on")
    parser.add_argument("-a", "--adapter", dest="adapters", metavar="ID=ADDRESS", default=[],
                        action="append", type=adapter_option, help="adapter hciID to create")
    parser.add_argument("--auto-enable", action="store_true", help="power adapters as they come")
    parser.add_argument("--scan-interval", type=float, default=10.0,
                        help="seconds between scans (default %(default)s)")
    parser.add_argument("--link-setup-delay", type=int, default=0, metavar="MS",
                        help="milliseconds between Connected and ServicesResolved (default %(default)s)")
    parser.add_argument("-v", "--verbose", action="store_true", help="log every D-Bus call")
    arguments = parser.parse_args()
    # An empty address would make sd-bus fall back to the machine's bus.
    if not arguments.bus_address.strip() or any(s in arguments.bus_address for s in MACHINE_BUS_SOCKETS):
        parser.error("refusing the machine's system bus")
    if arguments.scan_interval <= 0:
        parser.error("the scan interval must be positive")
    if arguments.link_setup_delay < 0:
        parser.error("the link setup delay cannot be negative")
    return arguments


async def start(arguments):
    await zoo.startup(bus="system", auto_enable=arguments.auto_enable,
                      scan_interval=arguments.scan_interval)
    for number, address in arguments.adapters:
        await zoo.startup.service.add_adapter(number, address)


def main():
    arguments = parse_arguments()
    # BlueZoo opens "the system bus", which sd-bus takes from this variable.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = arguments.bus_address
    logging.basicConfig(stream=sys.stderr, format="%(relativeCreated)9.1f %(levelname)s %(message)s",
                        level=logging.DEBUG if arguments.verbose else logging.INFO)
    mend_manufacturer_data_type()
    mend_connect(arguments.link_setup_delay / 1000.0)
    mend_disconnect()
    mend_notify_sessions()
    mend_acquire_notify()
    mend_hearing()
    mend_discovery()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(start(arguments))
    print("ready", flush=True)
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())  # the reader of stdout may be gone
    loop.run_forever()


if __name__ == "__main__":
    main()
