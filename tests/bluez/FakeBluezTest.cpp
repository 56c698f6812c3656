// The scripted org.bluez, checked from outside by a plain D-Bus client on a private bus.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "bluez/BusClient.h"
#include "support/FakeBluez.h"
#include "support/PrivateBus.h"

namespace qvtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Answer = FakeBluez::Answer;
using Gatt = FakeBluez::Gatt;
using Props = std::map<std::string, std::string>;

// Bound on waits that end at once in a passing test.
constexpr auto kWait = 5s;

// Interface and error names exactly as they travel on the bus, so they can be compared directly
// with the interface, member and error strings the client reports.
constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kChar1 = "org.bluez.GattCharacteristic1";
constexpr const char* kBearerLE1 = "org.bluez.Bearer.LE1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kInProgress = "org.bluez.Error.InProgress";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
const std::string kAddress = "02:00:00:00:00:01";
const std::string kServiceUuid = "0000ff00-0000-1000-8000-00805f9b34fb";
const std::string kNotifyUuid = "0000ff01-0000-1000-8000-00805f9b34fb";
const std::string kWriteUuid = "0000ff02-0000-1000-8000-00805f9b34fb";

// Strips the "/org/bluez/" prefix, because the client's event strings name objects that way (for
// example "hci0 Discovering=true"). A path shorter than the prefix makes substr throw
// std::out_of_range.
std::string Short(const std::string& path) { return path.substr(std::string("/org/bluez/").size()); }

// Builds WriteValue's arguments: the bytes as "ay", then an options dictionary with the single
// entry "type". The bytes are captured by value, so the lambda may run after the caller's vector
// is gone. The type pointer is kept as given, which is why callers pass string literals.
BusClient::Args WriteArgs(const FakeBluez::Bytes& bytes, const char* type) {
    return [bytes, type](sd_bus_message* m) {
        const int r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        // Stops at the first negative sd-bus result and returns it, so a failed array append never
        // goes on to append the options.
        return r < 0 ? r : sd_bus_message_append(m, "a{sv}", 1, "type", "s", type);
    };
}

// An empty options dictionary. It serves as ReadValue's only argument and as the tail of an
// untyped write.
int NoOptions(sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }

// A write without a type option, which BlueZ makes a request.
BusClient::Args UntypedWriteArgs(const FakeBluez::Bytes& bytes) {
    // The same body as WriteArgs, but the options are left empty, so the fake sees no "type" entry
    // at all.
    return [bytes](sd_bus_message* m) {
        const int r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        return r < 0 ? r : NoOptions(m);
    };
}

// Each test gets its own private bus, fake service and client. adapter_ is the adapter made in
// SetUp. device_, service_, notify_ and write_ hold the paths of the printer added most recently,
// and each AddPrinter call overwrites them.
class FakeBluezTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A bus that cannot be started turns the test into a skip rather than a failure. The fake
        // and the client are only built once the bus's address is known.
        if (!bus_.Ok()) GTEST_SKIP() << bus_.SkipReason();
        bluez_.emplace(bus_.Address());
        // A fatal assertion in SetUp keeps the test body from running, so no test touches a fake
        // or client that failed to connect.
        ASSERT_TRUE(bluez_->Ok()) << bluez_->Error();
        client_.emplace(bus_.Address());
        ASSERT_TRUE(client_->Ok());
        adapter_ = bluez_->AddAdapter();
        // Without this, the "added" event for the adapter would sit at the head of every test's
        // first TakeEvents.
        SkipEvents();
    }

    // What the setup sent is not what a test looks at.
    void SkipEvents() {
        // The tests rely on Sync to return only once the fake's earlier signals have reached the
        // client. That way TakeEvents discards every one of them, not just those that happened to
        // arrive already.
        ASSERT_TRUE(client_->Sync());
        client_->TakeEvents();
    }

    // A printer with one service: a notifying characteristic and a written one with an MTU.
    void AddPrinter(Gatt gatt, bool resolveOnConnect = true, const std::string& adapter = {}) {
        // rssi -60, the one manufacturer entry under 0xffff and the service UUID make up the
        // printer's advertised data. With resolveOnConnect false, ServicesResolved waits for
        // SetServicesResolved, as HeldBackResolutionWaitsForTheTest shows.
        AddPrinter({.address = kAddress, .name = "Printer", .rssi = -60, .manufacturerData = {{0xffff, {0x01, 0x02}}},
                    .uuids = {kServiceUuid}, .gatt = gatt, .resolveOnConnect = resolveOnConnect},
                   adapter);
    }

    void AddPrinter(const FakeBluez::DeviceSpec& spec, const std::string& adapter = {}) {
        // An empty adapter argument falls back to the adapter from SetUp. The link-loss and
        // replaced-adapter tests pass a fresh one instead.
        device_ = bluez_->AddDevice(adapter.empty() ? adapter_ : adapter, spec);
        service_ = bluez_->AddService(device_, kServiceUuid);
        // notify_ has no MTU of its own, so any MTU it shows comes from the link. write_ always
        // gets 23, even when the spec overload is used with a linkMtu.
        notify_ = bluez_->AddCharacteristic(service_, {.uuid = kNotifyUuid, .flags = {"notify"}});
        write_ = bluez_->AddCharacteristic(
            service_, {.uuid = kWriteUuid, .flags = {"read", "write", "write-without-response"}, .mtu = 23});
        SkipEvents();
    }

    void ConnectPrinter() {
        // A blocking Connect call. The events it causes are dropped, so a test starts from a
        // connected printer with nothing pending.
        const auto connect = client_->Call(device_, kDevice1, "Connect", kWait);
        ASSERT_GE(connect.r, 0) << connect.error;
        SkipEvents();
    }

    // What arrived, less the adapters' discovery: a central of the process-wide radio that an
    // earlier suite left scanning may start it on this bus.
    std::vector<std::string> Staged() {
        auto events = client_->TakeEvents();
        // Removes every "<adapter> Discovering=..." event, whatever its value and whichever
        // adapter sent it. Nothing else is filtered.
        std::erase_if(events, [](const std::string& e) { return e.find(" Discovering=") != std::string::npos; });
        return events;
    }

    std::string Property(const std::string& path, const char* interface, const char* name) {
        // Only the text form is returned. Tests that expect a failed Get read .error from
        // client_->Get instead.
        return client_->Get(path, interface, name).text;
    }

    // Members are destroyed in reverse order, so the client and the fake go before the bus they
    // are connected to.
    PrivateBus bus_;
    std::optional<FakeBluez> bluez_;
    std::optional<BusClient> client_;
    std::string adapter_, device_, service_, notify_, write_;
};

