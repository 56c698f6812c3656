/*
 * Turns the values of an sd-bus message into short text by peeking at the type of each value. A
 * byte array is read in one piece and written as hex. Arrays, dictionary entries, structures and
 * variants are entered, and their members are read recursively through ReadText. Basic types are
 * read into a union and formatted. ReadDictText walks an a{sv} dictionary entry by entry through
 * the same reader, and JoinDictText flattens the pairs. Every reader moves the message past what
 * it read, so callers get values in message order.
 */
#include "support/BusValueText.h"

namespace qvtest {
namespace {

// Declared ahead because ContainerText and ReadText call each other for nested values.
bool ReadText(sd_bus_message* m, std::string& text);

std::string BasicText(sd_bus_message* m, char type) {
    // One slot big enough for any basic type: sd_bus_message_read_basic writes the member that
    // matches the type code, and a D-Bus boolean arrives as an int.
    union {
        uint8_t y;
        int b;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
        uint64_t t;
        double d;
        const char* s;
    } v{};
    // A failed read, or a type code not listed below, gives empty text.
    if (sd_bus_message_read_basic(m, type, &v) < 0) return {};
    switch (type) {
    case 'y': return std::to_string(v.y);
    case 'b': return v.b ? "true" : "false";
    case 'n': return std::to_string(v.n);
    case 'q': return std::to_string(v.q);
    case 'i': return std::to_string(v.i);
    case 'u': return std::to_string(v.u);
    case 'x': return std::to_string(v.x);
    case 't': return std::to_string(v.t);
    case 'd': return std::to_string(v.d);
    case 's':
    case 'o':
    // The pointer refers into the message and is copied into the returned string here; a null
    // pointer reads as empty.
    case 'g': return v.s ? v.s : "";
    default: return {};
    }
}

// The values of the container the message was just entered into, separated by sep.
std::string ContainerText(sd_bus_message* m, const char* sep) {
    std::string text;
    // Stops at the end of the container or at the first value that cannot be read; an empty
    // container gives empty text. For example, an array of ints 1 and 2 reads as "1,2" here, and
    // the caller wraps it as "[1,2]".
    for (bool first = true; sd_bus_message_at_end(m, false) == 0; first = false) {
        std::string value;
        if (!ReadText(m, value)) break;
        text += (first ? "" : sep) + value;
    }
    return text;
}

std::string ContainerText(sd_bus_message* m, char type, const char* contents) {
    if (sd_bus_message_enter_container(m, type, contents) < 0) return {};
    std::string text;
    switch (type) {
    case 'a': text = "[" + ContainerText(m, ",") + "]"; break;
    case 'e': text = ContainerText(m, ":"); break;
    case 'r': text = "(" + ContainerText(m, ",") + ")"; break;
    default: text = ContainerText(m, ""); break;  // a variant holds one value
    }
    // Pairs with the enter above, so that the next read happens outside the container even after a
    // failed inner read.
    sd_bus_message_exit_container(m);
    return text;
}

// False when no value could be read, so that callers stop instead of looping on it.
bool ReadText(sd_bus_message* m, std::string& text) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
    // For an array, contents names the element signature. An array of bytes is taken whole instead
    // of element by element, so bytes 1b 40 give "1b40".
    if (type == 'a' && std::string(contents) == "y") {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
        text = HexText(data, size);
        return true;
    }
    // A variant is entered like the other containers, and its single value is read with no
    // separator.
    if (type == 'a' || type == 'e' || type == 'r' || type == 'v') {
        text = ContainerText(m, type, contents);
        return true;
    }
    // Any other type is taken as a basic type; an unknown code gives empty text but still returns
    // true.
    text = BasicText(m, type);
    return true;
}

}  // namespace

std::string HexText(const void* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, in lowercase: byte 0x1b gives '1' and then 'b'.
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

std::string ReadValueText(sd_bus_message* m) {
    std::string text;
    // A value that cannot be read leaves the text empty and the message where it was.
    ReadText(m, text);
    return text;
}

std::vector<std::pair<std::string, std::string>> ReadDictText(sd_bus_message* m) {
    std::vector<std::pair<std::string, std::string>> dict;
    // Anything other than an a{sv} at the read position gives an empty list.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return dict;
    // Entering the next entry returns 0 at the end of the dictionary, which ends the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) break;
        // ReadValueText reads the variant, so the pair holds the text of the value inside it.
        dict.emplace_back(key, ReadValueText(m));
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return dict;
}

std::string JoinDictText(const std::vector<std::pair<std::string, std::string>>& dict) {
    std::string text;
    for (const auto& [key, value] : dict) {
        // A space goes only between pairs: {a,1},{b,2} gives "a=1 b=2", and an empty list gives
        // empty text.
        if (!text.empty()) text += ' ';
        text += key + "=" + value;
    }
    return text;
}

}  // namespace qvtest
