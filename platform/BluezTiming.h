#pragma once

// The bounds of the BlueZ radio, in one place. The defaults are the shipped values; tests
// shorten them through SetBluezTimingForTesting.
struct BluezTiming {
    // The longest a call to BlueZ may go unanswered before it fails as the platform's error
    // would; Connect has its own, since BlueZ's own connection attempt takes longer.
    int callTimeoutMs = 25000;
    int connectTimeoutMs = 30000;
    // The wait before connecting to the bus again once it is gone or could not be reached,
    // and before asking an adapter to scan again after it refused.
    int reconnectMs = 2000;
    int discoveryRetryMs = 1000;
    // Writes without response that one link may have on the bus unanswered; a writer waits
    // for a slot, so a large job never queues unbounded memory there.
    int commandsInFlight = 16;
};

// A copy of the current values; safe from any thread.
BluezTiming GetBluezTiming();

// Test-only: replaces the values for every later call.
void SetBluezTimingForTesting(const BluezTiming& timing);