// Each Props map gives the D-Bus signature of every property an interface exports. The device
// built from an address alone must carry no RSSI, Name, ManufacturerData or UUIDs.
TEST_F(FakeBluezTest, ManagedObjectsCarryBluezTypesAndLeaveUnsetPropertiesOut) {
    const std::string known = bluez_->AddDevice(adapter_, {.address = "02:00:00:00:00:02"});
    AddPrinter(Gatt::UpFront);
    auto objects = client_->ManagedObjects();

    EXPECT_EQ(objects[adapter_][kAdapter1],
              (Props{{"Address", "s"}, {"Discovering", "b"}, {"Name", "s"}, {"Powered", "b"}}));
    const Props device{
        {"Adapter", "o"}, {"Address", "s"}, {"Alias", "s"}, {"Connected", "b"}, {"ServicesResolved", "b"}};
    EXPECT_EQ(objects[known][kDevice1], device);
    // The printer exports exactly the base device properties plus the four its spec sets.
    Props printer = device;
    printer.insert({{"ManufacturerData", "a{qv}"}, {"Name", "s"}, {"RSSI", "n"}, {"UUIDs", "as"}});
    EXPECT_EQ(objects[device_][kDevice1], printer);
    EXPECT_EQ(objects[service_]["org.bluez.GattService1"], (Props{{"Device", "o"}, {"Primary", "b"}, {"UUID", "s"}}));
    const Props characteristic{{"Flags", "as"}, {"Notifying", "b"}, {"Service", "o"}, {"UUID", "s"}, {"Value", "ay"}};
    EXPECT_EQ(objects[notify_][kChar1], characteristic);
    // Only write_ was given an MTU, so only its characteristic map gains the "q" entry.
    Props withMtu = characteristic;
    withMtu.insert({"MTU", "q"});
    EXPECT_EQ(objects[write_][kChar1], withMtu);

    // The key 0xffff prints in decimal as 65535, and the bytes print in hex as 0102.
    EXPECT_EQ(Property(device_, kDevice1, "ManufacturerData"), "[65535:0102]");  // the variant holds ay
    // With no name set, Alias falls back to the address with its colons turned into dashes.
    EXPECT_EQ(Property(known, kDevice1, "Alias"), "02-00-00-00-00-02");
    EXPECT_EQ(Property(device_, kDevice1, "Adapter"), adapter_);
    EXPECT_EQ(Property(write_, kChar1, "MTU"), "23");
    EXPECT_EQ(Property(write_, kChar1, "Flags"), "[read,write,write-without-response]");
    // An unset property is reported as UnknownProperty rather than returned with a default value.
    EXPECT_EQ(client_->Get(known, kDevice1, "RSSI").error, kUnknownProperty);
}

TEST_F(FakeBluezTest, ScanRecordsTheFilterAndSightingsArriveAsSignals) {
    // The filter carries three entries: Transport as a string, DuplicateData as a boolean sent as
    // 0, and UUIDs as a one-element string array.
    const auto filter = client_->Call(adapter_, kAdapter1, "SetDiscoveryFilter", kWait, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "a{sv}", 3, "Transport", "s", "le", "DuplicateData", "b", 0, "UUIDs", "as",
                                     1, kServiceUuid.c_str());
    });
    ASSERT_GE(filter.r, 0) << filter.error;
    const auto calls = bluez_->CallsOf("SetDiscoveryFilter");
    ASSERT_EQ(calls.size(), 1u);
    // The recorded detail lists the entries in the order they were sent, with the boolean rendered
    // as "false".
    EXPECT_EQ(calls[0].detail, "Transport=le DuplicateData=false UUIDs=[" + kServiceUuid + "]");
    EXPECT_EQ(calls[0].Arg("UUIDs"), "[" + kServiceUuid + "]");

    ASSERT_GE(client_->Call(adapter_, kAdapter1, "StartDiscovery", kWait).r, 0);
    ASSERT_TRUE(client_->WaitFor("hci0 Discovering=true", kWait));
    client_->TakeEvents();

    // Only the "added" event is expected from this call. The RSSI it sets is not signalled
    // separately.
    const std::string device = bluez_->AddDevice(adapter_, {.address = kAddress, .rssi = -70});
    // The following calls are expected to give one event each, except SetName, which changes Alias
    // as well. The manufacturer key 0x0a0b prints as 2571, and clearing RSSI gives "RSSI
    // invalidated".
    bluez_->SetRssi(device, -70);  // the same value again is another sighting
    bluez_->SetName(device, "Printer");
    bluez_->SetManufacturerData(device, {{0x0a0b, {0x01}}});
    bluez_->SetRssi(device, std::nullopt);
    ASSERT_TRUE(client_->Sync());
    const std::string d = Short(device);
    EXPECT_THAT(client_->TakeEvents(),
                ElementsAre("added " + d, d + " RSSI=-70", d + " Name=Printer", d + " Alias=Printer",
                            d + " ManufacturerData=[2571:01]", d + " RSSI invalidated"));
    // Once RSSI is invalidated, it is gone from the object as well as from the signals.
    EXPECT_EQ(client_->Get(device, kDevice1, "RSSI").error, kUnknownProperty);

    ASSERT_GE(client_->Call(adapter_, kAdapter1, "StopDiscovery", kWait).r, 0);
    EXPECT_TRUE(client_->WaitFor("hci0 Discovering=false", kWait));
    // A second StopDiscovery, with discovery already off, fails with org.bluez.Error.Failed.
    EXPECT_EQ(client_->Call(adapter_, kAdapter1, "StopDiscovery", kWait).error, "org.bluez.Error.Failed");
}

TEST_F(FakeBluezTest, ConnectRepliesAfterConnectedThenResolvesAndDisconnectUndoesIt) {
    AddPrinter(Gatt::OnConnect);
    // With Gatt::OnConnect, the GATT objects are not exported until a connection is made.
    EXPECT_FALSE(client_->ManagedObjects().count(service_));
    const std::string d = Short(device_), s = Short(service_), n = Short(notify_), w = Short(write_);

    // Send does not wait, and its tag names the reply in the events. That is how "reply connect"
    // can be placed among the signals.
    client_->Send(device_, kDevice1, "Connect", "connect");
    ASSERT_TRUE(client_->WaitFor(d + " ServicesResolved=true", kWait));
    // The expected order is: Connected goes true before the reply; after the reply, the service
    // and its two characteristics are added in creation order; ServicesResolved comes last.
    EXPECT_THAT(client_->TakeEvents(), ElementsAre(d + " Connected=true", "reply connect", "added " + s, "added " + n,
                                                   "added " + w, d + " ServicesResolved=true"));

    client_->Send(device_, kDevice1, "Disconnect", "disconnect");
    ASSERT_TRUE(client_->WaitFor("reply disconnect", kWait));
    // Disconnect reverses the connect sequence: ServicesResolved and Connected go false, then the
    // objects are removed in reverse creation order, and the reply comes after everything else.
    EXPECT_THAT(client_->TakeEvents(), ElementsAre(d + " ServicesResolved=false", d + " Connected=false",
                                                   "removed " + w, "removed " + n, "removed " + s, "reply disconnect"));
}

TEST_F(FakeBluezTest, HeldBackResolutionWaitsForTheTest) {
    // With resolution held back, Connect is expected to bring only Connected=true.
    AddPrinter(Gatt::OnConnect, /*resolveOnConnect=*/false);
    const std::string d = Short(device_);
    ASSERT_GE(client_->Call(device_, kDevice1, "Connect", kWait).r, 0);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(client_->TakeEvents(), ElementsAre(d + " Connected=true"));

    // Setting ServicesResolved by hand exports the GATT objects first and then announces the
    // property, the same order as an automatic resolve.
    bluez_->SetServicesResolved(device_, true);
    ASSERT_TRUE(client_->WaitFor(d + " ServicesResolved=true", kWait));
    EXPECT_THAT(client_->TakeEvents(), ElementsAre("added " + Short(service_), "added " + Short(notify_),
                                                   "added " + Short(write_), d + " ServicesResolved=true"));
}

