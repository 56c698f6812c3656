#pragma once

// Bluetooth LE belongs to the process that first used it: the bus thread and the queues'
// workers run there. fork() copies none of them into a child, where a lock that one of them
// held at the fork (a function-local static's guard during a first call included) also stays
// held for ever, so a forked child (at any depth) is refused Bluetooth LE at once rather than
// left to hang. After exec it starts afresh.
//
// A child is told by a fork handler, not by its process id: ids are reused, and differ across
// pid namespaces.

// The first step of every exported Bluetooth LE entry point, before any lock or function-local
// static: notes that this process uses Bluetooth LE (so that a child forked from now on, even
// during this very call, is refused) and answers whether this process is such a child. The
// first refusal in a process writes one line to standard error saying why. Takes no lock.
bool BleRefusedInForkedChild();

// As the first step without the refusal's line, for the layers below the entry points.
void NoteBleStarted();

// True in a process forked from one that had begun to use Bluetooth LE. Takes no lock.
bool InForkedChild();
