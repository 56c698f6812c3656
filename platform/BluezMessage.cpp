/*
 * Reads BlueZ property dictionaries out of sd-bus messages and converts UUIDs, characteristic
 * flags and errors into the platform's forms. ReadInterfaces walks an a{sa{sv}} and hands each
 * interface's a{sv} to ReadProperties, which routes every key through ReadProperty to a typed
 * reader. Each typed reader goes through ReadVariant, which reads the value only when the
 * variant's signature is the expected one and otherwise skips it, so a property of another type
 * leaves its field unset. Every reader returns sd-bus's negative error at once and otherwise
 * leaves the read position just past the value it consumed.
 */
#include "platform/BluezMessage.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace {

// Enters the variant when it holds the given type; otherwise skips it and returns 0.
int EnterVariant(sd_bus_message* m, const char* contents) {
    char type = 0;
    const char* held = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &held);
    if (r < 0) return r;
    // A mismatched variant is skipped whole so the caller stays on the dictionary entry's end. A
    // value that is not a variant at all makes the skip fail, and that error is returned.
    if (type != SD_BUS_TYPE_VARIANT || !held || std::strcmp(held, contents) != 0) {
        r = sd_bus_message_skip(m, "v");
        return r < 0 ? r : 0;
    }
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    return r < 0 ? r : 1;
}

template <typename Read>
int ReadVariant(sd_bus_message* m, const char* contents, Read read) {
    int r = EnterVariant(m, contents);
    // Both 0 (skipped) and errors return before read runs, so the caller's optional stays
    // untouched; only 1 reads and then leaves the variant.
    if (r <= 0) return r;
    r = read();
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int ReadString(sd_bus_message* m, std::optional<std::string>& out) {
    return ReadVariant(m, "s", [&] {
        const char* text = nullptr;
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text);
        // A null string pointer is stored as an empty string rather than left unset.
        if (r >= 0) out = text ? text : "";
        return r;
    });
}

int ReadPath(sd_bus_message* m, std::optional<std::string>& out) {
    return ReadVariant(m, "o", [&] {
        const char* text = nullptr;
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &text);
        if (r >= 0) out = text ? text : "";
        return r;
    });
}

int ReadBool(sd_bus_message* m, std::optional<bool>& out) {
    return ReadVariant(m, "b", [&] {
        int value = 0;
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &value);
        if (r >= 0) out = value != 0;
        return r;
    });
}

int ReadInt16(sd_bus_message* m, std::optional<int>& out) {
    return ReadVariant(m, "n", [&] {
        int16_t value = 0;
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_INT16, &value);
        if (r >= 0) out = value;
        return r;
    });
}

int ReadUint16(sd_bus_message* m, std::optional<int>& out) {
    return ReadVariant(m, "q", [&] {
        uint16_t value = 0;
        const int r = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT16, &value);
        if (r >= 0) out = value;
        return r;
    });
}

int ReadBytes(sd_bus_message* m, std::vector<uint8_t>& out) {
    const void* data = nullptr;
    size_t size = 0;
    // The returned pointer refers into the message, so the bytes are copied into out before
    // returning; any non-negative result is reported as 0.
    const int r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &data, &size);
    if (r < 0) return r;
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.assign(bytes, bytes + size);
    return 0;
}

int ReadByteArray(sd_bus_message* m, std::optional<std::vector<uint8_t>>& out) {
    return ReadVariant(m, "ay", [&] {
        std::vector<uint8_t> bytes;
        const int r = ReadBytes(m, bytes);
        if (r >= 0) out = std::move(bytes);
        return r;
    });
}

int ReadStringArray(sd_bus_message* m, std::optional<std::vector<std::string>>& out) {
    return ReadVariant(m, "as", [&] {
        std::vector<std::string> texts;
        const int r = ReadStrings(m, texts);
        if (r >= 0) out = std::move(texts);
        return r;
    });
}

// a{qv} keyed by company id, each value an ay: every entry as the platform carries one
// advertisement's manufacturer data, the company id little-endian followed by the value.
int ReadManufacturerData(sd_bus_message* m, std::optional<std::vector<std::vector<uint8_t>>>& out) {
    return ReadVariant(m, "a{qv}", [&]() -> int {
        int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{qv}");
        if (r < 0) return r;
        std::vector<std::vector<uint8_t>> entries;
        // The loop ends when entering returns 0 at the array's end, or on a negative error that
        // the check after the loop passes on.
        while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "qv")) > 0) {
            uint16_t company = 0;
            if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT16, &company)) < 0) return r;
            std::optional<std::vector<uint8_t>> value;
            if ((r = ReadByteArray(m, value)) < 0) return r;
            // An entry whose value is not an ay is dropped, and the remaining entries are still
            // read.
            if (value) {
                // The company id goes first, low byte then high: company 0x004C with value {0x02,
                // 0x15} becomes {0x4C, 0x00, 0x02, 0x15}.
                std::vector<uint8_t> data{static_cast<uint8_t>(company & 0xFF), static_cast<uint8_t>(company >> 8)};
                data.insert(data.end(), value->begin(), value->end());
                entries.push_back(std::move(data));
            }
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        }
        if (r < 0) return r;
        out = std::move(entries);
        return sd_bus_message_exit_container(m);
    });
}