TEST_F(FakeBluezTest, ScriptedErrorsCarryTheirNameAndLeaveTheStateAlone) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    struct Case {
        std::string path;
        const char* interface;
        const char* member;
        const char* error;
        const char* message;
        const char* state;  // the property the failed call leaves false
    };
    // A second device that is never connected, so its Connected stays false whatever the scripted
    // failure does.
    const std::string other = bluez_->AddDevice(adapter_, {.address = "02:00:00:00:00:03"});
    const Case cases[] = {
        {other, kDevice1, "Connect", "org.bluez.Error.Failed", "Software caused connection abort", "Connected"},
        {adapter_, kAdapter1, "StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress",
         "Discovering"},
        {notify_, kChar1, "StartNotify", "org.bluez.Error.NotPermitted", "Notify not permitted", "Notifying"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // Script is standing, but each case uses a different path and member, so one case's answer
        // cannot reach another.
        bluez_->Script(c.path, c.member, Answer::Fail(c.error, c.message));
        const auto result = client_->Call(c.path, c.interface, c.member, kWait);
        EXPECT_LT(result.r, 0);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
        // A scripted failure must not flip the property the real call would have set.
        EXPECT_EQ(Property(c.path, c.interface, c.state), "false");
    }
}

TEST_F(FakeBluezTest, AnswersGivenOnceComeFirstAndStandingOnesCoverEveryPath) {
    AddPrinter(Gatt::UpFront);
    // A ScriptOnce answer is used up by the first matching call, so the second Connect is answered
    // normally.
    bluez_->ScriptOnce(device_, "Connect", Answer::Fail("org.bluez.Error.Failed", "le-connection-abort-by-local"));
    EXPECT_EQ(client_->Call(device_, kDevice1, "Connect", kWait).error, "org.bluez.Error.Failed");
    EXPECT_GE(client_->Call(device_, kDevice1, "Connect", kWait).r, 0);

    // An empty path makes the script apply to every object, as the loop over both characteristics
    // checks.
    bluez_->Script("", "WriteValue", Answer::Fail("org.bluez.Error.NotPermitted", "Write not permitted"));
    for (const std::string& path : {notify_, write_}) {
        EXPECT_EQ(client_->Call(path, kChar1, "WriteValue", kWait, WriteArgs({0x1b}, "request")).error,
                  "org.bluez.Error.NotPermitted");
    }
    bluez_->ClearScripts();
    // After ClearScripts, the same write succeeds again.
    EXPECT_GE(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x1b}, "request")).r, 0);
}

TEST_F(FakeBluezTest, HeldReplyIsNeverSentAndADelayedOneComesLate) {
    AddPrinter(Gatt::UpFront);
    bluez_->Script(device_, "Connect", Answer::Hold());
    // A held reply never comes, so the client gives up after its own 200ms with -ETIMEDOUT. The
    // call is still counted, and the device stays disconnected.
    EXPECT_EQ(client_->Call(device_, kDevice1, "Connect", 200ms).r, -ETIMEDOUT);
    EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
    EXPECT_EQ(Property(device_, kDevice1, "Connected"), "false");

    // This Script, made for the same path and member, replaces the Hold, since the next call is
    // answered.
    bluez_->Script(device_, "Connect", Answer::Ok(50ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GE(client_->Call(device_, kDevice1, "Connect", kWait).r, 0);
    // Only a lower bound on the delay is checked, so a slow machine cannot fail this test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(Property(device_, kDevice1, "Connected"), "true");
}

TEST_F(FakeBluezTest, CommandWritesWaitForReleaseAndFailWhenTheLinkGoes) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    // While held, command writes are recorded but not answered. Request writes are answered at
    // once, as the "reply request" wait shows.
    bluez_->HoldCommandWrites(true);
    // Each held command carries its own index as its single byte, so the third recorded write is
    // the one with value 2.
    for (uint8_t i = 0; i < 3; ++i) client_->Send(write_, kChar1, "WriteValue", "command", WriteArgs({i}, "command"));
    client_->Send(write_, kChar1, "WriteValue", "request", WriteArgs({0x10}, "request"));
    ASSERT_TRUE(client_->WaitFor("reply request", kWait));
    ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(3, kWait));

    // Releasing one write frees exactly one held command and returns that count. The high-water
    // mark stays at 3.
    EXPECT_EQ(bluez_->ReleaseCommandWrites(1), 1u);
    ASSERT_TRUE(client_->WaitFor("reply command", kWait));
    EXPECT_EQ(bluez_->HeldCommandWrites(), 2u);
    EXPECT_EQ(bluez_->MaxHeldCommandWrites(), 3u);

    // Dropping the link fails both writes still held with "Not connected", and leaves none held.
    bluez_->DropLink(device_);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(client_->TakeEvents(),
                ::testing::Contains("error command org.bluez.Error.Failed: Not connected").Times(2));
    EXPECT_EQ(bluez_->HeldCommandWrites(), 0u);

    const auto writes = bluez_->CallsOf("WriteValue");
    // CallsOf keeps every write, held or not, in arrival order: the three commands, then the
    // request.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[2].Arg("type"), "command");
    EXPECT_EQ(writes[2].value, FakeBluez::Bytes{2});
    // detail prints the value in hex followed by the type, so byte 0x10 appears as "10".
    EXPECT_EQ(writes[3].detail, "value=10 type=request");
}

TEST_F(FakeBluezTest, NotificationsNeedASessionAndRepeatEvenWithTheSameBytes) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    // Notify returns false, and sends nothing, until a client has started a notify session.
    EXPECT_FALSE(bluez_->Notify(notify_, {0x01, 0x02}));
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    EXPECT_TRUE(bluez_->Notify(notify_, {0x01, 0x02}));
    // Identical bytes sent twice are expected to give two Value signals, not one.
    EXPECT_TRUE(bluez_->Notify(notify_, {0x01, 0x02}));
    ASSERT_TRUE(client_->Sync());
    const std::string n = Short(notify_);
    EXPECT_THAT(client_->TakeEvents(), ElementsAre(n + " Notifying=true", n + " Value=0102", n + " Value=0102"));

    bluez_->SetValue(write_, {0xab, 0xcd});
    // ReadValue returns the value set with SetValue, rendered as hex text.
    EXPECT_EQ(client_->Call(write_, kChar1, "ReadValue", kWait, NoOptions).text, "abcd");

    ASSERT_GE(client_->Call(notify_, kChar1, "StopNotify", kWait).r, 0);
    // Once StopNotify ends the only session, Notify reports false again.
    EXPECT_FALSE(bluez_->Notify(notify_, {0x03}));
}

