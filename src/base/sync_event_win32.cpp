// Events are native notification events, waited on through the native API.
#include "base/sync.h"
#include "base/sync_os.h"
#include "base/win32_support.h"

namespace zrsync_os {

bool EventCreate(native_t* event) {
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, nt::kNotificationEvent, FALSE);
  if (!NT_SUCCESS(status)) return false;
  *event = handle;
  return true;
}

void EventClose(native_t event) {
  CloseHandle(event);
}
void EventSet(native_t event) {
  NtSetEvent(event, nullptr);
}
void EventClear(native_t event) {
  NtClearEvent(event);
}

int EventWait(native_t event, uint32_t ms, bool alertable) {
  LARGE_INTEGER timeout = nt::RelativeTimeout(ms);
  const NTSTATUS status = NtWaitForSingleObject(event, alertable ? TRUE : FALSE,
                                                ms >= kZrsyncInfinite ? nullptr : &timeout);
  switch (status) {
    case nt::kStatusWait0: return kWaitSignalled;
    case nt::kStatusTimeout: return kWaitTimedOut;
    case nt::kStatusUserApc:
    case nt::kStatusAlerted: return kWaitInterrupted;
    default:
      // A wait that fails outright is not retried at full speed.
      Sleep(1, false);
      return kWaitInterrupted;
  }
}

}  // namespace zrsync_os
