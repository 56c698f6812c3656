#pragma once
// D-Bus values read out of an sd-bus message as short text, for call records and assertions:
// booleans as true/false, numbers in decimal, strings and object paths as they are, byte
// arrays in hex ("1b40"), other arrays as [a,b], dictionary entries as key:value, structures
// as (a,b); a variant reads as the value it holds.
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

namespace qvtest {

// The next complete value of the message, which moves past it; empty when it cannot be read.
std::string ReadValueText(sd_bus_message* m);

// An a{sv} dictionary as (key, text) pairs in the order they came.
std::vector<std::pair<std::string, std::string>> ReadDictText(sd_bus_message* m);

// Pairs as "key=value key=value".
std::string JoinDictText(const std::vector<std::pair<std::string, std::string>>& dict);

std::string HexText(const void* data, size_t size);

}  // namespace qvtest