TEST_F(FakeBluezTest, LinkLossFromEachSideReachesTheCentral) {
    struct Case {
        const char* name;
        std::function<void(FakeBluez&, const std::string& adapter, const std::string& device)> cause;
        // Each placeholder is two characters long and is replaced below by the short path of the
        // object it names.
        std::vector<std::string> events;  // $a adapter, $d device, $s service, $n and $w characteristics
    };
    // The expected events for a link that goes while the adapter and device stay: the device
    // properties first, then the GATT objects removed in reverse creation order.
    const std::vector<std::string> unlinked = {"$d ServicesResolved=false", "$d Connected=false", "removed $w",
                                               "removed $n", "removed $s"};
    auto with = [](std::vector<std::string> events, std::vector<std::string> more) {
        events.insert(events.end(), more.begin(), more.end());
        return events;
    };
    const std::vector<Case> cases = {
        {"printer side", [](FakeBluez& b, auto&, auto& d) { b.DropLink(d); }, unlinked},
        {"powered off", [](FakeBluez& b, auto& a, auto&) { b.SetPowered(a, false); },
         with(unlinked, {"$a Powered=false"})},
        {"device removed", [](FakeBluez& b, auto&, auto& d) { b.RemoveDevice(d); },
         {"removed $w", "removed $n", "removed $s", "removed $d"}},
        {"adapter removed", [](FakeBluez& b, auto& a, auto&) { b.RemoveAdapter(a); },
         {"removed $w", "removed $n", "removed $s", "removed $d", "removed $a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh adapter and printer for each case, so the objects one case removed do not affect
        // the next. AddPrinter moves device_ and the other paths to the new ones.
        const std::string adapter = bluez_->AddAdapter();
        AddPrinter(Gatt::OnConnect, true, adapter);
        ConnectPrinter();
        c.cause(*bluez_, adapter, device_);
        ASSERT_TRUE(client_->Sync());
        std::vector<std::string> expected;
        for (std::string event : c.events) {
            for (const auto& [key, path] : {std::pair{"$a", adapter}, {"$d", device_}, {"$s", service_},
                                            {"$n", notify_}, {"$w", write_}}) {
                // Only the first occurrence of each key is replaced. That is enough, because each
                // expected event holds at most one placeholder. For example, "removed $w" becomes
                // "removed " plus Short(write_).
                if (auto at = event.find(key); at != std::string::npos) event.replace(at, 2, Short(path));
            }
            expected.push_back(event);
        }
        EXPECT_THAT(client_->TakeEvents(), ElementsAreArray(expected));
    }
}

TEST_F(FakeBluezTest, CentralSettingPoweredIsRecordedAndAnnouncedOnce) {
    // A central sets Powered through the standard Properties interface, with the value sent as the
    // variant "b" 0.
    const auto set = client_->Call(adapter_, "org.freedesktop.DBus.Properties", "Set", kWait, [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssv", kAdapter1, "Powered", "b", 0);
    });
    ASSERT_GE(set.r, 0) << set.error;
    ASSERT_TRUE(client_->Sync());
    // Exactly one signal is expected, and it carries the new value.
    EXPECT_THAT(client_->TakeEvents(), ElementsAre("hci0 Powered=false"));
    const auto calls = bluez_->CallsOf("Set");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, adapter_);
    EXPECT_EQ(calls[0].Arg("Powered"), "false");
    // While the adapter is powered off, StartDiscovery is refused with NotReady.
    EXPECT_EQ(client_->Call(adapter_, kAdapter1, "StartDiscovery", kWait).error, "org.bluez.Error.NotReady");
}

TEST_F(FakeBluezTest, RestartDropsTheNameAndHeldCallsThenServesTheSameObjectsUnconnected) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    // The Disconnect is held, so it is still pending when the service goes away.
    bluez_->Script(device_, "Disconnect", Answer::Hold());
    client_->Send(device_, kDevice1, "Disconnect", "held");
    // Waiting until the fake has received the call ensures the call is held before the name is
    // dropped, not merely still in transit.
    ASSERT_TRUE(bluez_->WaitForCalls("Disconnect", 1, kWait));

    bluez_->StopService();
    EXPECT_FALSE(bluez_->Ok());
    ASSERT_TRUE(client_->WaitFor("org.bluez gone", kWait));
    // The held call ends with NoReply once the fake's name is gone. ManagedObjects is then empty,
    // since no one owns org.bluez.
    ASSERT_TRUE(client_->WaitFor("error held org.freedesktop.DBus.Error.NoReply", kWait));
    EXPECT_TRUE(client_->ManagedObjects().empty());

    ASSERT_TRUE(bluez_->StartService()) << bluez_->Error();
    ASSERT_TRUE(client_->WaitFor("org.bluez owned", kWait));
    // After a restart the same paths are served again, but the device is disconnected, unresolved
    // and without the RSSI its spec gave it.
    auto objects = client_->ManagedObjects();
    EXPECT_TRUE(objects.count(adapter_));
    EXPECT_TRUE(objects.count(write_));
    EXPECT_FALSE(objects[device_][kDevice1].count("RSSI"));
    EXPECT_EQ(Property(device_, kDevice1, "Connected"), "false");
    EXPECT_EQ(Property(device_, kDevice1, "ServicesResolved"), "false");
}

TEST_F(FakeBluezTest, WhileAWriteRequestIsUnansweredEveryOtherWriteToItIsRefused) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    struct Case {
        const char* name;
        // Only the first case sends the waiting request with no type, to check that an untyped
        // write counts as a request.
        bool untyped;                  // the waiting request is sent without a type
        std::function<void()> stage;  // makes the next request wait
        std::function<void()> end;    // ends the wait
        // The last case leaves this empty, because a scripted hold ended by a link drop has no
        // answer to wait for.
        std::string first;             // what the waiting request gets, empty for nothing
    };
    const std::vector<Case> cases = {
        {"held", true, [&] { bluez_->HoldRequestWrites(true); },
         [&] {
             EXPECT_EQ(bluez_->HeldRequestWrites(), 1u);
             EXPECT_EQ(bluez_->ReleaseRequestWrites(), 1u);
             bluez_->HoldRequestWrites(false);
         },
         "reply first"},
        {"held until the link goes", false, [&] { bluez_->HoldRequestWrites(true); },
         [&] {
             bluez_->DropLink(device_);
             EXPECT_EQ(bluez_->HeldRequestWrites(), 0u);
             bluez_->HoldRequestWrites(false);
         },
         "error first org.bluez.Error.Failed: Not connected"},
        {"delayed by a script", false, [&] { bluez_->ScriptOnce(write_, "WriteValue", Answer::Ok(500ms)); }, [] {},
         "reply first"},
        {"held by a script until the link goes", false,
         [&] { bluez_->ScriptOnce(write_, "WriteValue", Answer::Hold()); }, [&] { bluez_->DropLink(device_); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal counter is never reset within a test, so each case measures from its own
        // starting point.
        const size_t refusals = bluez_->InProgressRefusals();
        c.stage();
        client_->Send(write_, kChar1, "WriteValue", "first",
                      c.untyped ? UntypedWriteArgs({0x01}) : WriteArgs({0x01}, "request"));
        // Sent on the same connection, these reach the fake after the first.
        for (const auto& args :
             {WriteArgs({0x02}, "command"), WriteArgs({0x03}, "request"), UntypedWriteArgs({0x04})}) {
            const auto refused = client_->Call(write_, kChar1, "WriteValue", kWait, args);
            EXPECT_EQ(refused.error, kInProgress);
            EXPECT_EQ(refused.message, "In Progress");
        }
        // The wait is tied to one characteristic: a write to notify_ goes through at the same
        // moment.
        EXPECT_GE(client_->Call(notify_, kChar1, "WriteValue", kWait, WriteArgs({0x05}, "command")).r, 0)
            << "another characteristic is free";
        // Exactly the three writes in the loop were refused. The successful write to notify_ did
        // not add one.
        EXPECT_EQ(bluez_->InProgressRefusals(), refusals + 3);
        c.end();
        if (!c.first.empty()) {
            EXPECT_TRUE(client_->WaitFor(c.first, kWait));
        }
        // Two of the cases drop the link, so the printer is reconnected before the following
        // writes and before the next case.
        if (!bluez_->Connected(device_)) ConnectPrinter();
        for (const char* type : {"command", "request"}) {
            EXPECT_GE(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x06}, type)).r, 0) << type;
        }
        // With the wait over, the writes succeed and the refusal count stays where it was.
        EXPECT_EQ(bluez_->InProgressRefusals(), refusals + 3);
        // Discards this case's replies and errors, so neither the next case's WaitFor nor the
        // final Staged check sees them.
        SkipEvents();
    }

    // Requests held on several characteristics are released together when the hold ends.
    bluez_->HoldRequestWrites(true);
    client_->Send(write_, kChar1, "WriteValue", "write", WriteArgs({0x07}, "request"));
    client_->Send(notify_, kChar1, "WriteValue", "notify", WriteArgs({0x08}, "request"));
    // Two requests on different characteristics can be held at the same time. Ending the hold
    // answers both, in the order they were sent.
    ASSERT_TRUE(bluez_->WaitForHeldRequestWrites(2, kWait));
    bluez_->HoldRequestWrites(false);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), ElementsAre("reply write", "reply notify"));
    EXPECT_EQ(bluez_->HeldRequestWrites(), 0u);
}

