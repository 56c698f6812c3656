#include "platform/BluezRadio.h"

// The shipped library: every central reaches BlueZ.
Radio& DefaultRadio() { return BluezRadio::Instance(); }
