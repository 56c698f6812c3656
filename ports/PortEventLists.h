#pragma once

#include <cstdint>

#include "quorvantelmise.h"

class IOHandle;

// The eight process-wide event lists. The callbacks of one list run one delivery at a time,
// and Add and Remove wait for the delivery under way: a callback must not add or remove
// callbacks of its own kind. The lists live for the whole process.

bool AddPortOpenedEventToStructList(CP_OnPortOpenedEvent callback, void* private_data);
bool AddPortOpenFailedEventToStructList(CP_OnPortOpenFailedEvent callback, void* private_data);
bool AddPortClosedEventToStructList(CP_OnPortClosedEvent callback, void* private_data);
bool AddPortWrittenEventToStructList(CP_OnPortWrittenEvent callback, void* private_data);
bool AddPortReceivedEventToStructList(CP_OnPortReceivedEvent callback, void* private_data);
bool AddPrinterStatusEventToStructList(CP_OnPrinterStatusEvent callback, void* private_data);
bool AddPrinterReceivedEventToStructList(CP_OnPrinterReceivedEvent callback, void* private_data);
bool AddPrinterPrintedEventToStructList(CP_OnPrinterPrintedEvent callback, void* private_data);

bool RemovePortOpenedEventFromStructList(CP_OnPortOpenedEvent callback);
bool RemovePortOpenFailedEventFromStructList(CP_OnPortOpenFailedEvent callback);
bool RemovePortClosedEventFromStructList(CP_OnPortClosedEvent callback);
bool RemovePortWrittenEventFromStructList(CP_OnPortWrittenEvent callback);
bool RemovePortReceivedEventFromStructList(CP_OnPortReceivedEvent callback);
bool RemovePrinterStatusEventFromStructList(CP_OnPrinterStatusEvent callback);
bool RemovePrinterReceivedEventFromStructList(CP_OnPrinterReceivedEvent callback);
bool RemovePrinterPrintedEventFromStructList(CP_OnPrinterPrintedEvent callback);

// Dispatchers: call every registered callback of the kind, in registration order, on the
// calling thread. The received and printer ones run on a port's reader, which a close of
// that port waits for, perhaps on a thread whose callback holds the list: a delivery for a
// port whose close has begun gives up rather than wait for another delivery to end. So does
// a written one made on that reader (a received or printer callback that writes).
void CallPortOpenedEventForStructList(void* handle, const char* name);
void CallPortOpenFailedEventForStructList(void* handle, const char* name);
void CallPortClosedEventForStructList(void* handle);
void CallPortWrittenEventForStructList(void* handle, const unsigned char* data, unsigned int count);
void CallPortReceivedEventForStructList(void* handle, const unsigned char* data,
                                        unsigned int count);
void CallPrinterStatusEventForStructList(void* handle, int64_t printer_error_status,
                                         int64_t printer_info_status);
void CallPrinterReceivedEventForStructList(void* handle, unsigned int printer_received_byte_count);
void CallPrinterPrintedEventForStructList(void* handle, unsigned int printer_printed_page_id);

// Stops serving a port's handle (its close has begun) and wakes the deliveries of its
// events that wait for their list, so that they give up.
void WithdrawPortHandle(void* handle);

// Reports one open's outcome (opened when handle is not null, else open-failed with a null
// handle) on a new thread, and returns once that thread has taken its own copy of the
// name. When no thread can be created the callbacks run on the calling thread. An opened
// port comes with its object and one reference taken for the report: once the opened
// callbacks have returned, the port's closed callbacks may run, and the reference is
// dropped.
void Port_OpenFinishedEventOnChildThread(void* handle, const char* name,
                                         IOHandle* object = nullptr);

// The closed hook of every open port except memory ports (context: the handle). Holds a
// reference to the handle and, on a new thread, fires the closed callbacks (once the opened
// ones have returned) and then closes that same handle, dropping the port's reference if no
// close has yet. A handle already gone is reported on a new thread too: whoever dropped it
// may be waiting for the closing thread while a closed callback of theirs holds the list.
void Port_ClosedEventOnChildThread(void* handle);