TEST_F(FakeBluezTest, TheLinksMtuIsThereOnlyWhileConnectedAndComesAndGoesSilently) {
    // Only the link MTU is set in the spec. AddPrinter still gives write_ its own MTU of 23, which
    // must stay the same through every change below.
    AddPrinter({.address = kAddress, .gatt = Gatt::UpFront, .linkMtu = 185});  // write_ has an MTU of its own
    const std::string d = Short(device_), n = Short(notify_);
    // Before any connection, notify_ has no MTU: it is absent from the object and refused by Get.
    EXPECT_FALSE(client_->ManagedObjects()[notify_][kChar1].count("MTU"));
    EXPECT_EQ(client_->Get(notify_, kChar1, "MTU").error, kUnknownProperty);

    client_->Send(device_, kDevice1, "Connect", "connect");
    ASSERT_TRUE(client_->WaitFor(d + " ServicesResolved=true", kWait));
    // Arming the link MTU on connect sends no MTU signal. Only the connection's usual events
    // appear.
    EXPECT_THAT(Staged(), ElementsAre(d + " Connected=true", "reply connect", d + " ServicesResolved=true"));
    EXPECT_EQ(Property(notify_, kChar1, "MTU"), "185");
    EXPECT_EQ(client_->ManagedObjects()[notify_][kChar1].count("MTU"), 1u);
    EXPECT_EQ(Property(write_, kChar1, "MTU"), "23");

    // The last argument chooses whether to signal. With false, the new value is readable but not
    // announced; with true, exactly one MTU event goes out.
    bluez_->SetLinkMtu(device_, 247, false);
    EXPECT_EQ(Property(notify_, kChar1, "MTU"), "247");
    bluez_->SetLinkMtu(device_, 512, true);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), ElementsAre(n + " MTU=512"));
    EXPECT_EQ(Property(notify_, kChar1, "MTU"), "512");
    EXPECT_EQ(Property(write_, kChar1, "MTU"), "23");

    ASSERT_GE(client_->Call(device_, kDevice1, "Disconnect", kWait).r, 0);
    ASSERT_TRUE(client_->Sync());
    // Disconnecting removes the link MTU without a signal. The objects exported from the start
    // stay in place.
    EXPECT_THAT(Staged(), ElementsAre(d + " ServicesResolved=false", d + " Connected=false"));
    EXPECT_EQ(client_->Get(notify_, kChar1, "MTU").error, kUnknownProperty);
    EXPECT_FALSE(client_->ManagedObjects()[notify_][kChar1].count("MTU"));
    EXPECT_EQ(Property(write_, kChar1, "MTU"), "23");

    // Objects exported with the link carry its MTU from the start.
    const std::string adapter = bluez_->AddAdapter();
    // With Gatt::OnConnect, the objects are exported after the link exists, so the MTU is already
    // part of their first announcement.
    AddPrinter({.address = kAddress, .gatt = Gatt::OnConnect, .linkMtu = 100}, adapter);
    ConnectPrinter();
    EXPECT_EQ(client_->Added().at(notify_).at(kChar1).count("MTU"), 1u);
    EXPECT_EQ(Property(notify_, kChar1, "MTU"), "100");
}

TEST_F(FakeBluezTest, AFailedConnectStillTearingDownRefusesTheNextConnectAtOnce) {
    AddPrinter(Gatt::UpFront);
    const std::string d = Short(device_);
    // The failed connect's link stays up for this long, and the second Connect must be refused
    // within it.
    const auto teardown = 500ms;  // only the refusal below has to fit in it
    // FailAfterLink brings the link up, fails the call, and drops the link only after the teardown
    // time.
    bluez_->ScriptOnce(device_, "Connect",
                       Answer::FailAfterLink("org.bluez.Error.Failed", "le-connection-abort-by-local", teardown));
    client_->Send(device_, kDevice1, "Connect", "first");
    ASSERT_TRUE(client_->WaitFor("error first", kWait));
    // Just after the error reply, the link is still up.
    EXPECT_TRUE(bluez_->Connected(device_));
    // A Connect made during the teardown is refused at once with the same error and message. It is
    // still recorded, as the count of two shows.
    const auto again = client_->Call(device_, kDevice1, "Connect", kWait);
    EXPECT_EQ(again.error, "org.bluez.Error.Failed");
    EXPECT_EQ(again.message, "le-connection-abort-by-local");
    EXPECT_EQ(bluez_->CountCalls("Connect"), 2u);

    ASSERT_TRUE(bluez_->WaitForConnected(device_, false, kWait));
    ASSERT_TRUE(client_->Sync());
    // The error reply comes between Connected going true and going false. Once the teardown is
    // over, an ordinary Connect succeeds.
    EXPECT_THAT(Staged(),
                ElementsAre(d + " Connected=true", "error first org.bluez.Error.Failed: le-connection-abort-by-local",
                            d + " Connected=false"));
    EXPECT_GE(client_->Call(device_, kDevice1, "Connect", kWait).r, 0);
    EXPECT_TRUE(bluez_->Connected(device_));
}

