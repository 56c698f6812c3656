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
    // Writes without response that one link may have queued or on the bus unanswered; a
    // writer waits for a slot, so a large job never queues unbounded memory.
    int commandsInFlight = 16;
    // The longest a cancel (a port's close) or the process's end waits for the calls that end
    // a link to be written to the bus: a dead bus never holds a close.
    int linkEndFlushMs = 1000;
    // After an error reply to Connect, the longest wait for BlueZ to show the device
    // disconnected before the failure is reported and the next attempt may go.
    int connectSettleMs = 2000;
    // A failed attempt holds the next one to the same device back: the first wait, doubling
    // up to the last.
    int connectBackoffFirstMs = 100;
    int connectBackoffMaxMs = 1000;
    // A write that BlueZ refused because another client's request was unanswered is sent again
    // after a pause between this and twice this, drawn afresh each time so that the tries do
    // not keep step with the other client's requests, until callTimeoutMs has passed. Short,
    // so that a job shares the characteristic with another client's stream of requests.
    int writeRetryMs = 10;
    // How soon the peripherals of forgotten devices that were held only by events on their
    // way are swept.
    int sweepMs = 1000;
    // A link that no program of this library holds, with no sign of another client on it, is
    // taken over only once it has stayed so this long: another program may be just opening it.
    int foreignLinkGraceMs = 3000;
    // While a printer that another program of this library holds is wanted (a connect waits for
    // it, or a scan would report it), how often its lock is looked at again. A printer that
    // another program looked at while this process held it is not taken again for one and a
    // half times that once let go, so that each program waiting for it looks once meanwhile.
    int heldPrinterPollMs = 100;
    // A notification call of ours that got no answer from BlueZ (no reply, a lost bus) leaves
    // it unknown whether our session is on: it is asked again after this long, and counts as
    // ours meanwhile.
    int notifyRetryMs = 1000;
};

// A copy of the current values; safe from any thread.
BluezTiming GetBluezTiming();

// linkEndFlushMs, read without a lock: for the exit path, which may run in a signal handler
// that interrupted a reader of the values.
int LinkEndFlushMsAtExit();

// Test-only: replaces the values for every later call.
void SetBluezTimingForTesting(const BluezTiming& timing);