int ReadProperty(sd_bus_message* m, const std::string& key, BluezProperties& p) {
    if (key == "Address") return ReadString(m, p.address);
    if (key == "Name") return ReadString(m, p.name);
    if (key == "UUID") return ReadString(m, p.uuid);
    if (key == "Adapter") return ReadPath(m, p.adapter);
    if (key == "Device") return ReadPath(m, p.device);
    if (key == "Service") return ReadPath(m, p.service);
    if (key == "Powered") return ReadBool(m, p.powered);
    if (key == "Connected") return ReadBool(m, p.connected);
    if (key == "ServicesResolved") return ReadBool(m, p.servicesResolved);
    if (key == "Notifying") return ReadBool(m, p.notifying);
    if (key == "NotifyAcquired") return ReadBool(m, p.notifyAcquired);
    if (key == "WriteAcquired") return ReadBool(m, p.writeAcquired);
    if (key == "RSSI") return ReadInt16(m, p.rssi);
    if (key == "MTU") return ReadUint16(m, p.mtu);
    if (key == "ManufacturerData") return ReadManufacturerData(m, p.manufacturerData);
    if (key == "Value") return ReadByteArray(m, p.value);
    if (key == "UUIDs") return ReadStringArray(m, p.uuids);
    if (key == "Flags") return ReadStringArray(m, p.flags);
    // Unknown keys are skipped so the read position lands on the entry's end and the next entry
    // can be entered.
    return sd_bus_message_skip(m, "v");
}

bool IsHex(const std::string& text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    // An empty string is not taken as hex, so empty digit groups never pass as a short UUID.
    return !text.empty();
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The Bluetooth base UUID after its first eight digits; 36 minus 8 leaves exactly these 28
// characters.
constexpr const char* kBaseSuffix = "-0000-1000-8000-00805f9b34fb";

}  // namespace

int ReadProperties(sd_bus_message* m, BluezProperties& properties) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key)) < 0) return r;
        // A null key becomes "", which matches no property and is skipped.
        if ((r = ReadProperty(m, key ? key : "", properties)) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int ReadInterfaces(sd_bus_message* m,
                   const std::function<void(const std::string& interface, const BluezProperties&)>& each) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}")) > 0) {
        const char* interface = nullptr;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &interface)) < 0) return r;
        BluezProperties properties;
        if ((r = ReadProperties(m, properties)) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        // each runs only after the entry is fully read and exited, so it sees complete properties;
        // entries before a malformed one have already been delivered when the error returns.
        each(interface ? interface : "", properties);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int ReadStrings(sd_bus_message* m, std::vector<std::string>& texts) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s");
    if (r < 0) return r;
    const char* text = nullptr;
    while ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text)) > 0) texts.emplace_back(text ? text : "");
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

CBUUID CanonicalUuid(const std::string& text) {
    const std::string lower = Lower(text);
    // For "0000180F-0000-1000-8000-00805F9B34FB", the lower-cased text is 36 long, ends in the
    // base suffix and starts with eight hex digits; it begins "0000", so "180f" is kept.
    // "12345678-0000-1000-8000-00805f9b34fb" keeps all eight digits.
    if (lower.size() == 36 && lower.compare(8, std::string::npos, kBaseSuffix) == 0 && IsHex(lower.substr(0, 8))) {
        return CBUUID(lower.compare(0, 4, "0000") == 0 ? lower.substr(4, 4) : lower.substr(0, 8));
    }
    // Text that is not a base UUID is passed on in its own case, not the lower-cased copy.
    return CBUUID(text);
}

std::string BluezUuid(const CBUUID& uuid) {
    const std::string lower = Lower(uuid.UUIDString());
    // "180F" becomes "0000180f-0000-1000-8000-00805f9b34fb" and an eight-digit id gets only the
    // suffix. Anything else is returned lower-cased without further checks.
    if (lower.size() == 4 && IsHex(lower)) return "0000" + lower + kBaseSuffix;
    if (lower.size() == 8 && IsHex(lower)) return lower + kBaseSuffix;
    return lower;
}

int PropertiesFromFlags(const std::vector<std::string>& flags) {
    // The flag names BlueZ uses, mapped to the characteristic property bits in order from 0x01 to
    // 0x80.
    static const std::pair<const char*, int> kBits[] = {
        {"broadcast", 0x01}, {"read", 0x02}, {"write-without-response", 0x04}, {"write", 0x08},
        {"notify", 0x10}, {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80},
    };
    int properties = 0;
    for (const auto& flag : flags) {
        for (const auto& [name, bit] : kBits) {
            // Bits are ORed, so a repeated flag changes nothing and an unknown flag adds no bit.
            if (flag == name) properties |= bit;
        }
    }
    return properties;
}

std::string ErrorText(const sd_bus_error* error) {
    if (!error) return "Unknown error";
    // An empty message counts as none and falls back to the error's name, then to the fixed text.
    if (error->message && *error->message) return error->message;
    return error->name ? error->name : "Unknown error";
}