TEST_F(FakeBluezTest, ALinkLeftBehindIsUpWhenTheDeviceAppears) {
    // A device added as already connected exports its services without any connect call, and
    // without an RSSI.
    device_ = bluez_->AddDevice(adapter_, {.address = kAddress, .connected = true});
    service_ = bluez_->AddService(device_, kServiceUuid);
    notify_ = bluez_->AddCharacteristic(service_, {.uuid = kNotifyUuid, .flags = {"notify"}});
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(),
                ElementsAre("added " + Short(device_), "added " + Short(service_), "added " + Short(notify_)));
    auto objects = client_->ManagedObjects();
    EXPECT_FALSE(objects[device_][kDevice1].count("RSSI"));
    EXPECT_EQ(Property(device_, kDevice1, "Connected"), "true");
    EXPECT_EQ(Property(device_, kDevice1, "ServicesResolved"), "true");
    EXPECT_TRUE(bluez_->Connected(device_));

    // bluetoothd answers a connect to a connected device itself: nothing reaches the radio.
    bluez_->Script(device_, "Connect", Answer::Fail("org.bluez.Error.Failed", "Page Timeout"));
    // Even with a failure scripted, the call succeeds. It is still recorded once, but sends no
    // events.
    EXPECT_GE(client_->Call(device_, kDevice1, "Connect", kWait).r, 0);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), IsEmpty());
    EXPECT_EQ(bluez_->CountCalls("Connect"), 1u);
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);

    // A device that is both connected and given an RSSI keeps that RSSI.
    const std::string heard =
        bluez_->AddDevice(adapter_, {.address = "02:00:00:00:00:02", .rssi = -50, .connected = true});
    EXPECT_EQ(Property(heard, kDevice1, "RSSI"), "-50");
}

TEST_F(FakeBluezTest, NotificationSessionsBelongToTheClientsThatStartedThem) {
    AddPrinter(Gatt::UpFront);
    const std::string n = Short(notify_);
    // A second client on the same bus. Its calls come from a different sender, which is what the
    // session rules below key on.
    auto maker = std::make_unique<BusClient>(bus_.Address());  // makes the link, then leaves
    ASSERT_TRUE(maker->Ok());
    ASSERT_GE(maker->Call(device_, kDevice1, "Connect", kWait).r, 0);
    SkipEvents();

    // A client that never started a session cannot stop one, even though the characteristic exists
    // and the link is up.
    const auto stop = client_->Call(notify_, kChar1, "StopNotify", kWait);
    EXPECT_EQ(stop.error, "org.bluez.Error.Failed");
    EXPECT_EQ(stop.message, "No notify session started");
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    // The same client starting twice is refused, while a different client joining is accepted,
    // which makes two sessions.
    const auto twice = client_->Call(notify_, kChar1, "StartNotify", kWait);
    EXPECT_EQ(twice.error, kInProgress);
    EXPECT_EQ(twice.message, "In Progress");
    ASSERT_GE(maker->Call(notify_, kChar1, "StartNotify", kWait).r, 0);  // joins
    EXPECT_EQ(bluez_->NotifySessions(notify_), 2u);
    const auto starts = bluez_->CallsOf("StartNotify");
    ASSERT_EQ(starts.size(), 3u);
    // The two calls from client_ share a sender, and the maker's call has another.
    EXPECT_EQ(starts[0].sender, starts[1].sender);
    EXPECT_NE(starts[0].sender, starts[2].sender);

    maker.reset();
    // Destroying the maker ends its session. The link the maker made stays up.
    ASSERT_TRUE(bluez_->WaitForNotifySessions(notify_, 1, kWait));
    EXPECT_TRUE(bluez_->Notify(notify_, {0x01}));
    EXPECT_TRUE(bluez_->Connected(device_)) << "the link outlives the client that made it";
    ASSERT_TRUE(client_->Sync());
    // The maker joining and leaving caused no Notifying event. Only the first start was announced.
    EXPECT_THAT(Staged(), ElementsAre(n + " Notifying=true", n + " Value=01"));

    // The last session going, by StopNotify or with its client, ends notification.
    ASSERT_GE(client_->Call(notify_, kChar1, "StopNotify", kWait).r, 0);
    EXPECT_EQ(bluez_->NotifySessions(notify_), 0u);
    auto listener = std::make_unique<BusClient>(bus_.Address());
    ASSERT_GE(listener->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    listener.reset();
    ASSERT_TRUE(bluez_->WaitForNotifySessions(notify_, 0, kWait));
    ASSERT_TRUE(client_->Sync());
    // Each session count change between zero and one is announced: client_ stopping, the listener
    // starting, and the listener leaving.
    EXPECT_THAT(Staged(),
                ElementsAre(n + " Notifying=false", n + " Notifying=true", n + " Notifying=false"));
    EXPECT_FALSE(bluez_->Notify(notify_, {0x02}));
    EXPECT_TRUE(bluez_->Connected(device_));
}

// As BlueZ: the session is armed, and announced, before StartNotify is answered; a StopNotify
// meanwhile ends it.
TEST_F(FakeBluezTest, AStartNotifyArmedBeforeItsAnswerIsEndedByAStopNotifyMeanwhile) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    const std::string n = Short(notify_);
    // ArmThenReply arms and announces the session first, then holds the reply for 300ms, leaving
    // room for the StopNotify sent below.
    bluez_->Script(notify_, "StartNotify", Answer::ArmThenReply(300ms));
    client_->Send(notify_, kChar1, "StartNotify", "start");
    ASSERT_TRUE(client_->WaitFor(n + " Notifying=true", kWait));
    EXPECT_EQ(bluez_->NotifySessions(notify_), 1u);
    client_->Send(notify_, kChar1, "StopNotify", "stop");
    ASSERT_TRUE(client_->WaitFor("reply start", kWait));
    // The StopNotify ends the session, and its reply arrives before the delayed StartNotify reply.
    // The session stays ended once StartNotify is answered.
    EXPECT_THAT(Staged(), ElementsAre(n + " Notifying=true", n + " Notifying=false", "reply stop", "reply start"));
    EXPECT_EQ(bluez_->NotifySessions(notify_), 0u);
}

TEST_F(FakeBluezTest, ASessionOutlivesALostLinkWhileItsObjectsStayAndIsArmedAgain) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    const std::string d = Short(device_), n = Short(notify_);
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    bluez_->DropLink(device_);
    ASSERT_TRUE(client_->Sync());
    // With objects exported from the start, a lost link turns Notifying off but keeps the session,
    // as the count of 1 shows.
    EXPECT_THAT(Staged(), ElementsAre(n + " Notifying=true", d + " ServicesResolved=false",
                                                   d + " Connected=false", n + " Notifying=false"));
    EXPECT_EQ(bluez_->NotifySessions(notify_), 1u);
    // Because the session survives, starting again is refused as already in progress.
    EXPECT_EQ(client_->Call(notify_, kChar1, "StartNotify", kWait).error, kInProgress);

    client_->Send(device_, kDevice1, "Connect", "connect");
    ASSERT_TRUE(client_->WaitFor(n + " Notifying=true", kWait));
    // Reconnecting re-arms the kept session after ServicesResolved, without any new StartNotify.
    EXPECT_THAT(Staged(), ElementsAre(d + " Connected=true", "reply connect", d + " ServicesResolved=true",
                                                   n + " Notifying=true"));
    EXPECT_TRUE(bluez_->Notify(notify_, {0x01}));
    EXPECT_EQ(client_->Call(notify_, kChar1, "StartNotify", kWait).error, kInProgress);
    ASSERT_GE(client_->Call(notify_, kChar1, "StopNotify", kWait).r, 0);
    EXPECT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);

    // Objects that go with the link take their sessions along.
    const std::string adapter = bluez_->AddAdapter();
    // With Gatt::OnConnect, the objects are removed along with the link, and their sessions go
    // with them. After reconnecting, a new StartNotify succeeds.
    AddPrinter(Gatt::OnConnect, true, adapter);
    ConnectPrinter();
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    bluez_->DropLink(device_);
    EXPECT_EQ(bluez_->NotifySessions(notify_), 0u);
    ConnectPrinter();
    EXPECT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
}

