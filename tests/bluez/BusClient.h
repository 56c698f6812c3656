#pragma once
// A plain D-Bus client of a private bus that looks at org.bluez as a central would: calls it,
// reads its objects, and keeps what it sends (signals, answers to calls sent without waiting)
// as lines of text in arrival order:
//   "hci0/dev_02_00_00_00_00_01 Connected=true"      a property in PropertiesChanged
//   "hci0/dev_02_00_00_00_00_01 RSSI invalidated"    an invalidated one
//   "added hci0/dev_..." / "removed hci0/dev_..."      InterfacesAdded / InterfacesRemoved
//   "org.bluez owned" / "org.bluez gone"               NameOwnerChanged
//   "reply <tag>" / "error <tag> <name>: <message>"    the answer to Send(..., tag)
// Paths are written without their "/org/bluez/" prefix.
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace qvtest {

class BusClient {
public:
    // Appends a call's arguments; returns what sd-bus returned.
    using Args = std::function<int(sd_bus_message*)>;

    struct Result {
        int r = 0;            // negative errno when the call failed
        std::string error;    // the D-Bus error name, when there was one
        std::string message;
        std::string text;     // the reply's first value as text
    };

    // path -> interface -> property -> signature of the value in its variant
    using Objects = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool Ok() const { return bus_ != nullptr; }

    Result Call(const std::string& path, const char* interface, const char* member,
                std::chrono::milliseconds timeout, const Args& args = {});
    void Send(const std::string& path, const char* interface, const char* member, const std::string& tag,
              const Args& args = {});
    Result Get(const std::string& path, const char* interface, const char* property);
    Objects ManagedObjects();

    // Waits, handling what arrives, until an event that starts with the text came or the time
    // is up.
    bool WaitFor(const std::string& event, std::chrono::milliseconds within);
    // A round trip to org.bluez: whatever it sent before answering has been handled after it.
    bool Sync();
    std::vector<std::string> Events() const { return events_; }
    std::vector<std::string> TakeEvents();
    // What the latest InterfacesAdded of each object carried, by full path.
    const Objects& Added() const { return added_; }

private:
    struct Pending {
        BusClient* client;
        std::string tag;
    };
    static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
    void Handle(sd_bus_message* m);
    void Drain();

    sd_bus* bus_ = nullptr;
    std::vector<std::string> events_;
    Objects added_;
    std::list<Pending> pending_;
};

}  // namespace qvtest
