#pragma once

// Bluetooth LE belongs to the process that started it (made its first central): the bus
// thread and the queues' workers run there. fork() copies none of them into a child, where a
// lock that one of them held at the fork also stays held for ever, so a forked child (at any
// depth) is refused Bluetooth LE at once rather than left to hang. After exec it starts afresh.

// This process makes a central: Bluetooth LE is this process's from now on, unless it already
// was its parent's.
void NoteBleStarted();

// True in a process forked from the one that started Bluetooth LE. Takes no lock: one that a
// thread of the parent held at the fork stays held.
bool InForkedChild();

// As InForkedChild, for a call the child is refused: the first such refusal in a process
// writes one line to standard error saying why.
bool BleRefusedInForkedChild();