TEST_F(FakeBluezTest, TheLowEnergyBearerReachesADualModePrinterThatDevice1TakesToBrEdr) {
    struct Case {
        const char* address;
        bool leBearer, dualMode;
        // dualMode makes Device1.Connect fail with a page timeout. leBearer adds the Bearer.LE1
        // interface, which can still make an LE link.
        std::string device1Error;  // what Device1.Connect gets, empty for a link
    };
    const Case cases[] = {
        {"02:00:00:00:00:11", false, false, ""},
        {"02:00:00:00:00:12", true, false, ""},
        {"02:00:00:00:00:13", true, true, "org.bluez.Error.Failed: br-connection-page-timeout"},
        {"02:00:00:00:00:14", false, true, "org.bluez.Error.Failed: br-connection-page-timeout"},
    };
    // Gives an empty string on success, otherwise "error: message", so a case can be compared in
    // one expectation.
    auto device1Connect = [&](const std::string& device) {
        const auto r = client_->Call(device, kDevice1, "Connect", kWait);
        return r.r >= 0 ? std::string() : r.error + ": " + r.message;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string device =
            bluez_->AddDevice(adapter_, {.address = c.address, .leBearer = c.leBearer, .dualMode = c.dualMode});
        auto objects = client_->ManagedObjects();
        EXPECT_EQ(objects[device].count(kBearerLE1), c.leBearer ? 1u : 0u);
        if (c.leBearer) {
            // The bearer interface exports only its own Connected property.
            EXPECT_EQ(objects[device][kBearerLE1], (Props{{"Connected", "b"}}));
        }

        EXPECT_EQ(device1Connect(device), c.device1Error);
        EXPECT_EQ(bluez_->Connected(device), c.device1Error.empty());
        if (c.device1Error.empty()) {
            // Disconnecting here means the bearer Connect below starts with no link.
            ASSERT_GE(client_->Call(device, kDevice1, "Disconnect", kWait).r, 0);
        }
        const auto bearer = client_->Call(device, kBearerLE1, "Connect", kWait);
        if (!c.leBearer) {
            // Without the bearer, its Connect is an unknown method, and the rest of the case does
            // not apply.
            EXPECT_EQ(bearer.error, "org.freedesktop.DBus.Error.UnknownMethod");
            continue;
        }
        ASSERT_GE(bearer.r, 0) << bearer.error;
        // Bearer connects are recorded under "Connect" too, told apart by their interface.
        EXPECT_EQ(bluez_->CallsOf("Connect").back().interface, kBearerLE1);
        EXPECT_EQ(Property(device, kDevice1, "Connected"), "true");
        EXPECT_EQ(Property(device, kBearerLE1, "Connected"), "true");
        // A dual-mode device keeps refusing Device1.Connect even while its LE link is up.
        EXPECT_EQ(device1Connect(device), c.device1Error) << "beside the LE link";
        ASSERT_GE(client_->Call(device, kBearerLE1, "Disconnect", kWait).r, 0);
        EXPECT_EQ(Property(device, kBearerLE1, "Connected"), "false");
        // Disconnecting through the bearer takes down the whole link, which shows on both
        // interfaces.
        EXPECT_FALSE(bluez_->Connected(device));
    }
}

TEST_F(FakeBluezTest, ThousandsOfDevicesComeAndGoEachWithItsOwnSignal) {
    constexpr size_t kDevices = 3000;
    std::vector<FakeBluez::DeviceSpec> specs;
    for (size_t i = 0; i < kDevices; ++i) {
        char address[18];
        // The index's high and low bytes become the last two octets, so each of the 3000 addresses
        // is unique. For example, i=300 gives 01 and 2C. The buffer holds 17 characters plus the
        // terminator.
        std::snprintf(address, sizeof address, "10:00:00:00:%02X:%02X", unsigned(i >> 8), unsigned(i & 0xff));
        specs.push_back({.address = address, .rssi = -60});
    }
    for (int round = 0; round < 2; ++round) {  // the second finds nothing of the first left
        SCOPED_TRACE(round);
        // A single batch call. The test still expects one "added" event per device, in the order
        // of the returned paths.
        const auto devices = bluez_->AddDevices(adapter_, specs);
        ASSERT_EQ(devices.size(), kDevices);
        EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()).size(), kDevices);
        ASSERT_TRUE(client_->Sync());
        std::vector<std::string> added, removed;
        for (const auto& path : devices) {
            added.push_back("added " + Short(path));
            removed.push_back("removed " + Short(path));
        }
        EXPECT_EQ(Staged(), added);
        // ManagedObjects counts the one adapter as well as the devices.
        EXPECT_EQ(client_->ManagedObjects().size(), kDevices + 1);

        // After removal only the adapter is left, so the second round adds the same addresses onto
        // a clean adapter.
        bluez_->RemoveDevices(devices);
        ASSERT_TRUE(client_->Sync());
        EXPECT_EQ(Staged(), removed);
        EXPECT_EQ(client_->ManagedObjects().size(), 1u);
    }
}

TEST_F(FakeBluezTest, AnotherProgramHasSessionsAndRequestsOfItsOwn) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    const std::string n = Short(notify_), w = Short(write_);

    // Its sessions are its own, and end when it leaves the bus.
    EXPECT_EQ(bluez_->OtherClientCall(notify_, kChar1, "StopNotify"), "org.bluez.Error.Failed");
    EXPECT_EQ(bluez_->OtherClientCall(notify_, kChar1, "StartNotify"), "");
    EXPECT_EQ(bluez_->OtherClientCall(notify_, kChar1, "StartNotify"), kInProgress);
    // client_ joins the other client's session, then leaves it again. The other client leaving
    // then ends the last session.
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);  // joins
    EXPECT_EQ(bluez_->NotifySessions(notify_), 2u);
    ASSERT_GE(client_->Call(notify_, kChar1, "StopNotify", kWait).r, 0);
    bluez_->OtherClientLeaves();
    ASSERT_TRUE(bluez_->WaitForNotifySessions(notify_, 0, kWait));
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), ElementsAre(n + " Notifying=true", n + " Notifying=false"));
    // A fresh other client starts a new session. That session is what lets the notification
    // further down reach the bus.
    EXPECT_EQ(bluez_->OtherClientCall(notify_, kChar1, "StartNotify"), "") << "a new client, a new session";

    // Each of its requests is held for a while: BlueZ refuses every write meanwhile.
    bluez_->StartOtherClientWrites(write_, 300ms, 0ms);
    // The first of the other client's writes has arrived and is being held, so client_'s command
    // write is refused.
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 1, kWait));
    EXPECT_EQ(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x01}, "command")).error, kInProgress);
    // The return value counts the other client's writes that were answered, here the single one.
    EXPECT_EQ(bluez_->StopOtherClientWrites(), 1u);  // once it was answered
    EXPECT_GE(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x01}, "command")).r, 0);
    bluez_->ClearCalls();
    // With no hold and a short gap, the other client writes at least ten times. InProgressRefusals
    // still reads 1 from the earlier refusal, since ClearCalls does not reset it.
    bluez_->StartOtherClientWrites(write_, 0ms, 1ms);
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 10, kWait));
    EXPECT_GE(bluez_->StopOtherClientWrites(), 10u);
    EXPECT_EQ(bluez_->InProgressRefusals(), 1u);
    // Or until BlueZ refused that many writes meanwhile.
    bluez_->ClearCalls();
    // The hold is long, but with the last argument at 2 the held write ends after two refusals, as
    // the third write succeeding shows.
    bluez_->StartOtherClientWrites(write_, 10s, 10s, 2);
    ASSERT_TRUE(bluez_->WaitForCalls("WriteValue", 1, kWait));
    for (const char* expected : {kInProgress, kInProgress, ""}) {
        EXPECT_EQ(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x01}, "command")).error, expected);
    }
    EXPECT_EQ(bluez_->StopOtherClientWrites(), 1u);

    // The printer answers what it takes on another characteristic.
    std::vector<FakeBluez::Call> seen;
    // Each observed write is answered with a notification on notify_: the written byte followed by
    // 0x99. A write of 0x02 therefore shows up as "Value=0299". notify_ is copied into the lambda
    // at this point.
    bluez_->ObserveWrites([&, notify = notify_](const FakeBluez::Call& call) {
        seen.push_back(call);
        return std::vector<FakeBluez::Notification>{{notify, {call.value.at(0), 0x99}}};
    });
    ASSERT_GE(client_->Call(write_, kChar1, "WriteValue", kWait, WriteArgs({0x02}, "command")).r, 0);
    ASSERT_TRUE(client_->WaitFor(n + " Value=0299", kWait));
    // An empty observer turns the echo off again.
    bluez_->ObserveWrites({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].value, (FakeBluez::Bytes{0x02}));

    // A characteristic goes alone; a write held there fails.
    bluez_->HoldCommandWrites(true);
    client_->Send(write_, kChar1, "WriteValue", "held", WriteArgs({0x03}, "command"));
    ASSERT_TRUE(bluez_->WaitForHeldCommandWrites(1, kWait));
    SkipEvents();
    // Removing the characteristic fails the held write with "Not connected" before the removal is
    // signalled. The device and its link stay up.
    bluez_->RemoveGattObject(write_);
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), ElementsAre("error held org.bluez.Error.Failed: Not connected", "removed " + w));
    bluez_->HoldCommandWrites(false);
    EXPECT_TRUE(bluez_->Connected(device_));
}

TEST_F(FakeBluezTest, AReplacedAdapterTakesADeviceOfTheSameAddress) {
    AddPrinter(Gatt::UpFront);
    ConnectPrinter();
    ASSERT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    const std::string before = device_, notifyBefore = notify_;
    // Removing the adapter ends the link and the notify sessions of the device under it.
    bluez_->RemoveAdapter(adapter_);
    EXPECT_FALSE(bluez_->Connected(before));
    EXPECT_EQ(bluez_->NotifySessions(notifyBefore), 0u);

    const std::string adapter = bluez_->AddAdapter();
    AddPrinter(Gatt::UpFront, true, adapter);
    // The device with the same address is made under the new adapter's path, starts disconnected,
    // and can be connected and notified as before.
    EXPECT_TRUE(device_.starts_with(adapter + "/"));
    EXPECT_FALSE(bluez_->Connected(device_));
    EXPECT_EQ(Property(device_, kDevice1, "Connected"), "false");
    ConnectPrinter();
    EXPECT_GE(client_->Call(notify_, kChar1, "StartNotify", kWait).r, 0);
    // The old adapter's objects are gone: only the new adapter, its device, the service and the
    // two characteristics remain.
    EXPECT_EQ(client_->ManagedObjects().size(), 5u);  // adapter, device, service, two characteristics
}

TEST_F(FakeBluezTest, AnAdapterMayTakeTheNumberOfOneThatWent) {
    // With hci0 already there, the next number is 1.
    EXPECT_EQ(bluez_->AddAdapter(), "/org/bluez/hci1");
    bluez_->RemoveAdapter(adapter_);
    // An explicit index may reuse the number of a removed adapter. The next adapter without an
    // index then takes 2.
    const std::string back = bluez_->AddAdapter({.address = "02:00:00:00:FF:10", .index = 0});
    EXPECT_EQ(back, "/org/bluez/hci0");
    EXPECT_EQ(bluez_->AddAdapter(), "/org/bluez/hci2");
    // An index that is already in use gives a non-fatal failure and adds nothing, as the events
    // below show.
    EXPECT_NONFATAL_FAILURE(bluez_->AddAdapter({.index = 2}), "one already there");
    ASSERT_TRUE(client_->Sync());
    EXPECT_THAT(Staged(), ElementsAre("added hci1", "removed hci0", "added hci0", "added hci2"));
    EXPECT_EQ(Property(back, kAdapter1, "Address"), "02:00:00:00:FF:10");
}

TEST_F(FakeBluezTest, AnMtuReadIsAnsweredLateWithTheValueItHasByThen) {
    AddPrinter({.address = kAddress, .gatt = Gatt::UpFront, .linkMtu = 185});
    ConnectPrinter();
    constexpr auto kDelay = 300ms;
    // Only MTU reads are delayed, by 300ms. A second client on its own thread makes the delayed
    // Get, so client_ stays free to ask for other properties meanwhile.
    bluez_->DelayMtuReads(kDelay);
    BusClient reader(bus_.Address());
    ASSERT_TRUE(reader.Ok());
    const auto start = std::chrono::steady_clock::now();
    std::string late;
    std::thread read([&] { late = reader.Get(notify_, kChar1, "MTU").text; });
    EXPECT_EQ(Property(notify_, kChar1, "UUID"), kNotifyUuid) << "other properties are answered at once";
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay);
    // The MTU changes while the read is delayed, and the late answer carries the new value, 247,
    // not the 185 in force when the read was asked.
    bluez_->SetLinkMtu(device_, 247, false);
    // Joining the thread makes the write to late visible before it is compared.
    read.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
    EXPECT_EQ(late, "247");

    bluez_->DelayMtuReads(0ms);
    EXPECT_EQ(Property(notify_, kChar1, "MTU"), "247");
    bluez_->DelayMtuReads(50ms);
    // Even with a delay set, once the link is down the MTU is refused outright.
    ASSERT_GE(client_->Call(device_, kDevice1, "Disconnect", kWait).r, 0);
    EXPECT_EQ(client_->Get(notify_, kChar1, "MTU").error, kUnknownProperty);
}

TEST_F(FakeBluezTest, AFrozenBusPassesNothingOnUntilItGoesOn) {
    // Freezing the bus stops the message from reaching the fake, so no reply comes within 200ms.
    // After the bus is thawed, the same reply arrives.
    ASSERT_TRUE(bus_.Freeze(true));
    client_->Send(adapter_, kProperties, "Get", "frozen",
                  [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kAdapter1, "Address"); });
    EXPECT_FALSE(client_->WaitFor("reply frozen", 200ms));
    ASSERT_TRUE(bus_.Freeze(false));
    EXPECT_TRUE(client_->WaitFor("reply frozen", kWait));
}

}  // namespace
}  // namespace qvtest
